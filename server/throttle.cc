// The failure table: doubling delays, forgotten after a quiet time, bounded in size.
#include "server/throttle.h"

namespace qorzl::server {

// Each failure updates its address's record, and the delay is worked out afresh from the count,
// not stored. A record quiet for the forget time counts as zero in both fail() and failures(),
// though it stays in the table until evict_one() removes it or a new failure restarts it.
Duration FailureThrottle::fail(std::string_view address, TimePoint now) {
  auto it = table_.find(std::string(address));
  if (it == table_.end()) {
    if (table_.size() >= settings_.max_addresses) evict_one(now);
    it = table_.emplace(std::string(address), Record{}).first;
  } else if (now - it->second.last >= settings_.forget) {
    it->second.failures = 0;
  }
  Record& r = it->second;
  ++r.failures;
  r.last = now;
  Duration delay = settings_.first;
  // With the defaults the eighth failure doubles 250 ms seven times to 32 s, so 30 s is returned.
  // Stopping at the cap keeps a high count from overflowing the delay.
  for (int i = 1; i < r.failures && delay < settings_.most; ++i) delay *= 2;
  return delay < settings_.most ? delay : settings_.most;
}

int FailureThrottle::failures(std::string_view address, TimePoint now) const {
  auto it = table_.find(std::string(address));
  if (it == table_.end() || now - it->second.last >= settings_.forget) return 0;
  return it->second.failures;
}

void FailureThrottle::evict_one(TimePoint now) {
  auto oldest = table_.end();
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    // An expired record already counts as zero, so the first one met can go without searching on
    // for the oldest.
    if (now - it->second.last >= settings_.forget) {
      table_.erase(it);
      return;
    }
    if (oldest == table_.end() || it->second.last < oldest->second.last) oldest = it;
  }
  if (oldest != table_.end()) table_.erase(oldest);
}

}  // namespace qorzl::server
