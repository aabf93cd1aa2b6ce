// Category walks of several users while an operator adds and deletes categories between
// their cycles.
#include <string>
#include <vector>

#include "tests/categories/people.h"

namespace qorzl::test {
namespace {

std::vector<Shown> listing(const std::vector<std::string>& names) {
  std::vector<Shown> v = {{14, {}}};
  int n = 0;
  for (const std::string& name : names) v.push_back({15, {std::to_string(++n), name, "M"}});
  v.push_back({16, {}});
  v.push_back({10, {}});
  return v;
}

// Each listing shows the categories added after its position and none deleted before it
// reached them.
TEST(CategoryWalksTogether, ListingsFollowAddsAndDeletesAfterTheirPosition) {
  Directory d;
  Person& op = d.user("Op", {"DIRECTORY", "DIROP"});
  Person& one = d.user("One", {"DIRECTORY"});
  Person& two = d.user("Two", {"DIRECTORY"});
  for (const char* name : {"Bravo", "Delta", "Foxtrot", "Hotel"}) {
    d.put_category(name, "DIRECTORY", "DIRECTORY", "MOD", "M", 0);
  }
  for (Person* p : {&op, &one, &two}) {
    p->enter();
    p->take();
  }
  one.type("l");
  one.step();  // One has reached Delta
  two.type("l");  // Two is at Bravo

  auto add = [&op](const char* name) {
    for (const char* line : {"a", name, "DIRECTORY", "DIRECTORY", "MOD", "M", "no", "yes"}) {
      op.type(line);
    }
  };
  add("Charlie");  // after Two's position, before One's
  add("Echo");     // after both
  for (const char* name : {"Foxtrot", "Bravo"}) {
    op.type("d");
    op.type(name);
    op.type("yes");
  }
  EXPECT_EQ(only(op.take(), 31).size(), 2u);
  d.run();

  EXPECT_EQ(one.take(), listing({"Bravo", "Delta", "Echo", "Hotel"}));
  EXPECT_EQ(two.take(), listing({"Bravo", "Charlie", "Delta", "Echo", "Hotel"}));
}

// A deletion walk, a listing and a pick by number share the files cycle by cycle.
TEST(CategoryWalksTogether, DeletionWalkBesideAListingAndAPick) {
  Directory d;
  Person& op = d.user("Op", {"DIRECTORY", "DIROP"});
  Person& one = d.user("One", {"DIRECTORY"});
  Person& two = d.user("Two", {"DIRECTORY"});
  for (const char* name : {"Alpha", "Bravo", "Charlie"}) {
    d.put_category(name, "DIRECTORY", "DIRECTORY", "MOD", "M", 0);
  }
  for (int i = 0; i < 10; ++i) d.put_entry("Bravo", "T" + std::to_string(i), "1", "n");
  d.put_entry("Charlie", "Keep", "1", "n");
  d.put_lines("Charlie", "Keep", "a", "b", "c", "d");
  for (Person* p : {&op, &one, &two}) {
    p->enter();
    p->take();
  }
  op.type("d");
  op.type("Bravo");
  op.type("yes");
  one.type("l");
  two.type("s");
  two.type("2");
  d.run();
  EXPECT_EQ(op.take_numbers(), (std::vector<int>{27, 29, 31, 11}));
  EXPECT_EQ(one.take(), listing({"Alpha", "Charlie"}));
  EXPECT_EQ(two.take(), (std::vector<Shown>{{39, {}}, {40, {"Charlie", "M"}}, {41, {}}}));
  EXPECT_EQ(titles(d, "Bravo"), std::vector<std::string>{});
  EXPECT_EQ(titles(d, "Charlie"), std::vector<std::string>{"Keep"});
  EXPECT_EQ(linekeys(d), std::vector<std::string>{"Charlie_!!_Keep"});
}

}  // namespace
}  // namespace qorzl::test
