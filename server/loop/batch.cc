// The batch of rounds: one clock reading per round.
#include "server/loop/batch.h"

namespace qorzl::server {

bool run_batch(const Clock& clock, Duration bound, const BatchSteps& steps) {
  const TimePoint start = clock.now();
  for (;;) {
    steps.round();
    if (!steps.work_left()) return false;
    if (clock.now() - start >= bound) return true;
    steps.poll();
  }
}

}  // namespace qorzl::server
