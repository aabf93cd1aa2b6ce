// The epoll reactor: level-triggered, tokens in epoll_event.data, stale events re-checked.
#include "server/loop/reactor.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>

namespace qorzl::server {

namespace {
// Turns socket readiness, posted tasks and due timers into callbacks on one thread. Each pass
// works out how long it may block, then runs file handlers, posted tasks and timers in that order.
// Epoll hands back a token with each event, and the token finds the watch. A timer lives in two
// places: the heap gives its order, the map holds its task, and an id missing from the map marks a
// cancelled slot.
constexpr int kMaxEvents = 64;

std::uint32_t mask_of(bool read, bool write) {
  return (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
}
}  // namespace

Reactor::Reactor(const Clock& clock) : clock_(clock), epfd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epfd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

Reactor::~Reactor() { close(epfd_); }

Status Reactor::watch(int fd, FileHandler handler, Token& token) {
  // The token goes to epoll in place of the fd, so a late event cannot be taken for a new
  // connection that got the same fd number. The counter, the map and the caller's token change
  // only once epoll has accepted the fd.
  const Token t = next_token_;
  epoll_event ev{};
  ev.events = mask_of(true, false);
  ev.data.u64 = t;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Status::IoError("cannot watch fd " + std::to_string(fd) + ": " + std::strerror(errno));
  }
  ++next_token_;
  watches_.emplace(t, Watch{fd, std::move(handler)});
  token = t;
  return Status::Ok();
}

void Reactor::update(Token token, Watch& w) {
  epoll_event ev{};
  ev.events = mask_of(w.read, w.write);
  ev.data.u64 = token;
  // Fails only for an fd closed before remove(), which is the caller's fault; nothing to undo.
  (void)epoll_ctl(epfd_, EPOLL_CTL_MOD, w.fd, &ev);
}

void Reactor::want_read(Token token, bool on) {
  auto it = watches_.find(token);
  if (it == watches_.end() || it->second.removed || it->second.read == on) return;
  it->second.read = on;
  update(token, it->second);
}

void Reactor::want_write(Token token, bool on) {
  auto it = watches_.find(token);
  if (it == watches_.end() || it->second.removed || it->second.write == on) return;
  it->second.write = on;
  update(token, it->second);
}

bool Reactor::wants_write(Token token) const {
  auto it = watches_.find(token);
  return it != watches_.end() && !it->second.removed && it->second.write;
}

void Reactor::remove(Token token) {
  auto it = watches_.find(token);
  if (it == watches_.end() || it->second.removed) return;
  (void)epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  // Only marked here: the handler may be the one running, and erasing the entry would destroy its
  // closure under it.
  it->second.removed = true;
  removed_.push_back(token);
}

TimerId Reactor::add_timer(Duration after, Task task) {
  const TimerId id = next_timer_++;
  heap_.push(TimerSlot{clock_.now() + after, id});
  timers_.emplace(id, std::move(task));
  return id;
}

// The heap slot stays behind; next_wait_ms or run_timers drops it once it reaches the top.
void Reactor::cancel_timer(TimerId id) { timers_.erase(id); }

void Reactor::post(Task task) { posted_.push_back(std::move(task)); }

void Reactor::set_before_wait(Task hook) { before_wait_ = std::move(hook); }

int Reactor::next_wait_ms() {
  if (!posted_.empty()) return 0;
  while (!heap_.empty() && !timers_.contains(heap_.top().id)) heap_.pop();
  if (heap_.empty()) return -1;
  const Duration left = heap_.top().when - clock_.now();
  if (left <= Duration::zero()) return 0;
  // Rounded up, so 1.2 ms left waits 2 ms; rounding down would wake too early and then spin on
  // zero waits until the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

Status Reactor::run_once(std::optional<std::chrono::milliseconds> max_wait) {
  if (before_wait_) before_wait_();
  return pass(max_wait);
}

Status Reactor::run() {
  for (;;) {
    if (before_wait_) before_wait_();
    if (stopping_) break;
    if (Status s = pass(std::nullopt); !s.ok()) return s;
  }
  stopping_ = false;
  return Status::Ok();
}

Status Reactor::pass(std::optional<std::chrono::milliseconds> max_wait) {
  int timeout = next_wait_ms();
  if (max_wait) {
    const auto cap = static_cast<int>(std::min<long long>(max_wait->count(), INT_MAX));
    // Here -1 means forever, so a plain min with a cap of 50 would keep -1; the cap replaces it
    // instead.
    timeout = timeout < 0 ? cap : std::min(timeout, cap);
  }
  if (Status s = handle_events(timeout); !s.ok()) return s;
  run_posted();
  run_timers();
  return Status::Ok();
}

// Not for use inside a file handler: the nested call would erase removed watches while the outer
// loop may still be running one.
Status Reactor::poll() { return handle_events(0); }

Status Reactor::handle_events(int timeout) {
  epoll_event events[kMaxEvents];
  int n = epoll_wait(epfd_, events, kMaxEvents, timeout);
  if (n < 0) {
    if (errno != EINTR) return Status::IoError(std::string("epoll_wait: ") + std::strerror(errno));
    n = 0;
  }
  for (int i = 0; i < n; ++i) {
    const Token token = events[i].data.u64;
    auto it = watches_.find(token);
    if (it == watches_.end() || it->second.removed) continue;  // removed earlier in this pass
    const std::uint32_t e = events[i].events;
    IoEvents io;
    io.readable = (e & EPOLLIN) != 0;
    io.writable = (e & EPOLLOUT) != 0 && it->second.write;
    io.hangup = (e & (EPOLLHUP | EPOLLERR)) != 0;
    it->second.handler(token, io);  // nodes are stable: the handler may watch new fds
  }
  for (Token t : removed_) watches_.erase(t);
  removed_.clear();
  return Status::Ok();
}

void Reactor::run_posted() {
  std::vector<Task> batch;
  // Swapped out first, so a task posted by a task waits for the next pass, which does not block
  // but still reads the sockets before it.
  batch.swap(posted_);
  for (Task& task : batch) task();
}

void Reactor::run_timers() {
  const TimePoint now = clock_.now();
  std::vector<TimerId> due;
  while (!heap_.empty() && heap_.top().when <= now) {
    due.push_back(heap_.top().id);
    heap_.pop();
  }
  for (TimerId id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // cancelled by an earlier timer of this pass
    // Taken out of the map before the call, so the task may add timers or cancel its own id
    // without disturbing the running closure.
    Task task = std::move(it->second);
    timers_.erase(it);
    task();
  }
}

}  // namespace qorzl::server
