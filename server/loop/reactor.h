// The front end's event loop: one thread, epoll, file events keyed by token, a timer heap,
// posted work run after I/O, and one hook before each wait where output is flushed.
//
// A pass: before_wait hook, wait (until the earliest timer; not at all while work is posted),
// file events, posted work, due timers. Posted work that runs long polls the file events
// between its steps (poll()), so input is read while it runs.
//
// Destroying a connection: the handler that sees its end calls remove(token) and post()s the
// destruction. remove() stops its events at once (a later event of the same pass for that
// token is skipped), the handler's closure lives until the pass's file events are done, and
// the posted work closes the fd after every event of the pass was handled. Never destroy a
// connection from inside a file handler or a libtelnet callback.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "server/loop/clock.h"

namespace qorzl::server {

using Token = std::uint64_t;    // names a watched fd; never reused by one reactor
using TimerId = std::uint64_t;  // names a timer; never reused by one reactor

struct IoEvents {
  bool readable = false;
  bool writable = false;
  bool hangup = false;  // EPOLLHUP or EPOLLERR: a read tells the end of file or the error
};

class Reactor {
 public:
  using FileHandler = std::function<void(Token, IoEvents)>;
  using Task = std::function<void()>;

  // The clock must outlive the reactor. Throws std::system_error when epoll is not available.
  explicit Reactor(const Clock& clock = SteadyClock::instance());
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Watches fd for reading under a fresh token, stored in `token`. The fd stays the caller's:
  // close it only after remove(). On error (a bad fd, one watched already) nothing is watched.
  Status watch(int fd, FileHandler handler, Token& token);
  // Read interest on or off (off: the kernel buffers what the client sends, nothing is lost).
  // An unknown or removed token: nothing happens.
  void want_read(Token token, bool on);
  // Write interest: on only while the connection has unsent output. Unknown token: nothing.
  void want_write(Token token, bool on);
  bool wants_write(Token token) const;  // false for an unknown token
  // Stops the token's events at once; its handler is destroyed after the pass's file events.
  // Unknown or removed token: nothing happens.
  void remove(Token token);

  // Runs task in the first pass whose timer step finds `after` elapsed; timers due together run
  // in deadline order, ties in the order they were added. Timers added by a timer wait for the
  // next pass.
  TimerId add_timer(Duration after, Task task);
  // Unknown, fired or cancelled: nothing happens.
  void cancel_timer(TimerId id);
  // Runs task in this pass's posted step when posted before it (from a file handler), else in
  // the next pass's; posted work runs in the order posted.
  void post(Task task);
  // Called at the start of every pass and once more when run() ends; replaces any earlier hook.
  void set_before_wait(Task hook);

  // One pass. The wait never exceeds max_wait when given (0: do not block). Returns IoError
  // when epoll_wait fails for a reason other than a signal.
  Status run_once(std::optional<std::chrono::milliseconds> max_wait = std::nullopt);
  // The file events of this moment, without waiting: for posted work that runs long, so
  // what arrived meanwhile is read (no before_wait hook, no posted work, no timers). Returns
  // IoError as run_once does.
  Status poll();
  // Passes until stop(); then the before_wait hook runs a last time and run() returns.
  Status run();
  // Ends run() after the pass in progress. Not for signal handlers or other threads: watch a
  // signalfd instead.
  void stop() { stopping_ = true; }

  // The wait the next pass would make, in ms: -1 forever, 0 when work is posted or a timer is
  // due, else the time to the earliest timer rounded up.
  int next_wait_ms();

 private:
  struct Watch {
    int fd = -1;
    FileHandler handler;
    bool read = true;
    bool write = false;
    bool removed = false;
  };
  struct TimerSlot {
    TimePoint when;
    TimerId id = 0;
    bool operator>(const TimerSlot& o) const { return when != o.when ? when > o.when : id > o.id; }
  };

  Status pass(std::optional<std::chrono::milliseconds> max_wait);
  Status handle_events(int timeout);
  void update(Token token, Watch& w);
  void run_posted();
  void run_timers();

  const Clock& clock_;
  int epfd_ = -1;
  Token next_token_ = 1;
  TimerId next_timer_ = 1;
  std::unordered_map<Token, Watch> watches_;
  std::vector<Token> removed_;
  std::priority_queue<TimerSlot, std::vector<TimerSlot>, std::greater<>> heap_;
  std::unordered_map<TimerId, Task> timers_;
  std::vector<Task> posted_;
  Task before_wait_;
  bool stopping_ = false;
};

}  // namespace qorzl::server
