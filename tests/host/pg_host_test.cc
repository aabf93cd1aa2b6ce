// The in-process host on PostgreSQL: one transaction per call across the three tables, a
// failed write undone whole with the user told, and a lost connection one console line, the
// next call connecting again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "tests/kit/driver.h"
#include "tests/kit/pg_database.h"

namespace qorzl::test {
namespace {

const std::vector<std::string> kAddDoctors = {"a", "Doctors", "k", "k", "k", "Bob", "no", "yes"};

int lines_with(const std::vector<std::string>& console, std::string_view needle) {
  return static_cast<int>(std::count_if(console.begin(), console.end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

class PgHost : public ::testing::Test {
 protected:
  void SetUp() override {
    QORZL_REQUIRE_PG(db_);
    DirectoryOptions o;
    o.database = db_.conninfo();
    o.files.fault = [this](std::string_view, std::string_view op) {
      return fail_ && op == "insert" ? Status::IoError("disk full") : Status::Ok();
    };
    dir_.emplace(o);
  }
  PgDatabase db_;
  bool fail_ = false;
  std::optional<Directory> dir_;
};

TEST_F(PgHost, ACallCommitsOnTheDatabaseAndAFailedWriteIsUndoneWhole) {
  Directory& d = *dir_;
  auto& op = d.user("Op", {"DIRECTORY", "DIROP"});
  op.enter();
  d.host().hold_calls();
  EXPECT_FALSE(d.host().holding()) << "nothing is held on PostgreSQL";
  for (const std::string& l : kAddDoctors) op.type(l);
  ASSERT_EQ(op.take_numbers().back(), 11);
  ASSERT_EQ(d.categories().size(), 1u);

  fail_ = true;
  for (const std::string& l : kAddDoctors) op.type(l == "Doctors" ? "Nurses" : l);
  const std::vector<int> shown = op.take_numbers();
  ASSERT_GE(shown.size(), 1u);
  EXPECT_EQ(shown.back(), 0) << "the host's notice follows the call's output";
  EXPECT_EQ(d.categories().size(), 1u);
  EXPECT_EQ(lines_with(d.console(), "disk full"), 1);
}

// A connection the server ended between two calls (a restart) costs the next call nothing:
// it connects again at once, and no call failed, so the console says nothing. A connection
// lost inside a call is the btv and outage tests' case.
TEST_F(PgHost, AConnectionEndedBetweenCallsIsTakenUpUnseenByTheNextCall) {
  Directory& d = *dir_;
  auto& op = d.user("Op", {"DIRECTORY", "DIROP", "K"});
  op.enter();
  for (const std::string& l : kAddDoctors) op.type(l);
  op.take();
  ASSERT_EQ(db_.end_sessions(), 1);
  op.type("l").drain();
  const std::vector<Shown> shown = op.take();
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown.back().msgno, 0) << "no notice: nothing failed";
  const bool listed = std::any_of(shown.begin(), shown.end(), [](const Shown& s) {
    return std::find(s.values.begin(), s.values.end(), "Doctors") != s.values.end();
  });
  EXPECT_TRUE(listed) << ::testing::PrintToString(shown);
  EXPECT_EQ(lines_with(d.console(), "failed"), 0);
}

// While the server refuses connections every call fails at once, the user told each time and
// the console told once; once it takes them again, a call after the backoff connects.
TEST_F(PgHost, WhileTheDatabaseCannotBeReachedEachCallFailsCleanlyUntilItIsBack) {
  Directory& d = *dir_;
  auto& op = d.user("Op", {"DIRECTORY", "DIROP", "K"});
  op.enter();
  for (const std::string& l : kAddDoctors) op.type(l);
  op.take();
  const std::string closed = "ALTER DATABASE \"" + db_.name() + "\" ALLOW_CONNECTIONS ";
  ASSERT_TRUE(db_.exec(closed + "false"));
  ASSERT_EQ(db_.end_sessions(), 1);
  const std::size_t before = d.console().size();
  for (int i = 0; i < 5; ++i) {
    op.type("l");
    const std::vector<Shown> shown = op.take();
    ASSERT_FALSE(shown.empty()) << "call " << i;
    EXPECT_EQ(shown.back().msgno, 0) << "call " << i << ": the user is told";
  }
  EXPECT_EQ(d.console().size(), before + 1) << "one console line for the whole outage";

  ASSERT_TRUE(db_.exec(closed + "true"));
  bool back = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!back && std::chrono::steady_clock::now() < deadline) {
    op.type("l").drain();
    const std::vector<Shown> shown = op.take();
    back = !shown.empty() && shown.back().msgno != 0;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(back) << "no call connected again";
  EXPECT_NE(d.console().back().find("again"), std::string::npos) << d.console().back();
  EXPECT_EQ(d.categories().size(), 1u);
}

// The marker that a host runs is its row on the database: a row of its name left behind (as
// by a killed host) is an unclean stop; another host's row is not.
TEST_F(PgHost, AStartFindingItsOwnRowLeftBehindKnowsTheLastStopWasUnclean) {
  Directory& d = *dir_;
  EXPECT_TRUE(d.host().previous_shutdown_clean());
  d.stop();
  ASSERT_TRUE(db_.exec_here("INSERT INTO qorzl_hosts VALUES ('bbs2:/srv/qorzl', 1, now())"));
  d.restart();
  EXPECT_TRUE(d.host().previous_shutdown_clean()) << "another host's row";
  d.stop();
  const std::string mine = host::running_name(d.path());
  ASSERT_TRUE(db_.exec_here("INSERT INTO qorzl_hosts VALUES ('" + mine + "', 1, now())"));
  d.restart();
  EXPECT_FALSE(d.host().previous_shutdown_clean());
  d.restart();
  EXPECT_TRUE(d.host().previous_shutdown_clean()) << "a clean stop removed the row";
  EXPECT_FALSE(std::filesystem::exists(d.path() / host::kRunningMarker)) << "no marker file";
}

}  // namespace
}  // namespace qorzl::test
