// The operator's live commands against a real host with users connected over telnet: who,
// kick (a deletion walk still finishes), say (to the named user only, between messages),
// reload with a good and a faulty source, status, the socket refused to another uid, no host
// running, the account tools reaching connected users, and import and check --repair applied by
// the running host.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {

// The row of who's output for the user (or "-" for one not logged in), split at its TABs.
std::vector<std::vector<std::string>> rows(const std::string& who) {
  std::vector<std::vector<std::string>> out;
  std::size_t at = who.find('\n');  // the header
  while (at != std::string::npos && at + 1 < who.size()) {
    const std::size_t end = who.find('\n', at + 1);
    const std::string line = who.substr(at + 1, end - at - 1);
    std::vector<std::string>& cells = out.emplace_back();
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
      cells.push_back(line.substr(from, tab - from));
    }
    cells.push_back(line.substr(from));
    at = end;
  }
  return out;
}

void plumbers_and_ann(const std::filesystem::path& dir) {
  plumbers(dir);
  add_user(dir, "Ann", {"DIRECTORY"}, "ann-password");
}

// Ann logs in and selects Plumbers, which she may see and use but not change.
void ann_in_plumbers(Client& ann) {
  ann.login("Ann", "ann-password");
  say(ann, "s", 39);
  say(ann, "plumbers", 41);
}

void doomed(const std::filesystem::path& dir) {
  Fixture f(dir);
  f.category("Doomed");
  f.category("Kept");
  for (int i = 0; i < 3000; ++i) {
    char title[32];
    std::snprintf(title, sizeof title, "Doomed %05d", i);
    f.entry("Doomed", title, "555-1111", "d");
  }
  f.entry("Kept", "Kept one", "555-2222", "k");
}

TEST(LiveTest, WhoShowsEachConnectionWhereItIs) {
  Server server({.before = plumbers_and_ann});
  Client at_prompt(server.port());
  at_prompt.expect(text(HostText::name_prompt));
  Client sysop(server.port());
  sysop.login("Sysop", server.sysop_password());
  Client ann(server.port());
  ann_in_plumbers(ann);

  const Ran who = qorzl(server.dir(), {"who"});
  ASSERT_EQ(who.rc, 0) << who.out;
  const auto table = rows(who.out);
  ASSERT_EQ(table.size(), 3u) << who.out;
  // id, user, transport, address, terminal, where, idle, since: in the order they came.
  EXPECT_EQ(table[0][1], "-");
  EXPECT_EQ(table[1][4], "dumb");
  EXPECT_EQ(table[0][5], "name prompt");
  EXPECT_EQ(table[1][1], "Sysop");
  EXPECT_EQ(table[1][5], "top menu");
  EXPECT_EQ(table[2][1], "Ann");
  EXPECT_EQ(table[2][5], "category Plumbers");
  for (const auto& r : table) {
    ASSERT_EQ(r.size(), 8u) << who.out;
    EXPECT_EQ(r[2], "telnet");
    EXPECT_EQ(r[3], "127.0.0.1");
  }
  EXPECT_TRUE(server.wait_console("control: who (3 connections)"));
}

TEST(LiveTest, KickEndsTheVisitAndTheDeletionWalkStillFinishes) {
  Server server({.before = doomed});
  Client c(server.port());
  c.login("Sysop", server.sysop_password());
  say(c, "d", 27);
  say(c, "doomed", 29);
  say(c, "yes", 31);  // the deletion has begun

  const Ran kick = qorzl(server.dir(), {"kick", "sysop", "--reason", "maintenance"});
  EXPECT_EQ(kick.rc, 0) << kick.out;
  bool closed = false;
  const std::string rest = c.until_closed(kWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(rest.find("maintenance"), std::string::npos) << rest;
  EXPECT_TRUE(server.wait_console("logoff \"Sysop\" from 127.0.0.1 (by the operator: maintenance)"));
  if (server.console_count("its walk runs on") > 0) {
    ASSERT_TRUE(server.wait_console("released \"Sysop\" (its walks are done)"));
  }
  // Gone or not when the kick came, the deletion is whole once the host is stopped.
  EXPECT_EQ(server.terminate(), 0);
  const Contents files = read_contents(server.dir());
  EXPECT_EQ(files.categories, (std::vector<std::string>{"Kept"}));
  EXPECT_EQ(files.entries_per_category.count("Doomed"), 0u);
}

TEST(LiveTest, KickRefusesWhomItCannotFind) {
  Server server;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int rc;
  };
  for (const Case& k : std::vector<Case>{
           {"unknown name", {"kick", "nobody"}, 1},
           {"unknown id", {"kick", "--conn", "999999"}, 1},
           {"id not a number", {"kick", "--conn", "x1"}, 1},
           {"neither name nor id", {"kick"}, 1},
       }) {
    const Ran r = qorzl(server.dir(), k.args);
    EXPECT_EQ(r.rc, k.rc) << k.name << ": " << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << k.name << ": " << r.out;
  }
}

TEST(LiveTest, SayReachesOnlyTheNamedUserBetweenMessages) {
  Server server({.before = plumbers_and_ann});
  Client sysop(server.port());
  sysop.login("Sysop", server.sysop_password());
  Client ann(server.port());
  ann_in_plumbers(ann);

  const Ran r = qorzl(server.dir(), {"say", "the host stops at noon", "--to", "ann"});
  EXPECT_EQ(r.rc, 0) << r.out;
  const std::string line = "*** Sysop: the host stops at noon";
  // Right behind the prompt Ann was left at: no other message began before it.
  const std::string got = ann.expect(line);
  EXPECT_EQ(got.find('@'), std::string::npos) << got;
  // Her next command's output follows it whole.
  say(ann, "l", 41);
  EXPECT_EQ(count(ann.text(), line), 1);
  // The other user saw none of it.
  say(sysop, "s", 39);
  EXPECT_EQ(count(sysop.text(), "the host stops at noon"), 0);

  const Ran nobody = qorzl(server.dir(), {"say", "hello", "--to", "nobody"});
  EXPECT_EQ(nobody.rc, 1) << nobody.out;
}

TEST(LiveTest, SayDuringAListingComesBetweenTwoMessages) {
  Server server({.before = doomed});
  Client c(server.port());
  c.login("Sysop", server.sysop_password());
  say(c, "s", 39);
  say(c, "doomed", 42);
  c.send_line("l");
  c.expect(msg(45));
  const Ran r = qorzl(server.dir(), {"say", "a word"});
  EXPECT_EQ(r.rc, 0) << r.out;
  c.expect(msg(42));  // the listing's end and the prompt again
  const std::string& all = c.text();
  const std::size_t at = all.find("\r\n*** Sysop: a word\r\n");
  ASSERT_NE(at, std::string::npos);
  // A message of the listing ends right before it, and the next one (or nothing) follows.
  const std::size_t after = at + std::string("\r\n*** Sysop: a word\r\n").size();
  EXPECT_TRUE(all.compare(after, 1, "@") == 0) << all.substr(at > 200 ? at - 200 : 0, 400);
}

TEST(LiveTest, ReloadTakesAGoodSourceAndKeepsTheRunningOneOverAFaultyOne) {
  Server server({.before = plumbers_and_ann});
  Client c(server.port());
  c.login("Ann", "ann-password");
  const std::filesystem::path src = server.dir() / "qorzl.msg";
  std::string source;
  {
    std::ifstream in(src, std::ios::binary);
    source.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string marker = msg(39);
  const std::size_t at = source.find(marker);
  ASSERT_NE(at, std::string::npos);

  // Good: the new text is what the next command shows.
  std::string good = source;
  good.insert(at + marker.size(), "RELOADED ");
  std::ofstream(src, std::ios::binary | std::ios::trunc) << good;
  const Ran ok = qorzl(server.dir(), {"reload"});
  EXPECT_EQ(ok.rc, 0) << ok.out;
  EXPECT_NE(say(c, "s", 39).size(), 0u);
  c.expect("RELOADED ");
  say(c, "plumbers", 41);

  // Faulty: a conversion the message is not given; named, and the running text stays.
  std::string bad = good;
  bad.insert(at + marker.size(), "%s%s%s%s%s ");
  std::ofstream(src, std::ios::binary | std::ios::trunc) << bad;
  const Ran refused = qorzl(server.dir(), {"reload"});
  EXPECT_EQ(refused.rc, 1) << refused.out;
  EXPECT_NE(refused.out.find("qorzl.msg:"), std::string::npos) << refused.out;
  EXPECT_TRUE(server.wait_console("control: reload refused"));
  say(c, "x", 10);
  const std::string again = say(c, "s", 39);
  EXPECT_EQ(c.text().find("%s%s"), std::string::npos);
  EXPECT_NE(again.size(), 0u);
}

TEST(LiveTest, ReloadAppliesTheLimitsAndNamesWhatTakesARestart) {
  Server server;
  set_config(server.dir(), "max_users", "1");
  set_config(server.dir(), "durability", "\"FULL\"");
  const Ran r = qorzl(server.dir(), {"reload"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("[files] durability"), std::string::npos) << r.out;
  Client first(server.port());
  first.expect(text(HostText::name_prompt));
  Client second(server.port());
  second.expect(text(HostText::full));

  set_config(server.dir(), "max_users", "\"many\"");
  const Ran bad = qorzl(server.dir(), {"reload"});
  EXPECT_EQ(bad.rc, 1) << bad.out;
  EXPECT_NE(bad.out.find("max_users"), std::string::npos) << bad.out;
}

TEST(LiveTest, StatusCountsTheUsersAndTheCalls) {
  Server server;
  Client c(server.port());
  c.login("Sysop", server.sysop_password());
  say(c, "?", 11);
  const Ran r = qorzl(server.dir(), {"status"});
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("users\t1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failed writes\t0\n"), std::string::npos) << r.out;
  const std::size_t calls = r.out.find("module calls\t");
  ASSERT_NE(calls, std::string::npos);
  EXPECT_GE(std::stol(r.out.substr(calls + 13)), 2) << r.out;  // the entry and the "?"
}

TEST(LiveTest, NoHostRunningIsExitThree) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qorzl-live-none-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const char* cmd : {"who", "status", "reload"}) {
    const Ran r = qorzl(dir, {cmd});
    EXPECT_EQ(r.rc, 3) << cmd << ": " << r.out;
  }
  // A socket file nobody listens on, as a crashed host leaves it.
  {
    Server server;
    const std::filesystem::path left = server.dir();
    EXPECT_EQ(server.terminate(), 0);
    EXPECT_FALSE(std::filesystem::exists(left / "control.sock"));
  }
  std::filesystem::remove_all(dir);
}

TEST(LiveTest, TheSocketRefusesAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  Server server;
  // Opened wide on purpose: the host's own check is what must refuse.
  ASSERT_EQ(chmod(server.dir().parent_path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(server.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod((server.dir() / "control.sock").c_str(), 0666), 0);
  const Ran r = qorzl(server.dir(), {"status"}, {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                                 "--clear-groups"});
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("only the user the host runs as"), std::string::npos) << r.out;
  EXPECT_TRUE(server.wait_console("control: refused a command from uid"));
}

TEST(LiveTest, AccountChangesReachTheConnectedUser) {
  Server server({.before = plumbers_and_ann});
  Client ann(server.port());
  ann.login("Ann", "ann-password");
  // Plumbers is changed with DIROP: holding it from now on, Ann gets its moderator's prompt.
  const Ran keys = qorzl(server.dir(), {"user", "keys", "Ann", "--add", "DIROP"});
  EXPECT_EQ(keys.rc, 0) << keys.out;
  say(ann, "s", 39);
  say(ann, "plumbers", 42);

  const Ran removed = qorzl(server.dir(), {"user", "remove", "Ann"});
  EXPECT_EQ(removed.rc, 0) << removed.out;
  bool closed = false;
  const std::string rest = ann.until_closed(kWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(rest.find(text(HostText::account_removed)), std::string::npos) << rest;
  EXPECT_TRUE(server.wait_console("control: account \"Ann\" removed (1 connection logged off)"));
}

// A CSV file to import, beside the data directory; removed with it.
std::filesystem::path csv(const std::filesystem::path& dir, const std::string& rows) {
  const std::filesystem::path file = dir.parent_path() / "import.csv";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << "category,title,phone,note,line1,line2,line3,line4\n" << rows;
  return file;
}

TEST(LiveTest, AnImportReachesAUserInTheCategoryAtHisNextListing) {
  Server server({.before = plumbers_and_ann});
  Client ann(server.port());
  ann_in_plumbers(ann);
  say(ann, "l", 41);
  EXPECT_EQ(count(ann.text(), "Leak Busters"), 0);

  // Given relative, as an operator types it: the host is told where it is.
  const std::filesystem::path file =
      csv(server.dir(), "Plumbers,Leak Busters,555-7,fast,,,,\nplumbers,JOE'S PIPES,555-4242,,,,,\n");
  const Ran r = qorzl(server.dir(), {"import", std::filesystem::relative(file).string(),
                                     "--mode", "replace"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("imported 0 categories, 1 entry"), std::string::npos) << r.out;
  // The host told its progress, but the command's standard error is no terminal: no bar.
  EXPECT_EQ(r.out.find("import  ["), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("progress"), std::string::npos) << r.out;
  ASSERT_TRUE(server.wait_console("the operator imported "));
  EXPECT_EQ(server.console_count("the operator imported 0 categories, 1 entry and 0 records "
                                 "of additional lines; 1 entry replaced from " +
                                 file.string()),
            1)
      << ::testing::PrintToString(server.console());
  ann.clear_text();
  say(ann, "l", 41);
  EXPECT_EQ(count(ann.text(), "Leak Busters"), 1) << ann.text();
  EXPECT_EQ(count(ann.text(), "555-4242"), 1) << ann.text();
}

TEST(LiveTest, AFaultyImportLeavesNothingAndNamesTheFaults) {
  Server server({.before = plumbers_and_ann});
  Client ann(server.port());
  ann_in_plumbers(ann);
  const Contents before = read_contents(server.dir());
  const std::filesystem::path file = csv(
      server.dir(), "Plumbers,Leak Busters,555-7,,,,,\nBakers,Bun,1,,,,,\nPlumbers,Drain masters,2,,,,,\n");
  const Ran r = qorzl(server.dir(), {"import", file.string()});
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find(file.string() + ":3:1: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the entry \"Drain Masters\" in category \"Plumbers\" exists"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("qorzl: " + file.string() + ": 2 faults; nothing was written"),
            std::string::npos) << r.out;
  EXPECT_TRUE(server.wait_console("control: import from " + file.string() + " refused"));
  // The host serves on, and its files hold what they held.
  say(ann, "l", 41);
  EXPECT_EQ(count(ann.text(), "Leak Busters"), 0);
  EXPECT_EQ(server.terminate(), 0);
  EXPECT_EQ(read_contents(server.dir()).titles, before.titles);
}

// One request on the host's control socket, as the qorzl command sends it; everything the host
// sent until it closed.
std::string ask(const std::filesystem::path& dir, const std::string& line) {
  const std::string path = (dir / "control.sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  const timeval tv{static_cast<time_t>(kWait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

// An import of 300 entries through the socket, while Ann is in the category: the host tells
// how far it has come before it answers, and she finds them at her next listing.
TEST(LiveTest, AnImportThroughTheHostSendsProgressBeforeItsAnswer) {
  Server server({.before = plumbers_and_ann});
  Client ann(server.port());
  ann_in_plumbers(ann);
  std::string rows;
  for (int i = 0; i < 300; ++i) rows += "Plumbers,Fitter " + padded(i) + ",555,,,,,\n";
  const std::filesystem::path file = csv(server.dir(), rows);
  const std::string got = ask(server.dir(), "import\t" + file.string() + "\tadd\n");
  const std::size_t head = got.find("ok\n");
  ASSERT_NE(head, std::string::npos) << got;
  EXPECT_NE(got.find("imported 0 categories, 300 entries", head), std::string::npos) << got;
  std::istringstream lines(got.substr(0, head));
  int64_t last = -1, n = 0;
  for (std::string l; std::getline(lines, l); ++n) {
    int64_t done = -1, total = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "progress\t%ld\t%ld", &done, &total), 2) << l;
    EXPECT_EQ(total, 300) << l;
    EXPECT_GT(done, last) << l;
    last = done;
  }
  EXPECT_EQ(last, 300) << got;
  EXPECT_GT(n, 50) << got;  // a line at each percent, not one at the end alone
  ann.clear_text();
  say(ann, "l", 41);
  EXPECT_EQ(count(ann.text(), "Fitter "), 300);
}

void plumbers_and_an_orphan(const std::filesystem::path& dir) {
  plumbers(dir);
  Fixture f(dir);
  f.entry("Gone", "Lost One", "555-3", "");
  f.lines("Gone", "Lost One", "x");
}

TEST(LiveTest, CheckRepairRunsInTheHost) {
  Server server({.before = plumbers_and_an_orphan});
  Client ann(server.port());
  ann.login("Sysop", server.sysop_password());
  const Ran r = qorzl(server.dir(), {"check", "--repair"});
  EXPECT_EQ(r.rc, 1) << r.out;  // it found something, as offline
  EXPECT_EQ(count(r.out, "removed from "), 2) << r.out;
  EXPECT_EQ(r.out.find("findings\t"), std::string::npos) << r.out;
  EXPECT_TRUE(server.wait_console("the operator repaired the directory: removed 2 records"));
  const Ran again = qorzl(server.dir(), {"check"});
  EXPECT_EQ(again.rc, 0) << again.out;
  say(ann, "s", 39);  // the host serves on
  const Ran clean = qorzl(server.dir(), {"check", "--repair"});
  EXPECT_EQ(clean.rc, 0) << clean.out;
  // The records checked are told as they go, before the answer.
  const std::string raw = ask(server.dir(), "repair\n");
  EXPECT_TRUE(raw.starts_with("progress\t")) << raw;
  EXPECT_NE(raw.find("\nok\nfindings\t0\n"), std::string::npos) << raw;
}

// Without a host the import and the repair run in the command itself, as before.
TEST(LiveTest, WithoutAHostImportAndRepairRunOffline) {
  Server server({.before = plumbers_and_an_orphan});
  EXPECT_EQ(server.terminate(), 0);
  const std::filesystem::path file = csv(server.dir(), "Plumbers,Leak Busters,555-7,,,,,\n");
  const Ran imported = qorzl(server.dir(), {"import", file.string()});
  EXPECT_EQ(imported.rc, 0) << imported.out;
  const Ran repaired = qorzl(server.dir(), {"check", "--repair"});
  EXPECT_EQ(repaired.rc, 1) << repaired.out;
  EXPECT_EQ(count(repaired.out, "removed from "), 2) << repaired.out;
  const Contents after = read_contents(server.dir());
  EXPECT_EQ(after.entries_per_category.at("Plumbers"), 3);
  EXPECT_EQ(after.entries_per_category.count("Gone"), 0u);
}

}  // namespace
}  // namespace qorzl::nettest
