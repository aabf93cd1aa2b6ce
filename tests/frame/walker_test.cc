// The status-cycle walker: only status 240 in a walk substate advances a walk, one record per
// cycle; everything else reaches the host's default handling; typed lines never stop a walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/substab.h"
#include "tests/kit/driver.h"

namespace qorzl {
namespace {

using test::Directory;
using test::Person;

const std::vector<std::string> kUser = {"DIRECTORY"};

void three_categories(Directory& d) {
  for (const char* n : {"Bakers", "Doctors", "Plumbers"}) {
    d.put_category(n, "DIRECTORY", "DIRECTORY", "DIROP", "Bob", 0);
  }
}

TEST(Walker, Status240OutsideAWalkPrintsNothingAndGoesToTheDefault) {
  Directory d;
  three_categories(d);
  Person& u = d.user("U", kUser);
  u.enter();
  u.take();
  d.host().deliver_status(u.usrnum(), 240);  // substate 1
  EXPECT_TRUE(u.take().empty());
  EXPECT_EQ(u.defaults(), 1);
  u.type("s");
  u.type("Doctors");
  ASSERT_EQ(u.substate(), CATMNU);
  u.take();
  d.host().deliver_status(u.usrnum(), 240);  // substate 40
  EXPECT_TRUE(u.take().empty());
  EXPECT_EQ(u.defaults(), 2);
  EXPECT_EQ(u.substate(), CATMNU);
}

TEST(Walker, OtherStatusCodesDoNotAdvanceAWalk) {
  Directory d;
  three_categories(d);
  Person& u = d.user("U", kUser);
  u.enter();
  u.take();
  u.type("l");
  EXPECT_EQ(u.take_numbers(), (std::vector<int>{14, 15}));
  ASSERT_EQ(u.queued(), 1);
  for (int code : {0, 1, 5, 239, 241}) d.host().deliver_status(u.usrnum(), code);
  EXPECT_TRUE(u.take().empty());
  EXPECT_EQ(u.defaults(), 5);
  EXPECT_EQ(u.substate(), CATLST);
  EXPECT_EQ(u.queued(), 1);
  d.run();
  EXPECT_EQ(u.take_numbers(), (std::vector<int>{15, 15, 16, 10}));
}

TEST(Walker, OneRecordPerCycleAndExactlyOnePostWhileTheWalkLives) {
  Directory d;
  three_categories(d);
  Person& u = d.user("U", kUser);
  u.enter();
  u.take();
  u.type("l");
  std::vector<std::vector<int>> cycles;
  cycles.push_back(u.take_numbers());
  while (u.queued() > 0) {
    EXPECT_EQ(u.queued(), 1);
    u.step();
    cycles.push_back(u.take_numbers());
  }
  EXPECT_EQ(cycles, (std::vector<std::vector<int>>{{14, 15}, {15}, {15}, {16, 10}}));
  EXPECT_EQ(u.substate(), TOPMNU);
  // The module's message file is still current after the last cycle: its key settings answer.
  EXPECT_EQ(d.host().current_message_file(), "qorzl.mcv");
}

TEST(Walker, LinesTypedDuringAWalkAreIgnored) {
  Directory d;
  three_categories(d);
  Person& u = d.user("U", kUser);
  u.enter();
  u.take();
  u.type("l");
  std::vector<int> seen = u.take_numbers();
  while (u.queued() > 0) {
    for (const char* l : {"x", "", "?", "s", "Doctors"}) u.type(l);
    u.step();
    for (int n : u.take_numbers()) seen.push_back(n);
  }
  EXPECT_EQ(seen, (std::vector<int>{14, 15, 15, 15, 16, 10}));
  EXPECT_TRUE(u.in_module());
  EXPECT_EQ(u.substate(), TOPMNU);
}

TEST(Walker, TwoUsersWalkTheSameFileWithoutDisturbingEachOther) {
  Directory d;
  three_categories(d);
  Person& a = d.user("A", kUser);
  Person& b = d.user("B", kUser);
  for (Person* p : {&a, &b}) {
    p->enter();
    p->take();
    p->type("l");
  }
  d.run();  // round-robin: their cycles interleave
  const std::vector<test::Shown> expect = {
      {14, {}}, {15, {"1", "Bakers", "Bob"}}, {15, {"2", "Doctors", "Bob"}},
      {15, {"3", "Plumbers", "Bob"}}, {16, {}}, {10, {}}};
  EXPECT_EQ(a.take(), expect);
  EXPECT_EQ(b.take(), expect);
}

// A line queued behind a status event is handled after it, in the walk's substate, where it
// does nothing; the status event the walk posts meanwhile comes after the line.
TEST(Walker, QueuedLinesAndStatusEventsKeepTheOrderTheyAroseIn) {
  Directory d;
  three_categories(d);
  Person& u = d.user("U", kUser);
  u.enter();
  u.take();
  u.type("l");
  u.queue("x");
  EXPECT_EQ(d.host().next(u.usrnum()), host::Host::Next::status);
  u.step();
  EXPECT_EQ(u.take_numbers(), (std::vector<int>{14, 15, 15}));
  EXPECT_EQ(d.host().next(u.usrnum()), host::Host::Next::line);
  u.step();  // "x" in the listing's substate
  EXPECT_TRUE(u.take().empty());
  EXPECT_TRUE(u.in_module());
  EXPECT_EQ(d.host().next(u.usrnum()), host::Host::Next::status);
  u.drain();
  EXPECT_EQ(u.take_numbers(), (std::vector<int>{15, 16, 10}));
  // At the prompt a queued line acts: "x" leaves the directory.
  u.queue("x");
  u.step();
  EXPECT_FALSE(u.in_module());
}

TEST(Walker, HangingUpOrStoppingDropsQueuedLinesButNotTheWalk) {
  Directory d;
  three_categories(d);
  Person& u = d.user("U", kUser);
  u.enter();
  u.type("l");
  u.step();
  u.queue("x");
  u.queue("l");
  u.hang_up();
  EXPECT_FALSE(u.line_queued());
  EXPECT_EQ(u.queued(), 1);
  u.drain();
  EXPECT_EQ(u.substate(), TOPMNU);
  EXPECT_TRUE(u.in_module());  // the "x" never reached the module
}

// Every walk, with lines typed at one cycle of it (handled at once, or queued behind the
// status event already posted), shows exactly what it shows when nothing is typed, ends
// where it ends, and the line after its prompt acts as at any prompt.
struct WalkCase {
  const char* name;
  std::vector<std::string> before;  // from the top menu to the walk's prompt
  std::string start;                // the line that starts the walk
  int16_t end;                      // the substate its prompt leaves the user in
  std::string after;                // typed once the walk ended
};

const WalkCase kWalks[] = {
    {"CategoryListing", {}, "l", TOPMNU, "s"},
    {"CategoryPick", {"s"}, "3", CATMNU, "v"},
    {"EntryListing", {"s", "Doctors"}, "l", CATMNU, "v"},
    {"NumberedListing", {"s", "Doctors", "v"}, "?", VIEREC, "2"},
    {"Search", {"s", "Doctors", "s"}, "e", CATMNU, "x"},
    {"EntryPick", {"s", "Doctors", "e"}, "4", EDRECM, "x"},
    {"CategoryDeletion", {"d", "Doctors"}, "yes", TOPMNU, "l"},
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

const char* const kTypedDuring[] = {"x", "", "?", "1", "yes", "s", "Doctors", "zzz"};

enum class Typing { none, now, queued };

struct Played {
  std::vector<test::Shown> shown;  // from the walk's start on
  int steps = 0;                   // deliveries until the queue was empty
  int16_t end = 0;                 // the substate the walk ended in
  int left = 0;                    // entries of Doctors left in the file
};

// Plays the case with the lines typed before delivery `at` of the walk (0: right after its
// start).
Played play(const WalkCase& c, Typing typing, int at) {
  Directory d;
  three_categories(d);
  for (int i = 1; i <= 5; ++i) {
    d.put_entry("Doctors", "Entry " + std::to_string(i), "555-010" + std::to_string(i), "n");
  }
  d.put_lines("Doctors", "Entry 2", "a", "b", "c", "d");
  Person& op = d.user("Op", {"DIRECTORY", "DIROP"});
  op.enter();
  for (const std::string& l : c.before) op.type(l);
  op.take();
  op.type(c.start);
  Played p;
  for (; op.queued() > 0 || op.line_queued(); ++p.steps) {
    if (p.steps == at) {
      for (const char* l : kTypedDuring) {
        if (typing == Typing::now) op.type(l);
        if (typing == Typing::queued) op.queue(l);
      }
    }
    op.step();
  }
  p.end = op.substate();
  for (const recnfo& r : d.entries()) p.left += std::string(r.recnam) == "Doctors";
  op.type(c.after);
  p.shown = op.take();
  return p;
}

class EveryWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(EveryWalk, IgnoresLinesTypedAtAnyCycle) {
  const WalkCase& c = GetParam();
  const Played plain = play(c, Typing::none, -1);
  ASSERT_EQ(plain.end, c.end);
  ASSERT_GT(plain.steps, 1);
  // Lines handled at once may come before any cycle. Queued ones fall in the walk only when
  // a cycle follows the status event they queue behind; behind the last they meet its prompt.
  for (auto [typing, last] : {std::pair{Typing::now, plain.steps - 1},
                              std::pair{Typing::queued, plain.steps - 2}}) {
    for (int at = 0; at <= last; ++at) {
      SCOPED_TRACE(std::string(typing == Typing::now ? "handled at once" : "queued") +
                   " before delivery " + std::to_string(at));
      const Played p = play(c, typing, at);
      EXPECT_EQ(p.shown, plain.shown);
      EXPECT_EQ(p.end, c.end);
      EXPECT_EQ(p.left, plain.left);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Walks, EveryWalk, ::testing::ValuesIn(kWalks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorzl
