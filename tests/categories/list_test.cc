// The category listing: visibility, numbering, the header, the end, and the prompt it returns
// to.
#include <string>
#include <vector>

#include "tests/categories/people.h"

namespace qorzl::test {
namespace {

using CategoryListing = People;

TEST_F(CategoryListing, EmptyFileEndsAtOnceWithoutAStatus) {
  usr.type("l");
  EXPECT_EQ(usr.take_numbers(), (std::vector<int>{13, 10}));
  EXPECT_EQ(usr.substate(), 1);
  EXPECT_EQ(usr.queued(), 0);
}

// Which of four categories the user may see ('v') or not ('-'): the header comes once, just
// before the first visible one, and only visible ones are numbered.
TEST(CategoryListingVisibility, NumbersOnlyVisibleCategoriesAfterOneHeader) {
  const std::string names[] = {"Alpha", "Bravo", "Charlie", "Delta"};
  for (const std::string pattern : {"vvvv", "-v-v", "--vv", "v--v", "---v", "v---", "----"}) {
    SCOPED_TRACE(pattern);
    Directory d;
    Person& usr = d.user("Usr", {"DIRECTORY"});
    for (int i = 0; i < 4; ++i) {
      d.put_category(names[i], pattern[i] == 'v' ? "DIRECTORY" : "SECRET", "DIRECTORY", "MODS",
                     "Mod " + names[i], 0);
    }
    usr.enter();
    usr.take();
    usr.type("l");
    // One category per cycle: three more after the first, and one that finds the end.
    EXPECT_EQ(d.run(), 4);

    std::vector<Shown> want;
    int n = 0;
    for (int i = 0; i < 4; ++i) {
      if (pattern[i] != 'v') continue;
      if (n == 0) want.push_back({14, {}});
      ++n;
      want.push_back({15, {std::to_string(n), names[i], "Mod " + names[i]}});
    }
    if (n == 0) {
      want.push_back({13, {}});  // neither header nor end of listing
    } else {
      want.push_back({16, {}});
    }
    want.push_back({10, {}});
    EXPECT_EQ(usr.take(), want);
    EXPECT_EQ(usr.substate(), 1);
  }
}

// "?" at the select, edit and delete prompts lists and comes back to that prompt; with no
// visible category it ends at the top menu instead.
TEST(CategoryListingFromPrompt, ReturnsToTheAskingPrompt) {
  struct Row {
    const char* command;
    int prompt;
  };
  for (const Row row : {Row{"s", 39}, Row{"e", 32}, Row{"d", 27}}) {
    for (const bool visible : {true, false}) {
      SCOPED_TRACE(std::string(row.command) + (visible ? " visible" : " none visible"));
      Directory d;
      Person& op = d.user("Op", {"DIRECTORY", "DIROP"});
      const char* see = visible ? "DIRECTORY" : "SECRET";
      d.put_category("Alpha", see, "DIRECTORY", "MODS", "Ann", 0);
      d.put_category("Bravo", see, "DIRECTORY", "MODS", "Bob", 0);
      op.enter();
      op.take();
      op.type(row.command);
      EXPECT_EQ(op.take_numbers(), (std::vector<int>{row.prompt}));
      op.type("?");
      d.run();
      if (visible) {
        EXPECT_EQ(op.take_numbers(), (std::vector<int>{14, 15, 15, 16, row.prompt}));
        EXPECT_EQ(op.substate(), row.prompt);
        op.type("x");  // the prompt is live again
        EXPECT_EQ(op.take_numbers(), kOpMenu);
      } else {
        EXPECT_EQ(op.take_numbers(), (std::vector<int>{13, 11}));
      }
      EXPECT_EQ(op.substate(), 1);
    }
  }
}

TEST_F(CategoryListing, LinesTypedDuringTheListingAreIgnored) {
  for (const char* name : {"Alpha", "Bravo", "Charlie"}) {
    d.put_category(name, "DIRECTORY", "DIRECTORY", "MODS", "M", 0);
  }
  usr.type("l");
  while (usr.queued() > 0) {
    usr.type("s");
    usr.type("x");
    usr.step();
  }
  EXPECT_EQ(usr.take_numbers(), (std::vector<int>{14, 15, 15, 15, 16, 10}));
  EXPECT_EQ(usr.substate(), 1);
}

}  // namespace
}  // namespace qorzl::test
