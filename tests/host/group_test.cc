// Held calls: with hold_calls() a call makes no commit of its own and its output waits; the
// group is committed once for many calls, durably before any of their output leaves; a failing
// call undoes only itself, and a failing group undoes every call in it and tells each user whose
// output waited, before that output. One log records, in order, what reached the disk (the
// fault seam) and what left for each user (the sinks).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "frame/records.h"
#include "tests/kit/driver.h"

namespace qorzl::test {
namespace {

struct Log {
  std::vector<std::string> events;        // "commit", "sync", "Ann 0", "Ann 12": in order
  std::map<std::string, bool> unsynced;   // file -> committed since its last sync
  std::vector<std::string> early;         // output that left while a file was unsynced
  std::string refuse;                     // a seam step refused while set
  std::string refuse_file;                // ... of this file only, when set

  btv::Options options() {
    btv::Options o;
    o.fault = [this](std::string_view file, std::string_view op) {
      const bool refused =
          op == refuse && (refuse_file.empty() || file.ends_with(refuse_file));
      if (op == "commit" || op == "sync") {
        events.emplace_back(op);
        if (!refused) unsynced[std::string(file)] = op == "commit";
      }
      return refused ? Status::IoError("refused (injected)") : Status::Ok();
    };
    return o;
  }
  host::Sink sink(std::string who) {
    return [this, who](const host::Printed& p) {
      events.push_back(who + " " + std::to_string(p.msgno));
      for (const auto& [file, pending] : unsynced) {
        if (pending) early.push_back(who + " was shown " + std::to_string(p.msgno) +
                                     " while " + file + " was unsynced");
      }
    };
  }
  int count(std::string_view what) const {
    return static_cast<int>(std::count(events.begin(), events.end(), what));
  }
  // What left for one user, by message number, in order.
  std::vector<std::string> shown(const std::string& who) const {
    std::vector<std::string> v;
    for (const std::string& e : events) {
      if (e.starts_with(who + " ")) v.push_back(e.substr(who.size() + 1));
    }
    return v;
  }
};

struct World {
  Log log;
  std::unique_ptr<Directory> dir;
  int op = -1, ann = -1, bob = -1;

  explicit World(int entries) {
    DirectoryOptions o;
    o.files = log.options();
    dir = std::make_unique<Directory>(o);
    dir->put_category("Doomed", "DIRECTORY", "DIRECTORY", "DIROP", "Mod", 1);
    dir->put_category("Kept", "DIRECTORY", "DIRECTORY", "DIROP", "Mod", 1);
    for (int i = 0; i < entries; ++i) dir->put_entry("Doomed", "Entry " + std::to_string(i), "555", "");
    host::Host& h = dir->host();
    op = h.add_user({"Op", {"DIRECTORY", "DIROP"}}, log.sink("Op"));
    ann = h.add_user({"Ann", {"DIRECTORY", "DIROP"}}, log.sink("Ann"));
    bob = h.add_user({"Bob", {"DIRECTORY", "DIROP"}}, log.sink("Bob"));
    for (int u : {op, ann, bob}) h.enter(u);
    for (const char* l : {"d", "Doomed", "yes"}) h.line(op, l);
    EXPECT_EQ(h.substate(op), 29) << "the walk did not start";
    log.events.clear();
  }
  host::Host& h() { return dir->host(); }
  // What the host's entry file holds; committed once nothing is held.
  int doomed_left() {
    int n = 0;
    for (const recnfo& r : dir->entries()) n += std::string(r.recnam) == "Doomed";
    return n;
  }
  void cycles(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(h().deliver(op));
  }
  // Ann adds a category, up to its last question, a line a round.
  void ann_adds_up_to_the_question() {
    for (const char* l : {"a", "Fresh", "k", "k", "k", "Bob", "no"}) {
      h().line(ann, l);
      h().release_output();
    }
  }
  bool console_has(std::string_view part) const {
    return std::any_of(dir->console().begin(), dir->console().end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

TEST(HeldCalls, SilentCallsShareOneCommitThatWaitsForNoDisk) {
  World w(8);
  w.h().hold_calls();
  w.cycles(5);
  EXPECT_TRUE(w.log.events.empty()) << "a held cycle committed";
  w.h().commit_held();
  EXPECT_EQ(w.log.events, (std::vector<std::string>{"commit"}));
  EXPECT_EQ(w.doomed_left(), 8 - 6);
  w.cycles(1);  // no longer held: the cycle commits on its own
  EXPECT_EQ(w.log.count("commit"), 2);
}

TEST(HeldCalls, AFailingCallUndoesItselfAndKeepsTheSilentCallsHeldBeforeIt) {
  World w(8);
  const int before = w.doomed_left();
  w.h().hold_calls();
  w.cycles(3);
  w.ann_adds_up_to_the_question();
  w.log.refuse = "insert";
  w.h().line(w.ann, "yes");
  w.log.refuse.clear();
  EXPECT_TRUE(w.console_has("refused (injected)"));
  const std::size_t told = w.log.shown("Ann").size();
  w.h().commit_held();
  const std::vector<std::string> last = w.log.shown("Ann");
  EXPECT_NE(std::find(last.begin() + static_cast<long>(told), last.end(), "0"), last.end())
      << "Ann is told that her add was lost";
  ASSERT_FALSE(w.h().file(kEntryFile.name)->holding());
  EXPECT_EQ(w.doomed_left(), before - 3);
  for (const catnfo& c : w.dir->categories()) EXPECT_STRNE(c.catnam, "Fresh");
}

TEST(HeldCalls, OutputWaitsForTheRoundsCommitAndLeavesAfterOneSync) {
  World w(8);
  w.h().hold_calls();
  for (int round = 0; round < 3; ++round) {
    w.log.events.clear();
    w.cycles(1);
    w.h().line(w.ann, "?");
    w.h().line(w.bob, "?");
    EXPECT_TRUE(w.log.shown("Ann").empty()) << "output left before the round's commit";
    w.h().release_output();
    EXPECT_EQ(w.log.count("commit"), 1) << "round " << round;
    EXPECT_EQ(w.log.count("sync"), 1) << "round " << round << ": one sync for both replies";
    EXPECT_FALSE(w.log.shown("Ann").empty());
    EXPECT_FALSE(w.log.shown("Bob").empty());
    EXPECT_EQ(w.log.events.front(), "commit") << "round " << round;
  }
  EXPECT_TRUE(w.h().holding());
  EXPECT_TRUE(w.log.early.empty()) << w.log.early.front();
}

TEST(HeldCalls, ALeavingUsersOutputGoesAtOnceAfterADurableCommit) {
  World w(8);
  w.h().hold_calls();
  w.cycles(2);
  w.h().line(w.ann, "?");
  EXPECT_TRUE(w.log.shown("Ann").empty());
  w.h().line(w.ann, "x");
  EXPECT_FALSE(w.h().in_module(w.ann));
  EXPECT_FALSE(w.log.shown("Ann").empty());
  EXPECT_EQ(w.log.events.front(), "commit");
  EXPECT_TRUE(w.log.early.empty()) << w.log.early.front();
}

TEST(HeldCalls, TheGroupIsCommittedAtTheBound) {
  World w(host::kHoldBound + 8);
  w.h().hold_calls();
  w.cycles(host::kHoldBound - 1);
  EXPECT_EQ(w.log.count("commit"), 0);
  w.cycles(1);
  EXPECT_EQ(w.log.count("commit"), 1);
  EXPECT_EQ(w.log.count("sync"), 0) << "nobody was shown anything";
}

// A group whose commit fails: every waiting user is told first, before what he was shown.
struct Failure {
  const char* name;
  const char* refuse;   // the seam step refused at the group's commit
  const char* console;  // part of the console line
  bool undone;          // the held cycles are undone
};

void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class AFailingGroup : public ::testing::TestWithParam<Failure> {};

TEST_P(AFailingGroup, TellsEveryWaitingUserBeforeHisOutput) {
  const Failure& c = GetParam();
  World w(8);
  const int before = w.doomed_left();
  w.h().hold_calls();
  w.cycles(2);
  w.h().line(w.ann, "?");
  w.h().line(w.bob, "?");
  w.log.refuse = c.refuse;
  w.h().release_output();
  w.log.refuse.clear();
  for (const std::string who : {"Ann", "Bob"}) {
    const std::vector<std::string> shown = w.log.shown(who);
    ASSERT_GE(shown.size(), 2u) << who;
    EXPECT_EQ(shown.front(), "0") << who << " is told first";
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "0"), 1) << who;
  }
  EXPECT_TRUE(w.console_has(c.console));
  w.h().commit_held();
  ASSERT_FALSE(w.h().file(kEntryFile.name)->holding());
  EXPECT_EQ(w.doomed_left(), c.undone ? before : before - 2);
}

const Failure kFailures[] = {
    {"CommitRefused", "commit", "the 4 calls of its group were undone", true},
    {"SyncRefused", "sync", "sync failed", false},
};

INSTANTIATE_TEST_SUITE_P(HeldCalls, AFailingGroup, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorzl::test
