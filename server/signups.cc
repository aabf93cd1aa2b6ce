// The sign-up table: times per address within the window, bounded in size.
#include "server/signups.h"

#include <algorithm>

namespace qorzl::server {

// Stops at the first time still inside the window, so it relies on times being in ascending order.
// A time exactly one window old is dropped, as allows() no longer counts it.
bool SignUpLimit::expire(std::deque<TimePoint>& times, TimePoint now) const {
  while (!times.empty() && now - times.front() >= settings_.window) times.pop_front();
  return times.empty();
}

bool SignUpLimit::allows(std::string_view address, TimePoint now) const {
  auto it = table_.find(std::string(address));
  if (it == table_.end()) return settings_.per_window > 0;
  const auto recent = std::count_if(it->second.begin(), it->second.end(), [&](TimePoint t) {
    return now - t < settings_.window;
  });
  // With 3 per hour and sign-ups at minutes 0, 10 and 20, minute 59 counts 3 and is refused;
  // minute 60 counts 2 and passes.
  return recent < settings_.per_window;
}

bool SignUpLimit::take(std::string_view address, TimePoint now) {
  if (!allows(address, now)) return false;
  auto it = table_.find(std::string(address));
  if (it == table_.end()) {
    if (table_.size() >= settings_.max_addresses) evict_one(now);
    it = table_.emplace(std::string(address), std::deque<TimePoint>{}).first;
  }
  expire(it->second, now);
  it->second.push_back(now);
  return true;
}

void SignUpLimit::give_back(std::string_view address, TimePoint at) {
  auto it = table_.find(std::string(address));
  if (it == table_.end()) return;
  auto& times = it->second;
  // Matches by equality, so the caller must pass the very time it gave take(); of equal times one
  // goes.
  auto t = std::find(times.begin(), times.end(), at);
  if (t != times.end()) times.erase(t);
  if (times.empty()) table_.erase(it);
}

void SignUpLimit::evict_one(TimePoint now) {
  auto oldest = table_.end();
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    if (expire(it->second, now)) {
      table_.erase(it);
      return;
    }
    // back() needs a non-empty deque, which the expire() above has just ensured.
    if (oldest == table_.end() || it->second.back() < oldest->second.back()) oldest = it;
  }
  if (oldest != table_.end()) table_.erase(oldest);
}

}  // namespace qorzl::server
