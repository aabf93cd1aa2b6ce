// A clock the test sets: the loop's time moves only when the test advances it.
#pragma once

#include "server/loop/clock.h"

namespace qorzl::server {

class FakeClock : public Clock {
 public:
  TimePoint now() const override { return now_; }
  void advance(Duration d) { now_ += d; }

 private:
  TimePoint now_{std::chrono::hours(1)};
};

}  // namespace qorzl::server
