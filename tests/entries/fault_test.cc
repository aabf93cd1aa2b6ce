// A failed write while lines are replaced: the call is rolled back whole, so the entry keeps
// exactly its old record. Each call opens a transaction only on the files it touches, and a
// failure on one rolls back the others.
#include <map>
#include <memory>

#include "tests/entries/fixture.h"

namespace qorzl::test {
namespace {

struct Seam {
  bool armed = false;
  std::string op;  // the write that fails on the additional-information file
};

DirectoryOptions with_seam(const std::shared_ptr<Seam>& seam) {
  DirectoryOptions o;
  o.files.fault = [seam](std::string_view file, std::string_view op) {
    if (seam->armed && file.find("qorzladd") != std::string_view::npos && op == seam->op) {
      return Status::IoError("disk full");
    }
    return Status::Ok();
  };
  return o;
}

class ReplacingLines : public EntryTest, public ::testing::WithParamInterface<const char*> {
 protected:
  ReplacingLines() : EntryTest(with_seam(seam_)) {}
  static inline std::shared_ptr<Seam> seam_ = std::make_shared<Seam>();
  void SetUp() override { *seam_ = Seam{}; }
};

TEST_P(ReplacingLines, FailedWriteKeepsTheOldRecordAlone) {
  Person& a = at(editor("A"), "Zoo");
  a.type("e").type("Tiger").type("3");
  ASSERT_EQ(a.take().back(), m(77));
  // Another user's lines arrive before A saves, so A's save deletes and inserts.
  d.put_lines("Zoo", "Tiger", "old1", "old2", "", "");
  a.type("yes").type("new1").type("").type("").type("").take();
  seam_->op = GetParam();
  seam_->armed = true;
  a.type("yes");
  seam_->armed = false;
  Msgs got = a.take();
  bool told = false;
  for (const Shown& s : got) told = told || s.msgno == 0;
  EXPECT_TRUE(told) << "the host tells the user that nothing was saved";
  auto lines = lines_of("Zoo_!!_Tiger");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text(lines[0].infol1), "old1");
  EXPECT_EQ(text(lines[0].infol2), "old2");
}

INSTANTIATE_TEST_SUITE_P(EachWrite, ReplacingLines, ::testing::Values("delete", "insert"));

// Counts the transactions each data file opens, and can refuse one file's.
struct Opened {
  std::map<std::string, int> begins;  // by file name
  std::string refuse;                 // the file whose transaction fails to open
};

DirectoryOptions counting(const std::shared_ptr<Opened>& opened) {
  DirectoryOptions o;
  o.files.fault = [opened](std::string_view file, std::string_view op) {
    if (op != "begin") return Status::Ok();
    const std::string name = std::filesystem::path(file).filename().string();
    ++opened->begins[name];
    return name == opened->refuse ? Status::IoError("disk gone") : Status::Ok();
  };
  return o;
}

class TouchedFiles : public EntryTest {
 protected:
  TouchedFiles() : EntryTest(counting(opened_)) {}
  static inline std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
  void SetUp() override { *opened_ = Opened{}; }
  // The transactions opened by one call, as {category, entry, lines} file.
  std::vector<int> opened_by(const std::function<void()>& call) {
    opened_->begins.clear();
    call();
    return {opened_->begins["qorzlcat.dat"], opened_->begins["qorzlrec.dat"],
            opened_->begins["qorzladd.dat"]};
  }
};

TEST_F(TouchedFiles, EachCallOpensOneTransactionOnEachFileItReadsOrWrites) {
  d.put_lines("Doctors", "Baker", "1", "", "", "");
  Person& e = at(editor(), "Doctors");
  using V = std::vector<int>;
  // A line at the category menu reads the category again; a listing cycle does not.
  EXPECT_EQ(opened_by([&] { e.type("l"); }), (V{1, 1, 1})) << "the listing's first entry";
  EXPECT_EQ(opened_by([&] { e.step(); }), (V{0, 1, 1})) << "a listing cycle";
  e.drain();
  EXPECT_EQ(opened_by([&] { e.type("d"); }), (V{1, 1, 0})) << "the delete prompt, if any entry";
  EXPECT_EQ(opened_by([&] { e.type("Baker"); }), (V{0, 1, 0})) << "the entry by name";
  EXPECT_EQ(opened_by([&] { e.type("yes"); }), (V{1, 1, 1})) << "the entry and its lines";
  EXPECT_EQ(opened_by([&] { e.type("x"); }), (V{0, 0, 0})) << "back to the top menu";
}

TEST_F(TouchedFiles, AFileThatFailsToOpenRollsBackTheFilesTheCallWrote) {
  d.put_lines("Doctors", "Baker", "1", "", "", "");
  Person& e = at(editor(), "Doctors");
  e.type("d").type("Baker").take();
  // The entry is deleted before its lines are looked up.
  opened_->refuse = "qorzladd.dat";
  e.type("yes");
  opened_->refuse.clear();
  bool told = false;
  for (const Shown& s : e.take()) told = told || s.msgno == 0;
  EXPECT_TRUE(told) << "the host tells the user that nothing was kept";
  EXPECT_EQ(titles("Doctors"), (std::vector<std::string>{"Adams", "Baker", "Carter"}));
  EXPECT_EQ(lines_of("Doctors_!!_Baker").size(), 1u);
  ASSERT_FALSE(d.console().empty());
  EXPECT_NE(d.console().back().find("disk gone"), std::string::npos) << d.console().back();
}

}  // namespace
}  // namespace qorzl::test
