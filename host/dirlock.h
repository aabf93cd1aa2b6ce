// The exclusive lock on a data directory, held by the running host and by tools that write.
#pragma once

#include <filesystem>

#include "base/status.h"

namespace qorzl::host {

class DirLock {
 public:
  DirLock() = default;
  ~DirLock();
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // Takes the lock on dir without waiting; Busy when another process (or another holder in
  // this one) has it.
  static Status acquire(const std::filesystem::path& dir, DirLock* out);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

}  // namespace qorzl::host
