// Sign-ups remembered per network address over a sliding window (an hour), so one address
// cannot make accounts by the dozen. Pure; the caller gives time.
//
// A sign-up counts from the moment its hash is queued, so connections that sign up at once
// cannot all slip under the limit, and is given back when no account came of it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/loop/clock.h"

namespace qorzl::server {

class SignUpLimit {
 public:
  struct Settings {
    int per_window = 3;                         // sign-ups from one address within a window
    Duration window = std::chrono::hours(1);
    std::size_t max_addresses = 4096;           // addresses remembered at once
  };

  SignUpLimit() : SignUpLimit(Settings{}) {}
  explicit SignUpLimit(Settings settings) : settings_(settings) {}

  // Whether address may sign up once more at now.
  bool allows(std::string_view address, TimePoint now) const;
  // Counts a sign-up from address at now; false, and nothing counted, when the address has
  // had per_window within the window. When the table is full, the address whose last sign-up
  // is oldest is forgotten to make room.
  bool take(std::string_view address, TimePoint now);
  // Gives back the sign-up taken at `at` that made no account; nothing when none was.
  void give_back(std::string_view address, TimePoint at);

 private:
  // Drops the times that fell out of the window; true when none is left.
  bool expire(std::deque<TimePoint>& times, TimePoint now) const;
  void evict_one(TimePoint now);

  Settings settings_;
  std::unordered_map<std::string, std::deque<TimePoint>> table_;  // oldest first
};

}  // namespace qorzl::server
