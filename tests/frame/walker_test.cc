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

}  // namespace
}  // namespace qorzl
