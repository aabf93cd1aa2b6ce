// A title typed with "_!!_" in it spells the composite key of an entry of another category
// ("A" + "_!!_" + "B_!!_C" is "A_!!_B" + "_!!_" + "C"): no dialogue of "A" may reach it.
#include "tests/entries/fixture.h"

namespace qorzl::test {
namespace {

class CrossCategoryKey : public EntryTest {
 protected:
  CrossCategoryKey() {
    d.put_category("A", "DIRECTORY", "DIRECTORY", "EDIT", "Al", 1);
    d.put_category("A_!!_B", "DIRECTORY", "DIRECTORY", "OTHER", "Bo", 1);
    d.put_entry("A", "Own", "1", "");
    d.put_entry("A_!!_B", "C", "secret", "theirs");
  }
};

TEST_F(CrossCategoryKey, ViewEditAndDeleteByTitleDoNotReachIt) {
  Person& e = at(editor(), "A");
  struct Case {
    const char* cmd;
    Msgs want;
  };
  const Case cases[] = {
      {"v", {m(87), m(71), m(42)}},
      {"e", {m(70), m(71)}},
      {"d", {m(79), m(81)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    e.type(c.cmd).type("B_!!_C");
    EXPECT_EQ(e.take(), c.want);
    EXPECT_EQ(e.substate(), 40);
  }
  EXPECT_EQ(titles("A_!!_B"), (std::vector<std::string>{"C"}));
}

}  // namespace
}  // namespace qorzl::test
