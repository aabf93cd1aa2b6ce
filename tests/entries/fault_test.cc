// A failed write while lines are replaced: the call is rolled back whole, so the entry keeps
// exactly its old record.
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

}  // namespace
}  // namespace qorzl::test
