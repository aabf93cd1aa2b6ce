// `qorzl serve` on PostgreSQL: a whole visit on one host, and two hosts, each with its own data
// directory, sharing one database and its accounts: what one adds the other lists.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "host/host.h"
#include "server/pager.h"
#include "tests/kit/pg_database.h"
#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {

// From the top menu: the add dialogue of a category the sysop moderates, up to its summary;
// the "yes" that saves it is the caller's.
void category_until_saved(Client& c, const std::string& name) {
  const char* answers[][2] = {{"a", "17"}, {nullptr, "18"}, {"directory", "19"}, {"DIRECTORY", "20"},
                              {"dirop", "21"}, {"pat moderator", "22"}, {"yes", "23"}};
  for (const auto& [line, next] : answers) say(c, line ? line : name.c_str(), std::stoi(next));
}

// From the top menu: makes a category the sysop moderates, back at the top menu.
void add_category(Client& c, const std::string& name) {
  category_until_saved(c, name);
  say(c, "yes", 24);
  c.expect(msg(11));
}

class PgHostsTest : public ::testing::Test {
 protected:
  void SetUp() override { QORZL_REQUIRE_PG(db_); }
  nettest::Setup on_database(bool join) {
    nettest::Setup s;
    s.database = db_.conninfo();
    s.join = join;
    return s;
  }
  test::PgDatabase db_;
};

TEST_F(PgHostsTest, AVisitSelectsListsAndAddsOnTheDatabase) {
  Server server(on_database(false));
  EXPECT_FALSE(std::filesystem::exists(server.dir() / "qorzlcat.dat")) << "no SQLite files";
  EXPECT_FALSE(std::filesystem::exists(server.dir() / "accounts.db"));
  Client c(server.port());
  c.login("Sysop", server.sysop_password());
  add_category(c, "plumbers");
  say(c, "s", 39);
  say(c, "1", 42);
  EXPECT_NE(add_entry(c, "Joe's Pipes", "555-0100", "24 hours").find(msg(56)), std::string::npos);
  const std::string list = say(c, "l", 42);
  EXPECT_EQ(count(list, msg(47)), 1) << list;
  EXPECT_NE(list.find("Joe's Pipes"), std::string::npos) << list;
  EXPECT_TRUE(leave(c));
  EXPECT_EQ(server.console_count("write failed"), 0);
  EXPECT_EQ(server.terminate(), 0);
}

TEST_F(PgHostsTest, TwoHostsOnOneDatabaseSeeEachOthersChanges) {
  Server a(on_database(false));
  Server b(on_database(true));
  Client on_a(a.port());
  on_a.login("Sysop", a.sysop_password());
  Client on_b(b.port());
  on_b.login("Sysop", a.sysop_password());  // one account table: the same password on both

  add_category(on_a, "plumbers");
  say(on_a, "s", 39);
  say(on_a, "1", 42);
  add_entry(on_a, "Added On A", "555-0100", "a");

  const std::string cats = say(on_b, "l", 11);
  EXPECT_NE(cats.find("Plumbers"), std::string::npos) << cats;
  say(on_b, "s", 39);
  say(on_b, "1", 42);
  std::string list = say(on_b, "l", 42);
  EXPECT_NE(list.find("Added On A"), std::string::npos) << list;
  add_entry(on_b, "Added On B", "555-0101", "b");

  list = say(on_a, "l", 42);
  EXPECT_EQ(count(list, msg(47)), 2) << list;
  EXPECT_NE(list.find("Added On B"), std::string::npos) << list;
  EXPECT_TRUE(leave(on_a));
  EXPECT_TRUE(leave(on_b));
  EXPECT_EQ(a.terminate(), 0);
  EXPECT_EQ(b.terminate(), 0);
}

// A session of the test's own on the database, as an operator's psql.
class Session {
 public:
  explicit Session(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {}
  ~Session() { PQfinish(c_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  std::string value(const char* sql) {
    PGresult* r = PQexec(c_, sql);
    std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0)
                    : PQresultStatus(r) == PGRES_COMMAND_OK                  ? "ok"
                                                                              : "";
    PQclear(r);
    return v;
  }

 private:
  PGconn* c_;
};

// Each host's module looks for the name, finds none and adds it; the unique index on the folded
// name lets only one add stand. "At once" is made sure: the categories are locked against
// writes until both adds wait for the lock.
TEST_F(PgHostsTest, TwoOperatorsAddingOneCategoryAtOnceMakeOneTheOtherIsToldNotSaved) {
  Server a(on_database(false));
  Server b(on_database(true));
  Client on_a(a.port());
  on_a.login("Sysop", a.sysop_password());
  Client on_b(b.port());
  on_b.login("Sysop", a.sysop_password());
  const char* names[] = {"plumbers", "PLUMBERS"};  // one name folded
  Client* clients[] = {&on_a, &on_b};
  for (int i = 0; i < 2; ++i) category_until_saved(*clients[i], names[i]);
  Session holder(db_.conninfo());
  Session watcher(db_.conninfo());
  ASSERT_EQ(holder.value("BEGIN"), "ok");
  ASSERT_EQ(holder.value("LOCK TABLE qorzlcat_dat IN SHARE MODE"), "ok");
  on_a.send_line("yes");
  on_b.send_line("yes");
  bool both_wait = false;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!both_wait && std::chrono::steady_clock::now() < deadline) {
    both_wait = watcher.value("SELECT count(*) FROM pg_locks WHERE NOT granted AND "
                              "relation = 'qorzlcat_dat'::regclass") == "2";
    if (!both_wait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(holder.value("COMMIT"), "ok");
  ASSERT_TRUE(both_wait) << "the two adds never both waited";
  const std::string notice = "could not save that change";
  int told = 0;
  for (Client* c : clients) {
    // The notice may follow the prompt; the listing after it comes after the notice.
    const std::string seen = c->expect(msg(11)) + say(*c, "l", 11);
    told += count(seen, notice);
  }
  EXPECT_EQ(told, 1);
  EXPECT_EQ(watcher.value("SELECT count(*) FROM qorzlcat_dat"), "1");
  const std::string cats = say(on_a, "l", 11);
  EXPECT_EQ(count(cats, msg(15)), 1) << cats;
  EXPECT_EQ(a.console_count("write failed") + b.console_count("write failed"), 1);
}

// A user of one host pauses in a listing at the More prompt; the other host's operator deletes
// the category with its entries; the listing, taken up again, ends cleanly.
TEST_F(PgHostsTest, ACategoryDeletedOnOneHostWhileTheOthersUserListsIt) {
  Server a(on_database(false));
  nettest::Setup paging = on_database(true);
  paging.sysop_pages = true;  // one account table: the Sysop pages on both hosts
  Server b(paging);
  Client on_a(a.port());
  on_a.login("Sysop", a.sysop_password());
  add_category(on_a, "doomed");
  say(on_a, "s", 39);
  say(on_a, "1", 42);
  for (int i = 0; i < 40; ++i) add_entry(on_a, "Doomed " + padded(i), "555-0100", "d");
  say(on_a, "x", 11);

  Client on_b(b.port());
  on_b.login("Sysop", a.sysop_password());
  say(on_b, "s", 39);
  say(on_b, "1", 42);
  on_b.send_line("l");
  const std::string first_page = on_b.expect(server::kMorePrompt);
  EXPECT_GT(count(first_page, msg(47)), 0) << first_page;

  say(on_a, "d", 27);
  say(on_a, "doomed", 29);
  on_a.send_line("yes");
  Session watcher(db_.conninfo());
  bool gone = false;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    gone = watcher.value("SELECT count(*) FROM qorzlrec_dat") == "0" &&
           watcher.value("SELECT count(*) FROM qorzlcat_dat") == "0";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(gone) << "the deletion never finished";

  std::string rest;
  std::size_t which = 0;
  for (int pages = 0; which == 0 && pages < 10; ++pages) {
    on_b.send_raw("y");
    std::string got;
    which = on_b.expect_first({server::kMorePrompt, msg(42), msg(11)}, &got);
    rest += got;
  }
  EXPECT_NE(which, 0u) << "the listing ended";
  EXPECT_EQ(count(rest, "could not"), 0) << rest;
  EXPECT_EQ(b.console_count("failed"), 0);
  on_b.send_line("x");
  EXPECT_EQ(a.terminate(), 0);
  EXPECT_EQ(b.terminate(), 0);
}

// A user who hangs up in the middle of a category's deletion on one host: the walk runs on
// and ends on that host, and the other host lists only what is left.
TEST_F(PgHostsTest, AHungUpUsersWalkFinishesOnTheHostThatRanIt) {
  nettest::Setup first = on_database(false);
  first.before = [](const std::filesystem::path& dir) {
    Fixture f(dir);
    f.category("Doomed");
    f.category("Kept");
    for (int i = 0; i < 2000; ++i) {
      const std::string title = "Doomed " + padded(i);
      f.entry("Doomed", title, "555-1111", "d");
      if (i % 10 == 0) f.lines("Doomed", title, "more about it");
    }
    f.entry("Kept", "Kept One", "555-2222", "k");
    f.lines("Kept", "Kept One", "kept lines");
  };
  Server a(first);
  Server b(on_database(true));
  Client c(a.port());
  c.login("Sysop", a.sysop_password());
  bool closed = false;
  const std::string rest = delete_and_hang_up(c, "doomed", &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(count(rest, msg(31)), 1) << rest;  // the deletion began before the hang-up
  EXPECT_TRUE(a.wait_console("hang-up \"Sysop\" from 127.0.0.1 (closed by the client); its walk runs on"));
  ASSERT_TRUE(a.wait_console("released \"Sysop\" (its walks are done)"));

  Session watcher(db_.conninfo());
  EXPECT_EQ(watcher.value("SELECT count(*) FROM qorzlcat_dat"), "1");
  EXPECT_EQ(watcher.value("SELECT count(*) FROM qorzlrec_dat"), "1");
  EXPECT_EQ(watcher.value("SELECT count(*) FROM qorzladd_dat"), "1");
  Client on_b(b.port());
  on_b.login("Sysop", a.sysop_password());
  const std::string cats = say(on_b, "l", 11);
  EXPECT_NE(cats.find("Kept"), std::string::npos) << cats;
  EXPECT_EQ(cats.find("Doomed"), std::string::npos) << cats;
  EXPECT_EQ(a.console_count("failed"), 0);
  EXPECT_EQ(a.terminate(), 0);
  EXPECT_EQ(b.terminate(), 0);
}

// A host starting on a database after its last run on this directory stopped uncleanly reports
// what the check finds, as on SQLite, and mends nothing; the operator's check and export then
// read the database the directory names, and the repair and an import go through the host.
TEST_F(PgHostsTest, AfterAnUncleanStopTheOperatorsToolsWorkThroughTheRunningHost) {
  nettest::Setup setup = on_database(false);
  const std::string conninfo = db_.conninfo();
  setup.before = [conninfo](const std::filesystem::path& dir) {
    {
      Fixture f(dir);
      f.category("Plumbers");
      f.entry("Plumbers", "Joe's Pipes", "555-0100", "kept");
      f.entry("Gone", "Left Behind", "555-0101", "no category");  // a walk cut off
      f.lines("Gone", "Left Behind", "a line");
    }
    std::string row = host::running_name(dir);
    for (std::size_t i = 0; (i = row.find('\'', i)) != std::string::npos; i += 2) row.insert(i, "'");
    Session s(conninfo);
    const std::string sql =
        "INSERT INTO qorzl_hosts(host, pid, started) VALUES ('" + row + "', 1, now())";
    ASSERT_EQ(s.value(sql.c_str()), "ok") << "the row a killed host leaves";
  };
  Server server(setup);
  ASSERT_TRUE(server.wait_console("qorzl check --repair"));
  EXPECT_EQ(server.console_count("did not shut down cleanly: the check found 1 inconsistency"), 1);
  Session watcher(conninfo);
  EXPECT_EQ(watcher.value("SELECT count(*) FROM qorzlrec_dat"), "2") << "the start mended nothing";

  const Ran checked = qorzl(server.dir(), {"check"});
  EXPECT_EQ(checked.rc, 1) << checked.out;
  EXPECT_EQ(count(checked.out, "qorzlrec.dat: "), 1) << checked.out;
  const Ran exported = qorzl(server.dir(), {"export", "--format", "csv"});
  EXPECT_EQ(exported.rc, 0) << exported.out;
  EXPECT_NE(exported.out.find("Plumbers,Joe's Pipes,555-0100,kept"), std::string::npos)
      << exported.out;

  const Ran repaired = qorzl(server.dir(), {"check", "--repair"});
  EXPECT_EQ(repaired.rc, 1) << "it found what it mended: " << repaired.out;
  EXPECT_EQ(count(repaired.out, "removed from "), 2) << repaired.out;
  EXPECT_TRUE(server.wait_console("the operator repaired the directory: removed 2 records"));
  const Ran consistent = qorzl(server.dir(), {"check"});
  EXPECT_EQ(consistent.rc, 0) << consistent.out;

  const std::filesystem::path file = server.dir().parent_path() / "more.csv";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << "category,title,phone,note,line1,line2,line3,line4\n"
      << "Plumbers,Leak Busters,555-7,fast,,,,\n";
  const Ran imported = qorzl(server.dir(), {"import", file.string()});
  EXPECT_EQ(imported.rc, 0) << imported.out;
  EXPECT_TRUE(server.wait_console("the operator imported 0 categories, 1 entry"));
  Client c(server.port());
  c.login("Sysop", server.sysop_password());
  say(c, "s", 39);
  say(c, "1", 42);
  const std::string list = say(c, "l", 42);
  EXPECT_NE(list.find("Leak Busters"), std::string::npos) << list;
  EXPECT_NE(list.find("Joe's Pipes"), std::string::npos) << list;
  EXPECT_TRUE(leave(c));
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace qorzl::nettest
