// Rounds back to back while work is queued: between two rounds the sockets are polled without
// waiting, so what a caller types meanwhile joins the next round; the batch ends when no work
// is left or its time is up, so the loop's flush, timers and wait come at least that often.
#pragma once

#include <functional>

#include "server/loop/clock.h"

namespace qorzl::server {

struct BatchSteps {
  std::function<void()> round;      // one turn for everyone with work
  std::function<bool()> work_left;  // asked after each round
  std::function<void()> poll;       // reads what arrived, never waits
};

// Runs one round, then more while work is left and less than `bound` has passed since the
// start, polling before each further round. Returns whether work is left: the caller runs
// another batch after the loop's next pass.
bool run_batch(const Clock& clock, Duration bound, const BatchSteps& steps);

}  // namespace qorzl::server
