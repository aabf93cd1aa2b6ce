// The rule for silent calls: a call that shows nobody anything commits without waiting for
// the disk, and nothing shown to any user leaves the host while a file holds a commit that
// was not synced. The fault seam traces each file's commits and syncs; every user's sink
// checks the trace at the moment output leaves.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "frame/records.h"
#include "tests/kit/driver.h"

namespace qorzl::test {
namespace {

// What reached the disk, file by file, and what left the host while it had not.
struct Disk {
  std::map<std::string, bool> unsynced;  // file -> a commit since its last sync
  int commits = 0;
  int syncs = 0;
  std::vector<std::string> faults;  // output that left while a file was unsynced
  bool refuse_inserts = false;

  btv::Options options() {
    btv::Options o;
    o.fault = [this](std::string_view file, std::string_view op) {
      if (op == "commit") {
        unsynced[std::string(file)] = true;
        ++commits;
      } else if (op == "sync") {
        unsynced[std::string(file)] = false;
        ++syncs;
      } else if (op == "insert" && refuse_inserts) {
        return Status::IoError("disk full (injected)");
      }
      return Status::Ok();
    };
    return o;
  }
  // A sink that checks the rule each time output leaves for the user.
  host::Sink sink(std::string who, int* shown) {
    return [this, who, shown](const host::Printed& p) {
      ++*shown;
      for (const auto& [file, pending] : unsynced) {
        if (pending) faults.push_back(who + " was shown " + std::to_string(p.msgno) +
                                      " while " + file + " was unsynced");
      }
    };
  }
};

struct World {
  Disk disk;
  std::unique_ptr<Directory> dir;
  int op = -1, other = -1;
  int op_shown = 0, other_shown = 0;

  explicit World(int entries) {
    DirectoryOptions o;
    o.files = disk.options();
    dir = std::make_unique<Directory>(o);
    dir->put_category("Doomed", "DIRECTORY", "DIRECTORY", "DIROP", "Mod", 1);
    dir->put_category("Kept", "DIRECTORY", "DIRECTORY", "DIROP", "Mod", 1);
    for (int i = 0; i < entries; ++i) {
      const std::string t = "Entry " + std::to_string(i);
      dir->put_entry("Doomed", t, "555", "note");
      if (i % 3 == 0) dir->put_lines("Doomed", t, "one", "two", "", "");
      dir->put_entry("Kept", t, "555", "note");
    }
    host::Host& h = dir->host();
    op = h.add_user({"Op", {"DIRECTORY", "DIROP"}}, disk.sink("Op", &op_shown));
    other = h.add_user({"Other", {"DIRECTORY", "DIROP"}}, disk.sink("Other", &other_shown));
    h.enter(op);
    h.enter(other);
  }
  host::Host& h() { return dir->host(); }
  void start_deletion() {
    for (const char* l : {"d", "Doomed", "yes"}) h().line(op, l);
    ASSERT_EQ(h().substate(op), 29);
  }
  int doomed_left() {
    int n = 0;
    for (const recnfo& r : dir->entries()) n += std::string(r.recnam) == "Doomed";
    return n;
  }
};

TEST(SilentCalls, TheWalksCyclesSyncNothingAndItsClosingPromptFollowsASync) {
  World w(12);
  w.start_deletion();
  const int syncs = w.disk.syncs;
  const int shown = w.op_shown;
  int cycles = 0;
  while (w.h().substate(w.op) == 29 && w.h().deliver(w.op)) {
    if (w.h().substate(w.op) == 29) {
      ++cycles;
      EXPECT_EQ(w.disk.syncs, syncs) << "a silent cycle waited for the disk";
      EXPECT_EQ(w.op_shown, shown) << "a cycle printed";
    }
  }
  EXPECT_EQ(cycles, 11);
  EXPECT_EQ(w.h().substate(w.op), 1);
  EXPECT_GT(w.op_shown, shown) << "the walk ends with its prompt";
  EXPECT_GT(w.disk.syncs, syncs);
  EXPECT_EQ(w.doomed_left(), 0);
  EXPECT_TRUE(w.disk.faults.empty()) << w.disk.faults.front();
}

// Who is shown something while the walk runs, and how; each row checks that nothing left
// while a file was unsynced.
struct Case {
  const char* name;
  void (*meanwhile)(World& w);  // after the walk's first silent cycle
};

void other_lists(World& w) {
  w.h().line(w.other, "s");
  w.h().line(w.other, "Kept");
  w.h().line(w.other, "l");
}
void other_fails_to_write(World& w) {
  // An add refused by the disk: the notice is output like any other.
  for (const char* l : {"a", "Fresh", "k", "k", "k", "Bob", "no"}) w.h().line(w.other, l);
  w.disk.refuse_inserts = true;
  w.h().line(w.other, "yes");
  w.disk.refuse_inserts = false;
}
void walker_hangs_up(World& w) {
  // His cycles and closing prompt are shown to nobody; the other user's menu is.
  w.h().hang_up(w.op);
  w.h().line(w.other, "?");
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"AnotherUserListsDuringTheWalk", other_lists},
    {"AnotherUsersFailedWriteIsReportedDuringTheWalk", other_fails_to_write},
    {"TheWalkerHangsUpAndAnotherUserIsShownTheMenu", walker_hangs_up},
};

class OutputDuringAWalk : public ::testing::TestWithParam<Case> {};

TEST_P(OutputDuringAWalk, LeavesOnlyWhenEveryFileIsSynced) {
  World w(9);
  w.start_deletion();
  w.h().deliver(w.op);  // one silent cycle: the entry file is unsynced now
  ASSERT_TRUE(w.disk.unsynced[(w.dir->path() / kEntryFile.name).string()]);
  const int other_before = w.other_shown;
  GetParam().meanwhile(w);
  while (w.h().deliver_next()) {
  }
  EXPECT_GT(w.other_shown, other_before);
  EXPECT_EQ(w.doomed_left(), 0);
  EXPECT_TRUE(w.disk.faults.empty()) << w.disk.faults.front();
}

INSTANTIATE_TEST_SUITE_P(SilentCalls, OutputDuringAWalk, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorzl::test
