// The substate table as a full matrix: every substate the module stores, what takes a typed
// line in it and what takes status 240.
#include <gtest/gtest.h>

#include <set>

#include "frame/routines.h"
#include "frame/substab.h"

namespace qorzl {
namespace {

// Checks the substate table in both directions: each expected row is looked up with
// find_substate() and compared, then substates() is gone through for rows the list lacks.
// input_of() reduces a row's three routine pointers to one In value, so a single comparison
// settles which kind of input the substate takes. A second test probes numbers that must find no
// row. Adding or dropping a substate in the table therefore needs the same change in the list
// here.
enum class In { gate, take, start, none };

struct Row {
  int16_t substt;
  In input;
  bool walks;
  // Address of the file's global pointer, not of the block it points to, so the comparison doesn't
  // depend on a file being open. Null in the rows that don't walk.
  btvblk* const* file;
};

In input_of(const substate_row& r) {
  // Each test adds 0 or 1. A row with both gate and take gives 2 and fails here, yet still returns
  // gate, which is tested first.
  int n = (r.gate != nullptr) + (r.take != nullptr) + (r.start != nullptr);
  EXPECT_LE(n, 1) << "substate " << r.substt << " has more than one input routine";
  return r.gate ? In::gate : r.take ? In::take : r.start ? In::start : In::none;
}

TEST(SubstateTable, EverySubstateTakesLinesAndStatusAsListed) {
  const Row expected[] = {
      {0, In::gate, false, nullptr},   {1, In::gate, false, nullptr},
      {14, In::none, true, &catbb},    {17, In::take, false, nullptr},
      {18, In::take, false, nullptr},  {19, In::take, false, nullptr},
      {20, In::take, false, nullptr},  {21, In::take, false, nullptr},
      {22, In::take, false, nullptr},  {23, In::take, false, nullptr},
      {27, In::take, false, nullptr},  {29, In::take, true, &recbb},
      {32, In::take, false, nullptr},  {33, In::take, false, nullptr},
      {34, In::take, false, nullptr},  {35, In::take, false, nullptr},
      {36, In::take, false, nullptr},  {37, In::take, false, nullptr},
      {38, In::take, false, nullptr},  {39, In::take, false, nullptr},
      {40, In::take, false, nullptr},  {45, In::none, true, &recbb},
      {52, In::take, false, nullptr},  {53, In::take, false, nullptr},
      {54, In::take, false, nullptr},  {55, In::take, false, nullptr},
      {56, In::take, false, nullptr},  {59, In::take, false, nullptr},
      {60, In::take, false, nullptr},  {61, In::take, false, nullptr},
      {62, In::take, false, nullptr},  {63, In::take, false, nullptr},
      {67, In::take, false, nullptr},  {70, In::take, false, nullptr},
      {72, In::take, false, nullptr},  {74, In::take, false, nullptr},
      {75, In::take, false, nullptr},  {76, In::take, false, nullptr},
      {79, In::take, false, nullptr},  {80, In::take, false, nullptr},
      {84, In::start, false, nullptr}, {85, In::none, true, &recbb},
      {87, In::take, false, nullptr},  {900, In::take, false, nullptr},
      {901, In::take, false, nullptr}, {902, In::take, false, nullptr},
      {903, In::take, false, nullptr}, {9001, In::none, true, &catbb},
      {9002, In::none, true, &recbb},
  };
  std::set<int16_t> listed;
  for (const Row& e : expected) {
    SCOPED_TRACE(testing::Message() << "substate " << e.substt);
    listed.insert(e.substt);
    const substate_row* r = find_substate(e.substt);
    // Fatal, unlike the checks after it, because r is dereferenced next; a missing row also ends
    // the test before the reverse pass.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(input_of(*r), e.input);
    EXPECT_EQ(r->cycle != nullptr, e.walks);
    EXPECT_EQ(r->file, e.file);
  }
  for (const substate_row& r : substates()) {
    EXPECT_TRUE(listed.count(r.substt)) << "substate " << r.substt << " is not one the module stores";
  }
}

TEST(SubstateTable, ValuesNeverStoredHaveNoRow) {
  // Each value borders a stored one, as 13 and 15 do 14, or 899 and 904 the run 900 to 903, so a
  // lookup settling for the nearest row would fail.
  for (int16_t s : {int16_t{2}, int16_t{13}, int16_t{15}, int16_t{28}, int16_t{41},
                    int16_t{57}, int16_t{58}, int16_t{88}, int16_t{899}, int16_t{904},
                    int16_t{9000}, int16_t{9003}, int16_t{-1}}) {
    EXPECT_EQ(find_substate(s), nullptr) << s;
  }
}

}  // namespace
}  // namespace qorzl
