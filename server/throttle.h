// Failed logins remembered per network address, and the growing delay before each answer,
// so guessing passwords from one address gets slower and slower. Pure; the caller gives time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/loop/clock.h"

namespace qorzl::server {

class FailureThrottle {
 public:
  struct Settings {
    Duration first = std::chrono::milliseconds(250);  // the delay after the first failure
    Duration most = std::chrono::seconds(30);         // the delay never grows past this
    Duration forget = std::chrono::minutes(15);       // quiet time after which failures are forgotten
    std::size_t max_addresses = 4096;                 // addresses remembered at once
  };

  FailureThrottle() : FailureThrottle(Settings{}) {}
  explicit FailureThrottle(Settings settings) : settings_(settings) {}

  // Notes one failed login from address at now and returns how long to wait before
  // answering it: first, doubling with each further failure, at most `most`. When the table
  // is full, the address quiet for longest is forgotten to make room.
  Duration fail(std::string_view address, TimePoint now);
  // Failures remembered for address at now; 0 for an unknown or forgotten one.
  int failures(std::string_view address, TimePoint now) const;

 private:
  struct Record {
    int failures = 0;
    TimePoint last;
  };
  void evict_one(TimePoint now);

  Settings settings_;
  std::unordered_map<std::string, Record> table_;
};

}  // namespace qorzl::server
