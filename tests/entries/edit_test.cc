// Editing an entry: choosing it, the edit menu, phone and note, and its additional lines.
#include "tests/entries/fixture.h"

namespace qorzl::test {
namespace {

class Editing : public EntryTest {};

TEST_F(Editing, ChooseByNameNumberOrList) {
  Person& e = at(editor(), "Plumbers");
  e.type("e").type("pipe ONE");
  EXPECT_EQ(e.take(), (Msgs{m(70), m(72, {"Pipe One", "555-9", "24h"})}));
  EXPECT_EQ(e.substate(), 72);
  EXPECT_EQ(text(e.area().recnam), "Plumbers");
  EXPECT_EQ(text(e.area().dupkey), "Plumbers_!!_Pipe One");
  // The x leaves the edit menu, so that the next "e" is read as a command of the category menu.
  e.type("x").take();
  e.type("e").type("nothing like it");
  EXPECT_EQ(e.take(), (Msgs{m(70), m(71)}));  // no prompt after it
  EXPECT_EQ(e.substate(), 40);
  e.type("e").type("65537").drain();  // low 16 bits: 1
  EXPECT_EQ(e.take(), (Msgs{m(70), m(72, {"Pipe One", "555-9", "24h"})}));
  EXPECT_EQ(e.substate(), 72);
  e.type("x").take();
  e.type("e").type("2").drain();
  // Plumbers has one entry, so number 2 finds nothing. This gives 81 and a prompt, whereas an
  // unknown name gives 71 with no prompt.
  EXPECT_EQ(e.take(), (Msgs{m(70), m(81), m(42)}));
  // An empty line or x at the choice is not looked up as a title: it returns straight to the full
  // menu.
  for (const char* line : {"", "x"}) {
    e.type("e").type(line);
    Msgs want = {m(70)};
    for (const Shown& s : menu("Plumbers", "Cy", true)) want.push_back(s);
    EXPECT_EQ(e.take(), want);
  }
}

// The edit menu offers the lines where the category allows them or the user is a sysop, and
// "3" works only there.
TEST_F(Editing, LinesChoiceByCategoryAndSysop) {
  struct Case {
    const char* cat;
    bool sysop;
    // The edit menu expected: 72 without the choice of lines, 73 with it.
    int menu;
  };
  const Case cases[] = {
      {"Plumbers", false, 72}, {"Plumbers", true, 73}, {"Zoo", false, 73}, {"Zoo", true, 73}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n++);
    // The counter has already been raised, so the users are Ed1, Root2, Ed3 and Root4, a new one
    // for each case.
    Person& p = c.sysop ? d.user("Root" + std::to_string(n), {"SYSOP"})
                        : editor("Ed" + std::to_string(n));
    at(p, c.cat);
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    const std::string title = c.cat == std::string("Zoo") ? "Lion" : "Pipe One";
    p.type("e").type(title);
    EXPECT_EQ(p.take().back().msgno, c.menu);
    p.type("3");
    // Under menu 72 a "3" just shows the menu again. Under 73 it leads to the offer of lines,
    // because neither entry has stored lines yet.
    if (c.menu == 72) {
      EXPECT_EQ(p.take().back().msgno, 72);
      EXPECT_EQ(p.substate(), 72);
    } else {
      EXPECT_EQ(p.take(), (Msgs{m(77)}));
      EXPECT_EQ(p.substate(), 56);
    }
    p.type("x").take();
  }
}

// The steps build on one another, and each row gives the whole phone and note expected after it.
// An empty line keeps the phone but clears the note, and a line beginning with x keeps either one.
// The phone is cut from 20 digits to 14, and the note keeps its case and its blanks as typed.
TEST_F(Editing, PhoneAndNoteRulesAndSave) {
  Person& e = at(editor(), "Zoo");
  e.type("e").type("Lion").take();
  struct Step {
    const char* cmd;
    const char* line;
    const char* phone;
    const char* note;
  };
  const Step steps[] = {
      {"1", "", "1", "big"},
      {"1", "x", "1", "big"},
      {"1", "x 555", "1", "big"},
      {"1", "01234567890123456789", "01234567890123", "big"},
      {"2", "x", "01234567890123", "big"},
      {"2", "", "01234567890123", ""},
      {"2", "lower   case kept", "01234567890123", "lower   case kept"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.cmd) + " " + s.line);
    e.type(s.cmd).type(s.line);
    // After a change the menu is 72 even where 73 would be shown.
    EXPECT_EQ(e.take(), (Msgs{m(std::string(s.cmd) == "1" ? 74 : 75),
                              m(72, {"Lion", s.phone, s.note})}));
    EXPECT_EQ(e.substate(), 72);
  }
  EXPECT_EQ(text(entry("Zoo", "Lion").phone), "1");  // nothing written before "s"
  // An unknown command or an empty line redraws the menu with the unsaved values, this time as 73,
  // because Zoo allows lines.
  e.type("?");
  EXPECT_EQ(e.take(), (Msgs{m(73, {"Lion", "01234567890123", "lower   case kept"})}));
  e.type("");
  EXPECT_EQ(e.take(), (Msgs{m(73, {"Lion", "01234567890123", "lower   case kept"})}));
  e.type("s");
  EXPECT_EQ(e.take(), menu("Zoo", "Dee", true));
  const recnfo r = entry("Zoo", "Lion");
  EXPECT_EQ(text(r.phone), "01234567890123");
  EXPECT_EQ(text(r.notemsg), "lower   case kept");
  // Saving changes the phone and note but leaves the entry under the same key.
  EXPECT_EQ(text(r.dupkey), "Zoo_!!_Lion");
}

TEST_F(Editing, XLeavesWithoutWriting) {
  Person& e = at(editor(), "Zoo");
  // The new phone exists only in the user's working copy until "s", so x discards it.
  e.type("e").type("Lion").type("1").type("999").type("x");
  EXPECT_EQ(text(entry("Zoo", "Lion").phone), "1");
  EXPECT_EQ(e.substate(), 40);
}

TEST_F(Editing, SaveAfterAnotherUserDeletedTheEntry) {
  Person& e = at(editor("A"), "Zoo");
  Person& o = at(editor("B"), "Zoo");
  e.type("e").type("Lion").type("1").type("999").take();
  o.type("d").type("Lion").type("yes").take();
  // Taken after the other user's delete, so the later size check shows that saving did not put the
  // entry back.
  const auto before = d.entries();
  e.type("s");
  Msgs want = {m(78), m(42)};
  for (const Shown& s : menu("Zoo", "Dee", true)) want.push_back(s);
  EXPECT_EQ(e.take(), want);
  EXPECT_EQ(e.substate(), 40);
  EXPECT_EQ(d.entries().size(), before.size());
  EXPECT_TRUE(titles("Zoo") == (std::vector<std::string>{"Tiger"}));
}

class EditingLines : public EntryTest {
 protected:
  // Lion has lines before each test starts, so "3" opens their menu, 76, instead of the offer to
  // add some. The second line is blank to show that gaps keep their place.
  EditingLines() { d.put_lines("Zoo", "Lion", "mane", "", "roars", "x"); }
  // Leaves the user at the menu of lines with earlier messages taken. Message 76 carries the
  // category name first and then the four lines.
  Person& in_submenu(Person& e) {
    at(e, "Zoo");
    e.type("e").type("Lion").type("3");
    EXPECT_EQ(e.take(), (Msgs{m(70), m(73, {"Lion", "1", "big"}),
                              m(76, {"Zoo", "mane", "", "roars", "x"})}));
    EXPECT_EQ(e.substate(), 76);
    return e;
  }
};

TEST_F(EditingLines, RetypeTakesEveryLineAsTextAndSaveWritesThem) {
  Person& e = in_submenu(editor());
  // Here an x or an empty first line is text, whereas either one cancels when lines are added
  // through the offer. The last line is cut from 45 characters to 38.
  e.type("r").type("x").type("").type("X again").type(std::string(45, 'w'));
  const std::string w38(38, 'w');
  EXPECT_EQ(e.take(), (Msgs{m(58), m(59), m(60), m(61), m(62),
                            m(76, {"Zoo", "x", "", "X again", w38})}));
  EXPECT_EQ(e.substate(), 76);
  EXPECT_EQ(text(lines_of("Zoo_!!_Lion").at(0).infol1), "mane");  // not before "s"
  for (const char* line : {"", "?", "what"}) {
    e.type(line);
    // The redrawn menu shows the retyped lines from the working copy, although the stored record
    // still has the old ones.
    EXPECT_EQ(e.take(), (Msgs{m(76, {"Zoo", "x", "", "X again", w38})}));
  }
  e.type("S");
  EXPECT_EQ(e.take(), menu("Zoo", "Dee", true));
  auto got = lines_of("Zoo_!!_Lion");
  // The save replaces the old record; a second one under the same key would make this two.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0].infol1), "x");
  EXPECT_EQ(text(got[0].infol2), "");
  EXPECT_EQ(text(got[0].infol3), "X again");
  EXPECT_EQ(text(got[0].infol4), w38);
}

TEST_F(EditingLines, NewPhoneThenLinesThenSaveWritesOnlyTheLines) {
  Person& e = at(editor(), "Zoo");
  // After the phone changes the menu is shown as 72, yet "3" still works because Zoo allows lines.
  // The "s" that follows is given at the menu of lines, so the new phone is never written.
  e.type("e").type("Lion").type("1").type("777").type("3").type("r");
  e.type("a").type("b").type("c").type("d").type("s");
  auto got = lines_of("Zoo_!!_Lion");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0].infol1), "a");
  EXPECT_EQ(text(got[0].infol4), "d");
  EXPECT_EQ(text(entry("Zoo", "Lion").phone), "1");
  EXPECT_EQ(e.substate(), 40);
}

TEST_F(EditingLines, DeleteNeedsYes) {
  Person& e = in_submenu(editor());
  // None of these answers confirms, not even "x yes", and each one returns to the menu with the
  // lines intact. The shortened "ye" further down does confirm.
  for (const char* line : {"", "x", "no", "x yes"}) {
    SCOPED_TRACE(line);
    e.type("D").type(line);
    EXPECT_EQ(e.take(), (Msgs{m(67), m(76, {"Zoo", "mane", "", "roars", "x"})}));
    EXPECT_EQ(e.substate(), 76);
    EXPECT_EQ(lines_of("Zoo_!!_Lion").size(), 1u);
  }
  e.type("d").type("ye");
  EXPECT_EQ(e.take(), (Msgs{m(67), m(40, {"Zoo", "Dee"}), m(43), m(42)}));
  EXPECT_TRUE(lines_of("Zoo_!!_Lion").empty());
  // Without lines, "3" offers to add them.
  e.type("e").type("Lion").type("3");
  EXPECT_EQ(e.take().back(), m(77));
  EXPECT_EQ(e.substate(), 56);
}

TEST_F(EditingLines, XLeavesTheLinesAsTheyWere) {
  Person& e = in_submenu(editor());
  // The x is typed after the fourth line, at the menu of lines, where it drops the retyped text.
  e.type("r").type("1").type("2").type("3").type("4").type("x");
  EXPECT_EQ(text(lines_of("Zoo_!!_Lion").at(0).infol1), "mane");
  EXPECT_EQ(e.substate(), 40);
}

TEST_F(EditingLines, SaveAfterAnotherUserDeletedTheEntryLeavesNoOrphanLines) {
  Person& e = in_submenu(editor("A"));
  Person& o = at(editor("B"), "Zoo");
  // The retyped lines wait in A's working copy while B deletes the entry and its stored lines.
  // Saving must then give 78 and write nothing, or the lines would belong to no entry.
  e.type("r").type("1").type("2").type("3").type("4").take();
  o.type("d").type("Lion").type("yes");
  EXPECT_EQ(o.take(), (Msgs{m(79), m(80, {"Lion"}), m(83), m(42)}));
  EXPECT_TRUE(lines_of("Zoo_!!_Lion").empty());
  e.type("s");
  Msgs want = {m(78), m(42)};
  for (const Shown& s : menu("Zoo", "Dee", true)) want.push_back(s);
  EXPECT_EQ(e.take(), want);
  EXPECT_TRUE(lines_of("Zoo_!!_Lion").empty());
}

// Lines added through the offer replace whatever another user stored meanwhile: one record.
TEST_F(EditingLines, AddingLinesReplacesTheRecordStoredMeanwhile) {
  Person& a = at(editor("A"), "Zoo");
  a.type("e").type("Tiger").type("3");
  // A gets the offer while Tiger has no lines. B's lines are stored before A answers, so A's save
  // meets a record that was not there when the offer was made.
  EXPECT_EQ(a.take().back(), m(77));
  Person& b = at(editor("B"), "Zoo");
  b.type("e").type("Tiger").type("3").type("yes").type("b1").type("").type("").type("")
      .type("yes");
  ASSERT_EQ(lines_of("Zoo_!!_Tiger").size(), 1u);
  a.type("yes").type("a1").type("a2").type("").type("").type("yes");
  // The last message is the prompt, and the one before it, 64, reports that the lines were saved.
  EXPECT_EQ(a.take().end()[-2], m(64));
  auto got = lines_of("Zoo_!!_Tiger");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0].infol1), "a1");
  EXPECT_EQ(text(got[0].infol2), "a2");
}

}  // namespace
}  // namespace qorzl::test
