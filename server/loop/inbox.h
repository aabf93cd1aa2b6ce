// Work handed to the loop's thread from other threads (the password hasher's results): a
// mutex-guarded queue and an eventfd the reactor watches.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "server/loop/reactor.h"
#include "server/loop/socket.h"

namespace qorzl::server {

class Inbox {
 public:
  using Task = std::function<void()>;

  // Watches a fresh eventfd on reactor, which must outlive the inbox. Throws
  // std::system_error when no eventfd can be made or watched.
  explicit Inbox(Reactor& reactor);
  // Stops watching; tasks still queued are dropped unrun. Destroy it only after every thread
  // that posts has stopped posting.
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Safe from any thread. The task runs on the reactor's thread, in a later pass's file
  // events, in the order posted.
  void post(Task task);

 private:
  void drain();

  Reactor& reactor_;
  UniqueFd fd_;
  Token token_ = 0;
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace qorzl::server
