// The audit trail: each call that wrote is one console line naming the user and what changed,
// nothing for a call whose writes were undone, and the removal of a deleted category's
// entries told once when it ends.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/kit/driver.h"

namespace qorzl::test {
namespace {

using Lines = std::vector<std::string>;

// When armed, every write of the named file fails as a full disk would.
struct Seam {
  std::string file;
};

DirectoryOptions with_seam(const std::shared_ptr<Seam>& seam) {
  DirectoryOptions o;
  o.files.fault = [seam](std::string_view file, std::string_view op) {
    if (!seam->file.empty() && file.find(seam->file) != std::string_view::npos &&
        (op == "insert" || op == "update" || op == "delete")) {
      return Status::IoError("disk full");
    }
    return Status::Ok();
  };
  return o;
}

// Plumbers holds Joe's (two lines) and Ann (none); Empty holds nothing. The operator is at
// the top menu with nothing printed and nothing on the console yet.
class Trail {
 public:
  explicit Trail(const std::string& who = "Sysop") : d(with_seam(seam)) {
    d.put_category("Plumbers", "DIRECTORY", "DIRECTORY", "EDIT", "Cy", 1);
    d.put_category("Empty", "DIRECTORY", "DIRECTORY", "EDIT", "Cy", 1);
    d.put_entry("Plumbers", "Joe's", "555", "24h");
    d.put_lines("Plumbers", "Joe's", "first", "", "third", "");
    d.put_entry("Plumbers", "Ann", "1", "");
    op = &d.user(who, {"SYSOP"});
    op->enter().take();
    seen = d.console().size();
  }
  // Console lines written since the last call.
  Lines fresh() {
    Lines v(d.console().begin() + static_cast<long>(seen), d.console().end());
    seen = d.console().size();
    return v;
  }
  // Each line typed once what the one before it started has run its course.
  void play(const Lines& typed) {
    for (const std::string& line : typed) {
      op->type(line);
      d.run();
    }
  }

  std::shared_ptr<Seam> seam = std::make_shared<Seam>();
  Directory d;
  Person* op = nullptr;
  std::size_t seen = 0;
};

TEST(AuditTrail, EachChangeIsOneLineNamingTheUserAndWhatChanged) {
  struct Case {
    const char* what;
    Lines typed;  // from the top menu
    Lines told;
  };
  const Case cases[] = {
      {"add category",
       {"a", "doctors", "see", "use", "mod", "dr who", "no", "yes"},
       {R"("Sysop" added category "Doctors")"}},
      {"edit category", {"e", "Plumbers", "4", "Bob", "s"}, {R"("Sysop" edited category "Plumbers")"}},
      {"delete category with entries",
       {"d", "Plumbers", "yes"},
       {R"("Sysop" deleted category "Plumbers")",
        R"("Sysop" removed 2 entries and 2 lines of deleted category "Plumbers")"}},
      {"delete empty category", {"d", "Empty", "yes"}, {R"("Sysop" deleted category "Empty")"}},
      {"add entry, then its lines",
       {"s", "Plumbers", "a", "bob", "7", "", "yes", "yes", "one", "", "", "four", "yes"},
       {R"("Sysop" added entry "Plumbers"/"Bob")",
        R"("Sysop" stored 2 lines of entry "Plumbers"/"Bob")"}},
      {"edit entry", {"s", "Plumbers", "e", "Ann", "1", "999", "s"},
       {R"("Sysop" edited entry "Plumbers"/"Ann")"}},
      {"retype lines", {"s", "Plumbers", "e", "Joe's", "3", "r", "a", "b", "c", "", "s"},
       {R"("Sysop" stored 3 lines of entry "Plumbers"/"Joe's")"}},
      {"delete entry with lines", {"s", "Plumbers", "d", "Joe's", "yes"},
       {R"("Sysop" deleted entry "Plumbers"/"Joe's" (2 lines removed))"}},
      {"delete entry without lines", {"s", "Plumbers", "d", "Ann", "yes"},
       {R"("Sysop" deleted entry "Plumbers"/"Ann")"}},
      {"nothing written", {"s", "Plumbers", "v", "Joe's"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trail t;
    t.play(c.typed);
    EXPECT_EQ(t.fresh(), c.told);
  }
}

// The walk is told when it ends, however it ends: the user who started it may hang up, and a
// shutdown that cuts it short tells what it had removed.
TEST(AuditTrail, CategoryRemovalIsToldWhenItsWalkEnds) {
  {
    Trail t;
    t.play({"d", "Plumbers"});
    t.op->type("yes");
    EXPECT_EQ(t.fresh(), Lines{R"("Sysop" deleted category "Plumbers")"});
    t.op->hang_up();
    t.d.run();
    EXPECT_EQ(t.fresh(),
              Lines{R"("Sysop" removed 2 entries and 2 lines of deleted category "Plumbers")"});
  }
  {
    Trail t;
    t.play({"d", "Plumbers"});
    t.op->type("yes");  // removes the category and its first entry, Joe's, with his lines
    t.fresh();
    EXPECT_FALSE(t.d.host().stop(0).ok());  // no cycle is left it
    EXPECT_EQ(t.fresh(), Lines{R"("Sysop" removed 1 entry and 2 lines of deleted category )"
                               R"("Plumbers" (cut short at shutdown))"});
  }
}

TEST(AuditTrail, UndoneWritesAreNotTold) {
  struct Case {
    const char* file;
    Lines typed;
  };
  const Case cases[] = {
      {"qorzlcat", {"a", "doctors", "see", "use", "mod", "dr who", "no", "yes"}},
      {"qorzlrec", {"s", "Plumbers", "d", "Joe's", "yes"}},
      {"qorzladd", {"s", "Plumbers", "d", "Joe's", "yes"}},  // the entry goes back too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Trail t;
    t.seam->file = c.file;
    t.play(c.typed);
    const Lines got = t.fresh();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("write failed: ", 0), 0u) << got[0];
  }
}

// A name that holds control characters is told escaped, never as the bytes that would move an
// operator's cursor.
TEST(AuditTrail, NamesAreEscaped) {
  Trail t("Sy\asop");
  t.d.put_entry("Plumbers", "Clear\x1b[2J", "1", "");
  // A typed line loses its control characters, so the title is picked by its number.
  t.play({"s", "Plumbers", "d", "3", "yes"});
  const Lines got = t.fresh();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"("Sy\x07sop" deleted entry "Plumbers"/"Clear\x1B[2J")");
}

}  // namespace
}  // namespace qorzl::test
