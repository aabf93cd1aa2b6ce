// Searching the titles of a category and viewing one entry.
#include "tests/entries/fixture.h"

namespace qorzl::test {
namespace {

// Looks entries up by text in two ways: a search walks the category and prints the titles that
// contain the typed text, while a view by title fetches one entry and answers in the same cycle. A
// search runs at substate 85 and needs drain() to reach its closing 49 and the count in 86; a view
// with leading digits becomes a pick by number and needs it too. The added entries give Doctors a
// second match for "baker" and Plumbers one that must stay out.
class Searching : public EntryTest {
 protected:
  Searching() {
    d.put_entry("Doctors", "Bakerloo", "555-4", "line");
    d.put_entry("Plumbers", "Baker Pipes", "555-8", "");
  }
};

TEST_F(Searching, ShowsMatchesOfTheSelectedCategoryOnlyAndCountsThem) {
  Person& r = at(reader(), "Doctors");
  r.type("s").type("bAKer");
  EXPECT_EQ(r.take(), (Msgs{m(84), m(85)}));  // the first entry, Adams, does not match
  EXPECT_EQ(r.substate(), 85);
  r.drain();
  EXPECT_EQ(r.take(), (Msgs{m(47, {"Baker", "555-2", "dentist", " "}),
                            m(47, {"Bakerloo", "555-4", "line", " "}), m(49),
                            m(86, {"2", "bAKer"}), m(41)}));
  EXPECT_EQ(r.substate(), 40);
}

// The starting cycle already tests the first entry, so Adams appears before any drain and must
// still be counted, giving "1" in 86.
TEST_F(Searching, FirstEntryMatchingIsShownAtTheStart) {
  Person& r = at(reader(), "Doctors");
  r.type("s").type("ada");
  EXPECT_EQ(r.take(), (Msgs{m(84), m(85), m(47, {"Adams", "555-1", "gp", " "})}));
  r.drain();
  EXPECT_EQ(r.take(), (Msgs{m(49), m(86, {"1", "ada"}), m(41)}));
}

// Beyond ASCII too: "ÉMILE" finds "Émile" and "Chez émile", not "Emile".
TEST_F(Searching, IgnoresLetterCaseBeyondAscii) {
  // É is C3 89 and é is C3 A9 in UTF-8. Folding ASCII letters alone would still find "Émile",
  // whose É matches byte for byte, but would miss "Chez émile" and count 1 instead of 2.
  d.put_entry("Doctors", "\xC3\x89mile", "555-5", "");
  d.put_entry("Doctors", "Emile", "555-6", "");
  d.put_entry("Doctors", "Chez \xC3\xA9mile", "555-7", "");
  Person& r = at(reader(), "Doctors");
  r.type("s").type("\xC3\x89MILE").drain();
  EXPECT_EQ(r.take(), (Msgs{m(84), m(85), m(47, {"\xC3\x89mile", "555-5", "", " "}),
                            m(47, {"Chez \xC3\xA9mile", "555-7", "", " "}), m(49),
                            m(86, {"2", "\xC3\x89MILE"}), m(41)}));
}

// Both Plumbers titles contain "pipe", so a count of 0 also shows that the walk kept to Doctors.
TEST_F(Searching, NoMatch) {
  Person& r = at(reader(), "Doctors");
  r.type("s").type("pipe").drain();
  EXPECT_EQ(r.take(), (Msgs{m(84), m(85), m(49), m(86, {"0", "pipe"}), m(41)}));
}

// Only a shown entry with lines brings the marker and the legend.
TEST_F(Searching, LegendOnlyForMatchingEntriesWithLines) {
  d.put_lines("Doctors", "Adams", "a", "b", "c", "d");
  Person& r = at(reader(), "Doctors");
  r.type("s").type("bak").drain();
  EXPECT_EQ(r.take_numbers(), (std::vector<int>{84, 85, 47, 47, 49, 86, 41}));
  // Four empty lines still earn the marker: what counts is that the record exists, not that it
  // holds text.
  d.put_lines("Doctors", "Bakerloo", "", "", "", "");
  r.type("s").type("bak").drain();
  EXPECT_EQ(r.take(), (Msgs{m(84), m(85), m(47, {"Baker", "555-2", "dentist", " "}),
                            m(47, {"Bakerloo", "555-4", "line", "*"}), m(49), m(51),
                            m(86, {"2", "bak"}), m(41)}));
}

TEST_F(Searching, CancelCutAndEmptyCategory) {
  Person& r = at(reader(), "Doctors");
  for (const char* line : {"", "x", "X baker"}) {
    SCOPED_TRACE(line);
    r.type("s").type(line);
    Msgs want = {m(84)};
    for (const Shown& s : menu("Doctors", "Bob", false)) want.push_back(s);
    EXPECT_EQ(r.take(), want);
    EXPECT_EQ(r.substate(), 40);
  }
  // The text is 35 characters long and is cut to 30, "baker" and 25 q's. Message 86 echoes the cut
  // text and stands last but one, before the prompt 41.
  const std::string longtext = "baker" + std::string(30, 'q');
  r.type("s").type(longtext).drain();
  EXPECT_EQ(r.take().end()[-2], m(86, {"0", longtext.substr(0, 30)}));
  at(r, "Doc");
  r.type("s").type("baker");
  EXPECT_EQ(r.take(), (Msgs{m(84), m(44), m(41)}));
  EXPECT_EQ(r.queued(), 0);
}

class Viewing : public EntryTest {};

// Unlike a search, a view needs the whole title, so "Ada" answers 71 although it begins "Adams".
TEST_F(Viewing, ByTitleAsTypedWithinTheCategory) {
  d.put_lines("Doctors", "Baker", "l1", "", "l3", "");
  Person& r = at(reader(), "Doctors");
  struct Case {
    const char* line;
    Msgs want;
  };
  const Case cases[] = {
      {"Adams", {m(88, {"Adams", "555-1", "gp"}), m(41)}},
      {"aDaMs", {m(88, {"Adams", "555-1", "gp"}), m(41)}},  // keys ignore letter case
      {"Baker", {m(89, {"Baker", "555-2", "dentist", "l1", "", "l3", ""}), m(41)}},
      {"Lion", {m(71), m(41)}},  // an entry of another category
      {"Ada", {m(71), m(41)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    r.type("v").type(c.line);
    Msgs want = {m(87)};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(r.take(), want);
    EXPECT_EQ(r.substate(), 40);
    EXPECT_EQ(r.queued(), 0);
  }
}

TEST_F(Viewing, DigitsFirstAreANumberAndXOrEmptyCancel) {
  d.put_entry("Doctors", "12 Monkeys", "9", "");
  Person& r = at(reader(), "Doctors");
  // Read as number 12, this runs past the four entries and answers 81, though a title matches
  // exactly. The entry is still reachable as number 4, since it was added last and numbers do not
  // follow the titles' alphabetical order.
  r.type("v").type("12 Monkeys").drain();
  EXPECT_EQ(r.take(), (Msgs{m(87), m(81), m(41)}));
  r.type("v").type("4").drain();
  EXPECT_EQ(r.take(), (Msgs{m(87), m(88, {"12 Monkeys", "9", ""}), m(41)}));
  for (const char* line : {"", "x"}) {
    r.type("v").type(line);
    Msgs want = {m(87)};
    for (const Shown& s : menu("Doctors", "Bob", false)) want.push_back(s);
    EXPECT_EQ(r.take(), want);
  }
}

}  // namespace
}  // namespace qorzl::test
