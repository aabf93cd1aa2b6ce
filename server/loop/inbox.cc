// The inbox: an eventfd counter wakes the loop; the loop swaps the queue out and runs it.
#include "server/loop/inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace qorzl::server {

Inbox::Inbox(Reactor& reactor)
    : reactor_(reactor), fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
  Status s = reactor_.watch(fd_.get(), [this](Token, IoEvents) { drain(); }, token_);
  if (!s.ok()) throw std::system_error(EINVAL, std::generic_category(), s.message());
}

Inbox::~Inbox() { reactor_.remove(token_); }

void Inbox::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  // A full counter (never in practice) still leaves the fd readable, so nothing is lost.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void Inbox::drain() {
  std::uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
  std::vector<Task> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(tasks_);
  }
  for (Task& t : batch) t();
}

}  // namespace qorzl::server
