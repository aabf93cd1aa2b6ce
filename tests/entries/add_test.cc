// Adding an entry, and the dialogue that gives it additional lines.
#include "tests/entries/fixture.h"

namespace qorzl::test {
namespace {

class Adding : public EntryTest {};

TEST_F(Adding, StoresTheNormalisedEntryUnderItsCompositeKey) {
  Person& e = at(editor(), "Plumbers");
  // The title is typed in lower case with repeated blanks: blanks shrink to one and words get
  // capitals before message 55 shows the entry for confirmation.
  e.type("a").type("joe   the  plumber").type("0171 22").type("evenings only");
  EXPECT_EQ(e.take(), (Msgs{m(52), m(53), m(54), m(55, {"Joe The Plumber", "0171 22",
                                                         "Evenings Only"})}));
  EXPECT_EQ(e.substate(), 55);
  EXPECT_EQ(titles("Plumbers"), (std::vector<std::string>{"Pipe One"}));  // not before yes
  e.type("Y");
  EXPECT_EQ(e.take(), (Msgs{m(56), m(42)}));  // allowad 0: no offer of lines
  EXPECT_EQ(e.substate(), 40);
  const recnfo r = entry("Plumbers", "Joe The Plumber");
  EXPECT_EQ(text(r.dupkey), "Plumbers_!!_Joe The Plumber");
  EXPECT_EQ(text(r.phone), "0171 22");
  EXPECT_EQ(text(r.notemsg), "Evenings Only");
  // The user's own area holds the new key after the save, not just the stored record.
  EXPECT_EQ(text(e.area().dupkey), "Plumbers_!!_Joe The Plumber");
}

// Each case starts a new entry, and its last line must cancel it. Title and phone cancel on an
// empty line or one beginning with x, so "X marks the spot" is not taken as a title. The note
// cancels on x but accepts an empty line, so the last two cases get past it and cancel at the
// confirmation.
TEST_F(Adding, CancelRulesDifferPerStep) {
  struct Case {
    std::vector<const char*> lines;  // after "a"
    bool cancels;
  };
  const Case cases[] = {
      {{""}, true},
      {{"x"}, true},
      {{"X marks the spot"}, true},
      {{"T", ""}, true},
      {{"T", "x 123"}, true},
      {{"T", "1", "x"}, true},
      {{"T", "1", "", ""}, true},
      {{"T", "1", "", "x"}, true},
  };
  Person& e = at(editor(), "Plumbers");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.size());
    e.type("a");
    for (const char* line : c.lines) e.type(line);
    Msgs got = e.take();
    ASSERT_GE(got.size(), 3u);
    // The number of prompts before the cancel differs by case, so only the closing menu is
    // compared. The size check above keeps the iterator arithmetic in range.
    EXPECT_EQ(Msgs(got.end() - 3, got.end()), menu("Plumbers", "Cy", true));
    EXPECT_EQ(e.substate(), 40);
  }
  EXPECT_EQ(titles("Plumbers"), (std::vector<std::string>{"Pipe One"}));
}

TEST_F(Adding, EmptyNoteIsANote) {
  Person& e = at(editor(), "Plumbers");
  // The last line is the note. An empty line would cancel at the title or phone, but here it leads
  // on to the confirmation.
  e.type("a").type("Tap").type("12").type("");
  EXPECT_EQ(e.take().back(), m(55, {"Tap", "12", ""}));
  e.type("yes");
  EXPECT_EQ(titles("Plumbers"), (std::vector<std::string>{"Pipe One", "Tap"}));
}

TEST_F(Adding, AnswerOtherThanYesIsNotSaved) {
  Person& e = at(editor(), "Plumbers");
  // The "n" is the text of the note, not an answer. Taking the messages here leaves only the reply
  // to "no" for the check below.
  e.type("a").type("Tap").type("12").type("n").take();
  e.type("no");
  // A refusal gives 66 and the short prompt, whereas an empty line or x at this same step brings
  // back the whole menu.
  EXPECT_EQ(e.take(), (Msgs{m(66), m(42)}));
  EXPECT_EQ(titles("Plumbers"), (std::vector<std::string>{"Pipe One"}));
}

TEST_F(Adding, LongFieldsAreCutBeforeNormalising) {
  Person& e = at(editor(), "Plumbers");
  // 31 letters: the cut leaves 30 with a trailing space, which makhdl trims.
  e.type("a").type(std::string(29, 'a') + " bbbbb").type("012345678901234567890");
  e.type("n");
  // The typed title has 29 letters, a space and 5 more letters, 35 in all. Its first 30 characters
  // end in the space, and trimming leaves 29. Normalising before the cut would keep that trailing
  // space in the title. The phone is cut from 21 digits to 14.
  EXPECT_EQ(e.take().back(), m(55, {"A" + std::string(28, 'a'), "01234567890123", "N"}));
}

TEST_F(Adding, SameTitleTwiceInOneCategoryIsRefusedButNotInAnother) {
  Person& e = at(editor(), "Plumbers");
  // "pipe one" matches the stored "Pipe One" only once normalised, and the refusal comes after
  // "yes", not when the title is typed.
  e.type("a").type("pipe one").type("1").type("n").take();
  e.type("yes");
  EXPECT_EQ(e.take(), (Msgs{m(68), m(42)}));
  EXPECT_EQ(titles("Plumbers"), (std::vector<std::string>{"Pipe One"}));
  // The same user moves to another category, where the title gives a different composite key,
  // "Doc_!!_Pipe One", and so is free.
  at(e, "Doc");
  e.type("a").type("pipe one").type("2").type("n").type("yes");
  EXPECT_EQ(e.take().back(), m(42));
  EXPECT_EQ(titles("Doc"), (std::vector<std::string>{"Pipe One"}));
  EXPECT_EQ(titles("Plumbers"), (std::vector<std::string>{"Pipe One"}));
}

TEST_F(Adding, TitleStoredByAnotherUserMeanwhileIsRefused) {
  Person& a = at(editor("A"), "Plumbers");
  Person& b = at(editor("B"), "Plumbers");
  // A stops at the confirmation while the title is still free. B then stores it, so A's "yes" must
  // find the duplicate at the moment of saving.
  a.type("a").type("Tap").type("1").type("first");
  b.type("a").type("Tap").type("2").type("second").type("yes");
  a.take();
  a.type("yes");
  EXPECT_EQ(a.take(), (Msgs{m(68), m(42)}));
  // B's note is still there, so A's refused save did not overwrite the record.
  EXPECT_EQ(text(entry("Plumbers", "Tap").notemsg), "Second");
  EXPECT_EQ(titles("Plumbers"), (std::vector<std::string>{"Pipe One", "Tap"}));
}

TEST_F(Adding, LongestCompositeKeyIsStoredWholeAndWorksEverywhere) {
  const std::string cat(30, 'C');
  const std::string title = "T" + std::string(29, 't');
  d.put_category(cat, "DIRECTORY", "DIRECTORY", "EDIT", "Max", 1);
  Person& e = at(editor(), cat);
  // The "yes" saves the entry, and the "no" after it declines the offer of lines.
  e.type("a").type(title).type("1").type("n").type("yes").type("no");
  const std::string key = cat + "_!!_" + title;
  // 30 characters of category, 4 of separator and 30 of title make 64. The checks below rely on
  // this length.
  ASSERT_EQ(key.size(), 64u);
  ASSERT_EQ(titles(cat), (std::vector<std::string>{title}));
  EXPECT_EQ(text(entry(cat, title).dupkey), key);
  e.take();
  // Lines through the edit menu, then view, edit and delete by title.
  e.type("e").type(title).type("3").type("yes").type("l1").type("").type("").type("")
      .type("yes");
  EXPECT_EQ(e.take().back(), m(42));
  ASSERT_EQ(lines_of(key).size(), 1u);
  e.type("v").type(title);
  EXPECT_EQ(e.take(), (Msgs{m(87), m(89, {title, "1", "N", "l1", "", "", ""}), m(42)}));
  // A typed name longer than 30 characters chooses by its first 30.
  e.type("e").type(title + "EXTRA").type("2").type("new note").type("s").take();
  // An edited note keeps its case, while the note typed when adding became "N".
  EXPECT_EQ(text(entry(cat, title).notemsg), "new note");
  e.type("d").type(title).type("yes");
  EXPECT_EQ(e.take(), (Msgs{m(79), m(80, {title}), m(83), m(42)}));
  EXPECT_TRUE(titles(cat).empty());
  EXPECT_TRUE(lines_of(key).empty());
}

class AddingLines : public EntryTest {
 protected:
  // The editor at the offer of lines for a new entry "New" of "Doctors" (allowad 1).
  Person& offered(Person& e) {
    at(e, "Doctors");
    e.type("a").type("New").type("7").type("n").type("yes");
    // Message 56 reports the save and 57 makes the offer, so the entry is already stored whatever
    // happens to its lines. Taking the messages here lets a test see only what follows the offer.
    EXPECT_EQ(e.take(), (Msgs{m(52), m(53), m(54), m(55, {"New", "7", "N"}), m(56), m(57)}));
    EXPECT_EQ(e.substate(), 56);
    return e;
  }
};

TEST_F(AddingLines, FourLinesStoredAsTypedCutTo38) {
  Person& e = offered(editor());
  const std::string fifty = "mIxEd " + std::string(44, 'z');
  // The "y" accepts the offer. Lines after the first may be empty, and "marks x" is ordinary text
  // because the x does not begin it.
  e.type("y").type(fifty).type("").type("marks x").type("");
  EXPECT_EQ(e.take(), (Msgs{m(58), m(59), m(60), m(61), m(62), m(63)}));
  EXPECT_EQ(e.substate(), 63);
  EXPECT_TRUE(lines_of("Doctors_!!_New").empty());
  e.type("yes");
  EXPECT_EQ(e.take(), (Msgs{m(64), m(42)}));
  auto got = lines_of("Doctors_!!_New");
  ASSERT_EQ(got.size(), 1u);
  // Of the 50 characters typed, 38 remain: "mIxEd " and 32 of the z's, with the case untouched.
  EXPECT_EQ(text(got[0].infol1), fifty.substr(0, 38));
  EXPECT_EQ(text(got[0].infol2), "");
  EXPECT_EQ(text(got[0].infol3), "marks x");
  EXPECT_EQ(text(got[0].infol4), "");
}

// The first line cancels when empty, but lines two to four accept that, and x cancels at each of
// the four. At the final question an empty line or x brings the full menu, while "nope" gives 65
// and the short prompt.
TEST_F(AddingLines, CancelRulesDifferPerStep) {
  struct Case {
    std::vector<const char*> lines;  // at the offer
    Msgs tail;
  };
  const Msgs full = menu("Doctors", "Bob", true);
  const Case cases[] = {
      {{""}, full},
      {{"x"}, full},
      {{"no"}, full},
      {{"yes", ""}, full},
      {{"yes", "X"}, full},
      {{"yes", "1", "x"}, full},
      {{"yes", "1", "", "x"}, full},
      {{"yes", "1", "", "", "x"}, full},
      {{"yes", "1", "", "", "", ""}, full},
      {{"yes", "1", "", "", "", "x"}, full},
      {{"yes", "1", "", "", "", "nope"}, {m(65), m(42)}},
  };
  Person& e = editor();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n++);
    offered(e);
    for (const char* line : c.lines) e.type(line);
    Msgs got = e.take();
    ASSERT_GE(got.size(), c.tail.size());
    EXPECT_EQ(Msgs(got.end() - static_cast<long>(c.tail.size()), got.end()), c.tail);
    EXPECT_EQ(e.substate(), 40);
    EXPECT_TRUE(d.lines().empty());
    // The entry outlives a cancelled offer, so it is deleted before the next pass. Otherwise
    // adding "New" again would be refused as a duplicate and never reach the offer.
    e.type("d").type("New").type("yes").take();
  }
}

TEST_F(AddingLines, EntryDeletedWhileLinesAreTypedGetsNoOrphanLines) {
  Person& e = offered(editor());
  Person& other = at(editor("Other"), "Doctors");
  // All four lines are typed and only the last "yes" is outstanding when the other user deletes
  // the entry. The save must therefore check that the entry still exists.
  e.type("yes").type("one").type("two").type("three").type("four").take();
  other.type("d").type("New").type("yes");
  EXPECT_EQ(other.take().back(), m(42));
  e.type("yes");
  EXPECT_EQ(e.take(), (Msgs{m(78), m(42)}));
  EXPECT_EQ(e.substate(), 40);
  EXPECT_TRUE(d.lines().empty());
}

}  // namespace
}  // namespace qorzl::test
