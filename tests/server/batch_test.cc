// A batch of rounds against a fake clock: rounds back to back with a poll between each two,
// ended by the lack of work or by its time bound.
#include "server/loop/batch.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/server/fake_clock.h"

namespace qorzl::server {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

struct Case {
  const char* name;
  int rounds_of_work;   // rounds that leave work behind; then none is left
  Duration per_round;   // what a round takes
  const char* steps;    // R a round, P a poll
  bool left;            // what run_batch returns
};

class Batches : public ::testing::TestWithParam<Case> {};

TEST_P(Batches, RunRoundsWithAPollBetweenEachTwo) {
  const Case& c = GetParam();
  FakeClock clock;
  std::string steps;
  int rounds = 0;
  const bool left = run_batch(clock, milliseconds(2),
                              {.round = [&] {
                                 steps += 'R';
                                 ++rounds;
                                 clock.advance(c.per_round);
                               },
                               .work_left = [&] { return rounds <= c.rounds_of_work; },
                               .poll = [&] { steps += 'P'; }});
  EXPECT_EQ(steps, c.steps);
  EXPECT_EQ(left, c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Batches,
    ::testing::Values(
        Case{"NoWorkAfterTheFirstRound", 0, microseconds(10), "R", false},
        Case{"WorkRunsOutWithinTheBound", 3, microseconds(10), "RPRPRPR", false},
        Case{"TheBoundEndsAWalk", 1000, microseconds(500), "RPRPRPR", true},
        Case{"ARoundPastTheBoundIsTheLast", 1000, milliseconds(5), "R", true},
        Case{"WorkRunsOutAsTheBoundIsReached", 3, microseconds(500), "RPRPRPR", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace qorzl::server
