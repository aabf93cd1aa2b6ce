// Listing a category's entries and picking one by its running number.
#include "tests/entries/fixture.h"

namespace qorzl::test {
namespace {

// Walks a category's entries cycle by cycle, either printing them or counting silently to a typed
// number. Typing the line does the first cycle at once, step() runs one more and drain() the rest,
// while take() hands over what was printed since the last take(). Substate 45 means a plain
// listing is under way, 9002 a pick, and 40 the category menu again, where a reader's answer ends
// with 41 and a moderator's with 42.
class Listing : public EntryTest {};

// Three entries take three steps after the typed line: two print Baker and Carter, and the third
// finds nothing more and closes with 49 and 41. One cycle stays queued while the walk lasts.
TEST_F(Listing, PlainListingShowsOneEntryPerCycleAndEndsAtTheMenu) {
  Person& r = at(reader(), "Doctors");
  r.type("l");
  EXPECT_EQ(r.take(), (Msgs{m(45), m(47, {"Adams", "555-1", "gp", " "})}));
  EXPECT_EQ(r.substate(), 45);
  EXPECT_EQ(r.queued(), 1);
  r.step();
  EXPECT_EQ(r.take(), (Msgs{m(47, {"Baker", "555-2", "dentist", " "})}));
  r.step();
  EXPECT_EQ(r.take(), (Msgs{m(47, {"Carter", "555-3", "", " "})}));
  r.step();
  EXPECT_EQ(r.take(), (Msgs{m(49), m(41)}));
  EXPECT_EQ(r.substate(), 40);
  EXPECT_EQ(r.queued(), 0);
}

TEST_F(Listing, CategoryWithOneEntry) {
  Person& r = at(reader(), "Plumbers");
  r.type("l").drain();
  EXPECT_EQ(r.take(), (Msgs{m(45), m(47, {"Pipe One", "555-9", "24h", " "}), m(49), m(41)}));
}

// The last entries of the file: the walk ends at the end of the file.
TEST_F(Listing, LastCategoryInKeyOrderEndsAtTheEndOfTheFile) {
  Person& r = at(reader(), "Zoo");
  r.type("l").drain();
  EXPECT_EQ(r.take(), (Msgs{m(45), m(47, {"Lion", "1", "big", " "}),
                            m(47, {"Tiger", "2", "bigger", " "}), m(49), m(41)}));
}

// "Doc" has no entry, and the first entry at or after its name is one of "Doctors"; "Zzz"
// has no entry and nothing follows it in the entry file.
TEST_F(Listing, EmptyCategoriesAnswerNoEntries) {
  // An editor is used because d and e are refused with 12 without the modify key. The answers come
  // without a drain, as there is no walk to queue, and d and e stop at 69 before printing a
  // prompt.
  for (const char* cat : {"Doc", "Zzz"}) {
    SCOPED_TRACE(cat);
    Person& e = at(editor(std::string("Ed") + cat), cat);
    const std::vector<std::pair<std::vector<const char*>, Msgs>> cases = {
        {{"l"}, {m(44), m(42)}},
        {{"s", "a"}, {m(84), m(44), m(42)}},
        {{"v", "1"}, {m(87), m(44), m(42)}},
        {{"v", "?"}, {m(87), m(44), m(42)}},
        {{"d"}, {m(69), m(42)}},
        {{"e"}, {m(69), m(42)}},
    };
    for (const auto& [lines, want] : cases) {
      SCOPED_TRACE(lines.back());
      for (const char* line : lines) e.type(line);
      EXPECT_EQ(e.queued(), 0);
      EXPECT_EQ(e.take(), want);
      EXPECT_EQ(e.substate(), 40);
    }
  }
}

// Doctorz sorts straight after Doctors, so Zed is the next entry the walk meets. Comparing just
// the shared "Doctor" would let a fourth 47 through.
TEST_F(Listing, AdjacentCategoriesListingStopsAtItsOwnEnd) {
  d.put_category("Doctorz", "DIRECTORY", "DIRECTORY", "EDIT", "Fay", 0);
  d.put_entry("Doctorz", "Zed", "9", "");
  Person& r = at(reader(), "Doctors");
  r.type("l").drain();
  std::vector<int> got = r.take_numbers();
  EXPECT_EQ(got, (std::vector<int>{45, 47, 47, 47, 49, 41}));
  // One past the count of the first category picks nothing of the second.
  r.type("v").type("4").drain();
  EXPECT_EQ(r.take(), (Msgs{m(87), m(81), m(41)}));
}

TEST_F(Listing, MarkerAndLegendOnlyWhenAShownEntryHasLines) {
  d.put_lines("Doctors", "Baker", "one", "", "", "");
  Person& r = at(reader(), "Doctors");
  r.type("l").drain();
  EXPECT_EQ(r.take(), (Msgs{m(45), m(47, {"Adams", "555-1", "gp", " "}),
                            m(47, {"Baker", "555-2", "dentist", "*"}),
                            m(47, {"Carter", "555-3", "", " "}), m(49), m(51), m(41)}));
  // Lines of an entry in another category do not bring the legend.
  r.type("x").type("s").type("Zoo").take();
  // The same person lists again, so a legend flag left over from the Doctors walk would show here
  // as a stray 51.
  r.type("l").drain();
  EXPECT_EQ(r.take_numbers(), (std::vector<int>{45, 47, 47, 49, 41}));
}

// A numbered listing returns to the prompt it was asked from.
TEST_F(Listing, NumberedListingsReturnToTheirPrompt) {
  d.put_lines("Doctors", "Carter", "x", "", "", "");
  struct Case {
    const char* cmd;
    int prompt;
  };
  // The prompt's message number is also its substate, so one field checks both. It is expected
  // twice, once for the command and once after the listing, whose 48 rows carry marker, number,
  // title and note but no phone.
  for (const Case& c : {Case{"v", 87}, Case{"e", 70}, Case{"d", 79}}) {
    SCOPED_TRACE(c.cmd);
    Person& e = at(editor(std::string("Ed") + c.cmd), "Doctors");
    e.type(c.cmd).type("?").drain();
    EXPECT_EQ(e.take(), (Msgs{m(c.prompt), m(46), m(48, {" ", "1", "Adams", "gp"}),
                              m(48, {" ", "2", "Baker", "dentist"}),
                              m(48, {"*", "3", "Carter", ""}), m(50), m(51), m(c.prompt)}));
    EXPECT_EQ(e.substate(), c.prompt);
  }
}

// Both lines must be dropped, not held back: a held x would leave the category as soon as the menu
// returned.
TEST_F(Listing, LineTypedDuringAListingIsIgnored) {
  Person& r = at(reader(), "Doctors");
  r.type("l").take();
  r.type("x").type("s");
  EXPECT_EQ(r.take(), Msgs{});
  EXPECT_EQ(r.substate(), 45);
  r.drain();
  EXPECT_EQ(r.take_numbers(), (std::vector<int>{47, 47, 49, 41}));
}

class Picking : public EntryTest {};

TEST_F(Picking, NumberOneIsReachedAtTheStartAndActedOnNextCycle) {
  Person& r = at(reader(), "Doctors");
  r.type("v").type("1");
  EXPECT_EQ(r.take(), (Msgs{m(87)}));
  EXPECT_EQ(r.substate(), 9002);
  EXPECT_EQ(r.queued(), 1);
  r.step();
  EXPECT_EQ(r.take(), (Msgs{m(88, {"Adams", "555-1", "gp"}), m(41)}));
  EXPECT_EQ(r.substate(), 40);
  EXPECT_EQ(r.queued(), 0);
}

// Typing 3 puts the walk on entry 1, two steps move it to 2 and 3, and a third step shows the
// entry. Picking number n thus takes n steps.
TEST_F(Picking, PickCountsSilentlyOneEntryPerCycle) {
  Person& r = at(reader(), "Doctors");
  r.type("v").type("3").take();
  for (int i = 0; i < 2; ++i) {
    r.step();
    EXPECT_EQ(r.take(), Msgs{});
    EXPECT_EQ(r.substate(), 9002);
  }
  r.step();
  EXPECT_EQ(r.take(), (Msgs{m(88, {"Carter", "555-3", ""}), m(41)}));
}

// The number is read from the leading digits, so zeros before it and words after it change
// nothing; 0 and 4 fall outside 1 to 3 and answer 81.
TEST_F(Picking, NumbersThatPickNothingOrWrap) {
  struct Case {
    const char* line;
    Msgs want;
  };
  const Case cases[] = {
      {"0", {m(81), m(41)}},
      {"4", {m(81), m(41)}},
      {"2 and more words", {m(88, {"Baker", "555-2", "dentist"}), m(41)}},
      {"65537", {m(88, {"Adams", "555-1", "gp"}), m(41)}},  // low 16 bits: 1
      {"000003", {m(88, {"Carter", "555-3", ""}), m(41)}},
  };
  Person& r = at(reader(), "Doctors");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    r.type("v").type(c.line).drain();
    Msgs want = {m(87)};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(r.take(), want);
    EXPECT_EQ(r.substate(), 40);
  }
}

// An entry with lines is shown by 89 instead of 88. The four lines keep fixed places after the
// three fields, so "third" stays the sixth value although the line before it is empty.
TEST_F(Picking, ViewByNumberShowsAllFourLinesEmptyOnesIncluded) {
  d.put_lines("Doctors", "Baker", "first", "", "third", "");
  Person& r = at(reader(), "Doctors");
  r.type("v").type("2").drain();
  EXPECT_EQ(r.take(), (Msgs{m(87), m(89, {"Baker", "555-2", "dentist", "first", "", "third", ""}),
                            m(41)}));
}

}  // namespace
}  // namespace qorzl::test
