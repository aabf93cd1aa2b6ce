// A start after a host that did not shut down: the check runs beside the new host and one
// console line names the repair; after a clean shutdown no check runs at all. And a host with
// durable commits killed during a category's deletion walk, or just after its closing prompt:
// nothing it acknowledged is lost, and what the walk left undone is what the check repairs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "host/host.h"
#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {

// Entries of a category that is gone, as a deletion cut off by a crash leaves them.
void orphans(const std::filesystem::path& dir) {
  Fixture f(dir);
  f.entry("Gone", "Left Behind", "555-0101", "no category");
  f.entry("Gone", "Also Left", "555-0102", "no category");
}

TEST(CrashTest, AStartAfterAnUncleanStopReportsWhatTheCheckFound) {
  nettest::Setup setup;
  setup.before = [](const std::filesystem::path& dir) {
    orphans(dir);
    std::ofstream(dir / host::kRunningMarker) << "left by a killed host\n";
  };
  Server server(setup);
  EXPECT_TRUE(server.wait_console("qorzl check --repair"));
  EXPECT_EQ(server.console_count("did not shut down cleanly"), 1);
  Client c(server.port());  // the host serves all the same
  c.expect("ame");
  EXPECT_EQ(server.terminate(), 0);
}

TEST(CrashTest, AfterACleanStopNoCheckRuns) {
  nettest::Setup setup;
  setup.before = orphans;  // inconsistent, but the last host shut down cleanly
  Server server(setup);
  Client c(server.port());
  c.expect("ame");
  EXPECT_EQ(server.terminate(), 0);
  EXPECT_EQ(server.console_count("did not shut down cleanly"), 0);
}

constexpr int kDoomed = 20000;  // entries of the deleted category; every fourth has lines

// Records in a data file, counted from outside with a read-only connection; -1 on failure.
long records(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = static_cast<long>(sqlite3_column_int64(s, 0));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

// A copy of what a killed host left: the data files with their logs, and its marker.
void copy_left_behind(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  for (const fs::directory_entry& e : fs::directory_iterator(from)) {
    const std::string name = e.path().filename().string();
    if (name.find(".dat") != std::string::npos || name == host::kRunningMarker) {
      fs::copy_file(e.path(), to / name, fs::copy_options::overwrite_existing);
    }
  }
}

enum class KillAt { during_the_walk, after_its_closing_prompt };

struct KillCase {
  const char* name;
  KillAt at;
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledDeletion : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledDeletion, LosesNothingAcknowledgedAndLeavesOnlyWhatTheCheckRepairs) {
  namespace fs = std::filesystem;
  nettest::Setup setup;
  setup.config["durability"] = "\"FULL\"";
  setup.before = [](const fs::path& dir) {
    Fixture f(dir);
    f.category("Doomed");
    f.category("Kept");
    for (int i = 0; i < kDoomed; ++i) {
      const std::string title = "Entry " + std::to_string(i);
      f.entry("Doomed", title, "555-0100", "to go");
      if (i % 4 == 0) f.lines("Doomed", title, "a line");
    }
    f.entry("Kept", "Old Friend", "555-0199", "stays");
    f.lines("Kept", "Old Friend", "stays too");
  };
  auto first = std::make_unique<Server>(setup);
  const fs::path rec = first->dir() / "qorzlrec.dat";
  const long before = records(rec);
  ASSERT_EQ(before, kDoomed + 1);
  {
    Client c(first->port());
    c.login("Sysop", first->sysop_password());
    say(c, "s", 39);
    say(c, "Kept", 42);
    add_entry(c, "New Friend", "555-0111", "acknowledged");  // shown message 57: saved
    say(c, "x", 11);
    say(c, "d", 27);
    say(c, "Doomed", 29);
    say(c, "yes", 31);  // the category record is gone, and its first entry
    if (GetParam().at == KillAt::after_its_closing_prompt) {
      c.expect(msg(11));  // the walk's closing prompt: every entry deleted
    } else {
      // The walk's first progress seen from outside: it runs, and has some way to go.
      long now = before;
      while (now > before - 50) {
        std::this_thread::sleep_for(5ms);
        now = records(rec);
        ASSERT_GE(now, 0) << "cannot count " << rec;
      }
    }
    ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    EXPECT_EQ(first->terminate(), -1);  // reaped: it died of the kill
  }

  nettest::Setup again;
  again.config["durability"] = "\"FULL\"";
  again.before = [&](const fs::path& dir) { copy_left_behind(first->dir(), dir); };
  Server second(again);  // its start-up check has run once it listens
  first.reset();
  Contents left = read_contents(second.dir());
  EXPECT_EQ(std::count(left.categories.begin(), left.categories.end(), "Doomed"), 0);
  EXPECT_EQ(left.entries_per_category["Kept"], 2) << "an acknowledged entry was lost";
  EXPECT_EQ(left.lines_per_category["Kept"], 1);
  const int orphans = left.entries_per_category["Doomed"] + left.lines_per_category["Doomed"];
  if (GetParam().at == KillAt::after_its_closing_prompt) {
    EXPECT_EQ(orphans, 0) << "the closing prompt came before the deletions were durable";
    EXPECT_EQ(second.console_count("did not shut down cleanly"), 0) << "the check found faults";
  } else {
    EXPECT_EQ(second.console_count("did not shut down cleanly: the check found"), orphans > 0)
        << "the walk's leftovers went unreported";
  }
  EXPECT_EQ(second.terminate(), 0);

  // The repair the start-up line asks for removes the leftovers, and nothing else is amiss.
  std::string log;
  run_logged({QORZL_BINARY, "check", "--repair", "--dir", second.dir().string()},
             second.dir().parent_path() / "repair.log", &log);
  EXPECT_EQ(run_logged({QORZL_BINARY, "check", "--dir", second.dir().string()},
                       second.dir().parent_path() / "check.log", &log), 0) << log;
  EXPECT_NE(log.find("check: the directory is consistent"), std::string::npos) << log;
  Contents repaired = read_contents(second.dir());
  EXPECT_EQ(repaired.entries_per_category["Doomed"], 0);
  EXPECT_EQ(repaired.lines_per_category["Doomed"], 0);
  EXPECT_EQ(repaired.entries_per_category["Kept"], 2);
}

const KillCase kKills[] = {
    {"DuringTheWalk", KillAt::during_the_walk},
    {"JustAfterItsClosingPrompt", KillAt::after_its_closing_prompt},
};
INSTANTIATE_TEST_SUITE_P(CrashTest, KilledDeletion, ::testing::ValuesIn(kKills),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorzl::nettest
