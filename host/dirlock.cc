// The exclusive lock on a data directory (see dirlock.h).
#include "host/dirlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

#include "base/private_files.h"

namespace qorzl::host {

DirLock::~DirLock() { release(); }

DirLock::DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Status DirLock::acquire(const std::filesystem::path& dir, DirLock* out) {
  std::string path = (dir / ".qorzl.lock").string();
  int fd = open_private(path.c_str(), O_RDWR | O_CREAT);
  if (fd < 0) return Status::IoError(path + ": cannot be opened");
  // flock locks belong to the open file description, so a second holder in this process is
  // refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Status::Busy(dir.string() + ": the data directory is in use by a running host "
                        "or another tool");
  }
  out->release();
  out->fd_ = fd;
  return Status::Ok();
}

void DirLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace qorzl::host
