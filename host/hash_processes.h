// Processes that compute the hasher's argon2id hashes, one per worker thread. Each hash maps,
// faults in and unmaps its 64 MiB; in one address space those mappings of several workers
// (and the host's loop) wait on each other in the kernel, so each worker hands its hashes to a
// child process of its own, whose memory is nobody else's.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "host/hasher.h"

namespace qorzl::host {

class HashProcesses {
 public:
  // Forks n children (at least one), each serving hashes on a socket until the socket closes
  // or this process dies. Forking is only sound while the process runs one thread, so that
  // is refused (Code::busy) as is a failed fork or socket; on a failure no child is left.
  static Status start(int n, std::unique_ptr<HashProcesses>* out);
  ~HashProcesses();  // closes the sockets and waits for the children to end
  HashProcesses(const HashProcesses&) = delete;
  HashProcesses& operator=(const HashProcesses&) = delete;

  int size() const { return static_cast<int>(children_.size()); }
  // The engine for worker i (one thread at a time). Once its child is gone or answers
  // something else than an answer, it hashes in the calling thread, so every job is still
  // answered, and the same way.
  HashEngine& engine(int i);
  pid_t pid(int i) const;  // for tests

 private:
  class Child;
  HashProcesses() = default;
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace qorzl::host
