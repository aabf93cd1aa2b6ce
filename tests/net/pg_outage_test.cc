// Two `qorzl serve` processes on one PostgreSQL database, their users busy listing and adding,
// while the database server is stopped and started again on the same data: every user is
// told, nobody hangs, each host's console says so once and once that it is back, nothing is
// half written, and afterwards both hosts serve again. The test runs a server of its own
// (scripts/pg_test_server.sh), as it stops it.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/accounts.h"
#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {

// How every host notice begins ("could not read part of the directory", "could not save that
// change"): the text the host sends in place of, or after, a call's output.
constexpr std::string_view kNotice = "*** The host could not";

// A PostgreSQL server of this test alone: its own directory and socket, stopped and resumed
// at will, removed at the end.
class OwnServer {
 public:
  OwnServer() {
    char tmpl[] = "/tmp/qorzl-pgo-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    ok_ = script({"start", dir_}, &error_);
    if (ok_) ok_ = make_database();
  }
  ~OwnServer() {
    std::string log;
    script({"stop", dir_}, &log);
    std::error_code ec;
    std::filesystem::remove(dir_ + ".log", ec);
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string conninfo() const { return "host=" + dir_ + " dbname=directory user=qorzl"; }
  bool halt(const std::string& mode, std::string* log) { return script({"halt", dir_, mode}, log); }
  bool resume(std::string* log) { return script({"resume", dir_}, log); }

 private:
  bool script(std::vector<std::string> args, std::string* log) const {
    args.insert(args.begin(), {"sh", QORZL_PG_SERVER_SCRIPT});
    return run_logged(args, dir_ + ".log", log) == 0;
  }
  bool make_database() {
    PGconn* c = PQconnectdb(("host=" + dir_ + " dbname=postgres user=qorzl").c_str());
    bool made = PQstatus(c) == CONNECTION_OK;
    if (made) {
      PGresult* r = PQexec(c, "CREATE DATABASE directory");
      made = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
    if (!made) error_ = PQerrorMessage(c);
    PQfinish(c);
    return made;
  }

  std::string dir_;
  bool ok_ = false;
  std::string error_;
};

// One answer of the database, as an operator's psql gives it: the first value, "" on failure.
std::string value(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::string v;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) v = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
  return v;
}

// A moderator's round at a category prompt: a listing, then an entry added. The title is the
// worker's next one; "yes" saves it, and its confirmation says so (message 56).
struct Step {
  const char* line;  // nullptr: the title
  int prompt;
};
constexpr Step kRound[] = {{"l", 42}, {"a", 52}, {nullptr, 53}, {"555-0100", 54},
                           {"busy", 55}, {"yes", 57}, {"no", 42}};
constexpr int kYes = 5;
constexpr int kSteps = static_cast<int>(std::size(kRound));

// What the test shares with the workers: whether the database is being stopped, and how many
// entries they were told were saved.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  int saved = 0;
  std::atomic<bool> halting{false};
  std::atomic<bool> stop{false};  // the database could not be stopped: the workers end
};

// A user typing rounds as fast as the host answers, until the host's first notice. Each call
// ends in its prompt, in a notice alone (it did not run), or in its prompt and a notice (its
// transaction failed), so the titles told saved are known once the rest of the connection is
// read after he hangs up.
class Worker {
 public:
  Worker(int port, std::string name) : client_(port), name_(std::move(name)) {}

  void log_in(const std::string& password) {
    client_.login(name_, password);
    say(client_, "s", 39);
    say(client_, "1", 42);
  }

  void run(Board& board) {
    for (int n = 0; !board.stop; ++n) {
      const Step& st = kRound[step_];
      if (!st.line) {
        titles_.push_back(name_ + " " + padded(n));
        told_saved_.push_back(false);
      }
      client_.send_line(st.line ? st.line : titles_.back());
      std::string got;
      const std::size_t which = client_.expect_first({msg(st.prompt), kNotice}, &got);
      if (which != 0) {
        hung_ = which != 1;
        early_ = !board.halting;
        rest_ = got;
        return;
      }
      if (step_ == kYes) confirmed_ = got.find(msg(56)) != std::string::npos;
      if (step_ == kYes + 1 && confirmed_) {
        told_saved_.back() = true;  // no notice came between the confirmation and this prompt
        std::lock_guard lock(board.mu);
        ++board.saved;
        board.cv.notify_all();
      }
      step_ = (step_ + 1) % kSteps;
    }
  }

  // Hangs up and reads the connection to its end: a notice right after the last prompt, with
  // more behind it, was the last call's; whatever follows is the one typed after it.
  void settle() {
    client_.shutdown_write();
    bool closed = false;
    rest_ += client_.until_closed(kWait, &closed);
    closed_ = closed;
    const int notices = count(rest_, kNotice);
    const std::size_t prompt = rest_.find(msg(kRound[step_].prompt));
    const bool last_failed = notices >= 2 || (notices == 1 && prompt != std::string::npos);
    const int last = (step_ + kSteps - 1) % kSteps;
    if (last == kYes && confirmed_ && !last_failed) told_saved_.back() = true;
    // The "yes" typed after the notice ran, confirmed, and no notice of its own followed.
    if (step_ == kYes && prompt != std::string::npos && notices == 1 &&
        rest_.find(msg(56)) != std::string::npos) {
      told_saved_.back() = true;
    }
  }

  const std::string& name() const { return name_; }
  bool hung() const { return hung_; }
  bool told() const { return count(rest_, kNotice) > 0; }
  bool early() const { return early_; }
  bool closed() const { return closed_; }
  const std::vector<std::string>& titles() const { return titles_; }
  bool told_saved(std::size_t i) const { return told_saved_[i]; }

 private:
  Client client_;
  std::string name_;
  int step_ = 0;
  bool confirmed_ = false;  // the last "yes" showed the confirmation
  std::vector<std::string> titles_;
  std::vector<bool> told_saved_;
  std::string rest_;  // after the last prompt: the notice and what followed
  bool hung_ = false, early_ = false, closed_ = false;
};

// From the top menu, as an operator: the category listing until the host answers it without
// a notice; false when it never does.
bool serves_again(Client& c) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    c.send_line("l");
    std::string got;
    if (c.expect_first({msg(11), kNotice}, &got) == 0 && got.find("Plumbers") != std::string::npos) {
      return true;
    }
    // The host connects again no sooner than its backoff allows; meanwhile each call fails at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class PgOutageTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ASSERT_TRUE(pg_.ok()) << pg_.error(); }
  nettest::Setup on_database(bool join) {
    nettest::Setup s;
    s.database = pg_.conninfo();
    s.join = join;
    // The harness's durability is NORMAL: on PostgreSQL what a user is told was saved is
    // waited for all the same, so it outlives the server's crash.
    return s;
  }
  OwnServer pg_;
};

// How many console lines of s, from line `from` on, satisfy is.
int lines_from(const Server& s, std::size_t from, const std::function<bool(std::string_view)>& is) {
  const std::vector<std::string> lines = s.console();
  int n = 0;
  for (std::size_t i = from; i < lines.size(); ++i) n += is(lines[i]);
  return n;
}

TEST_P(PgOutageTest, TheDatabaseStoppedAndStartedUnderLoad) {
  Server a(on_database(false));
  Server b(on_database(true));
  const std::string sysop = a.sysop_password();
  {
    Client op(a.port());
    op.login("Sysop", sysop);
    const std::pair<const char*, int> answers[] = {
        {"a", 17},     {"plumbers", 18},      {"directory", 19}, {"DIRECTORY", 20},
        {"dirop", 21}, {"pat moderator", 22}, {"yes", 23},       {"yes", 24}};
    for (const auto& [line, next] : answers) say(op, line, next);
    op.expect(msg(11));
  }
  constexpr int kPerHost = 3;
  std::unique_ptr<host::AccountDb> accounts;
  Status s = host::AccountDb::open_pg(pg_.conninfo(), {}, &accounts);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 2 * kPerHost && s.ok(); ++i) {
    const std::string name = "Worker" + std::to_string(i);
    s = accounts->add(name, {"DIRECTORY", "DIROP"}, "worker-password");
    if (s.ok()) s = accounts->set_preferences(name, host::PreferenceChange::all(kUnpaged), nullptr);
    workers.push_back(std::make_unique<Worker>((i < kPerHost ? a : b).port(), name));
  }
  ASSERT_TRUE(s.ok()) << s.message();
  accounts.reset();
  for (auto& w : workers) w->log_in("worker-password");

  Board board;
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&board, w = w.get()] { w->run(board); });
  {
    // Busy: three entries saved a worker, on the average, before the database goes.
    std::unique_lock lock(board.mu);
    board.cv.wait_for(lock, kWait, [&] { return board.saved >= 3 * 2 * kPerHost; });
  }
  const std::size_t from_a = a.console().size(), from_b = b.console().size();
  board.halting = true;
  std::string log;
  const bool halted = pg_.halt(GetParam(), &log);
  board.stop = !halted;
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(halted) << log;
  for (auto& w : workers) {
    SCOPED_TRACE(w->name());
    EXPECT_FALSE(w->hung()) << "nobody hangs";
    EXPECT_TRUE(w->told()) << "every user is told";
    EXPECT_FALSE(w->early()) << "no notice before the database went";
    w->settle();
    EXPECT_TRUE(w->closed()) << "the hang-up was taken while the database was away";
  }
  // A login while the database is away checks nothing: no try is spent, and the same
  // caller logs in once it is back.
  Client late(a.port());
  late.expect(text(HostText::name_prompt));
  late.send_line("Sysop");
  late.expect(text(HostText::password_prompt));
  late.send_line(sysop);
  late.expect(text(HostText::logins_unavailable));
  EXPECT_EQ(a.console_count("failed login"), 0);
  ASSERT_TRUE(pg_.resume(&log)) << log;

  // Both hosts serve again, and each sees what the other adds.
  Client on_a(a.port()), on_b(b.port());
  Client* ops[] = {&on_a, &on_b};
  const char* after[] = {"After On A", "After On B"};
  for (int i = 0; i < 2; ++i) {
    ops[i]->login("Sysop", sysop);
    ASSERT_TRUE(serves_again(*ops[i])) << "host " << i << " never served again";
    say(*ops[i], "s", 39);
    say(*ops[i], "1", 42);
    EXPECT_NE(add_entry(*ops[i], after[i], "555-0199", "back").find(msg(56)), std::string::npos);
  }
  EXPECT_NE(say(on_a, "l", 42).find(after[1]), std::string::npos);
  late.login("Sysop", sysop);
  const std::string list = say(on_b, "l", 42);
  EXPECT_NE(list.find(after[0]), std::string::npos);

  // Nothing half written: what a user was told was saved is there, nothing else is.
  int saved = 0;
  for (auto& w : workers) {
    for (std::size_t i = 0; i < w->titles().size(); ++i) {
      const std::string& t = w->titles()[i];
      const bool listed = list.find(t) != std::string::npos;  // titles of one length
      saved += w->told_saved(i);
      EXPECT_EQ(listed, w->told_saved(i)) << t << (w->told_saved(i) ? " was told saved" : " was not");
    }
  }
  EXPECT_EQ(count(list, msg(47)), saved + 2) << list;
  const std::string db = pg_.conninfo();
  EXPECT_EQ(value(db, "SELECT count(*) FROM qorzlcat_dat"), "1");
  EXPECT_EQ(value(db, "SELECT count(*) FROM qorzlrec_dat"), std::to_string(saved + 2));
  EXPECT_EQ(value(db, "SELECT count(*) FROM qorzladd_dat"), "0");
  std::string report;
  EXPECT_EQ(run_logged({QORZL_BINARY, "check", "--db", db}, a.dir().parent_path() / "check.log",
                       &report),
            0)
      << report;
  EXPECT_NE(report.find("consistent"), std::string::npos) << report;

  // Each host: one console line for the outage, one when it is back.
  for (const Server* h : {&a, &b}) {
    const std::size_t from = h == &a ? from_a : from_b;
    const int lost = lines_from(*h, from, [](std::string_view l) {
      return l.starts_with("cannot reach the database") || l.starts_with("read failed") ||
             l.starts_with("write failed");
    });
    const int back = lines_from(*h, from, [](std::string_view l) {
      return l.starts_with("connected to ") && l.ends_with(" again");
    });
    EXPECT_EQ(lost, 1) << ::testing::PrintToString(h->console());
    EXPECT_EQ(back, 1) << ::testing::PrintToString(h->console());
  }
  EXPECT_TRUE(leave(on_a));
  EXPECT_TRUE(leave(on_b));
  EXPECT_EQ(a.terminate(), 0);
  EXPECT_EQ(b.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stops, PgOutageTest, ::testing::Values("immediate", "fast"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace qorzl::nettest
