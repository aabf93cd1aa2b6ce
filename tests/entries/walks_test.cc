// Entry walks while another user deletes the entry a walk stands on, between two cycles.
#include "tests/entries/fixture.h"

namespace qorzl::test {
namespace {

class WalkPositionDeleted : public EntryTest {
 protected:
  // The walker stands on Adams, the first of "Doctors"; "Plumbers" follows in the file.
  Person& deleter() { return at(editor("Deleter"), "Doctors"); }
  void remove(Person& who, const char* title) {
    who.type("d").type(title).type("yes");
    EXPECT_EQ(who.take().end()[-2], m(83));
  }
};

TEST_F(WalkPositionDeleted, ListingEndsWithItsClosingMessages) {
  Person& r = at(reader(), "Doctors");
  Person& x = deleter();
  r.type("l").take();
  remove(x, "Adams");
  r.drain();
  EXPECT_EQ(r.take(), (Msgs{m(49), m(41)}));
  EXPECT_EQ(r.substate(), 40);
  // The same in the middle, with a numbered listing.
  r.type("v").type("?").take();  // on Baker, the first entry now
  remove(x, "Baker");
  r.drain();
  EXPECT_EQ(r.take(), (Msgs{m(50), m(87)}));
  EXPECT_EQ(r.substate(), 87);
}

TEST_F(WalkPositionDeleted, SearchEndsWithItsClosingMessages) {
  Person& r = at(reader(), "Doctors");
  Person& x = deleter();
  r.type("s").type("a").take();
  remove(x, "Adams");
  r.drain();
  EXPECT_EQ(r.take(), (Msgs{m(49), m(86, {"1", "a"}), m(41)}));
}

TEST_F(WalkPositionDeleted, PickWhileCountingAnswersNoSuchEntry) {
  Person& r = at(reader(), "Doctors");
  Person& x = deleter();
  r.type("v").type("2").take();
  remove(x, "Adams");
  r.drain();
  EXPECT_EQ(r.take(), (Msgs{m(81), m(41)}));
}

// The entry was reached; it must not be shown, edited or offered for deletion once gone, nor
// may another category's entry take its place.
TEST_F(WalkPositionDeleted, PickOfAReachedEntryThatIsGone) {
  for (const char* cmd : {"v", "e", "d"}) {
    SCOPED_TRACE(cmd);
    Person& w = at(editor(std::string("W") + cmd), "Doctors");
    Person& x = at(editor(std::string("X") + cmd), "Doctors");
    d.put_entry("Doctors", "Victim", "0", "");
    w.type(cmd).type("4").step().step().step().take();  // reached; acted on next cycle
    ASSERT_EQ(w.substate(), 9002);
    remove(x, "Victim");
    at(x, "Plumbers");
    x.type("v").type("Pipe One").take();  // leaves another category's entry in the buffer
    w.drain();
    EXPECT_EQ(w.take(), (Msgs{m(81), m(42)}));
    EXPECT_EQ(w.substate(), 40);
  }
}

// Many users walking the same category while one of them deletes, cycle by cycle.
TEST_F(WalkPositionDeleted, InterleavedWalksStayInTheirCategory) {
  Person& a = at(reader(), "Doctors");
  Person& b = at(editor("B"), "Zoo");
  a.type("l");
  b.type("l");
  d.run();
  Msgs ga = a.take();
  Msgs gb = b.take();
  EXPECT_EQ(numbers(ga), (std::vector<int>{45, 47, 47, 47, 49, 41}));
  EXPECT_EQ(gb, (Msgs{m(45), m(47, {"Lion", "1", "big", " "}),
                      m(47, {"Tiger", "2", "bigger", " "}), m(49), m(42)}));
}

}  // namespace
}  // namespace qorzl::test
