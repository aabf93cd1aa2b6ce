// Files of a data directory belong to its owner alone: folders 0700, files 0600, set
// explicitly so that no umask opens them to others (nor shuts their owner out).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/status.h"

namespace qorzl {

inline constexpr mode_t kPrivateFile = 0600;
inline constexpr mode_t kPrivateDir = 0700;

// open(2) of path with flags (which hold O_CREAT) and O_CLOEXEC: the file, made or found, is
// 0600 once it returns. -1 with errno set when the open or the mode fails (the descriptor is
// closed then; a file it made is left).
inline int open_private(const char* path, int flags) {
  const int fd = ::open(path, flags | O_CLOEXEC, kPrivateFile);
  if (fd < 0 || ::fchmod(fd, kPrivateFile) == 0) return fd;
  const int e = errno;
  ::close(fd);
  errno = e;
  return -1;
}

// Makes p as a new private file holding content. Exists when the path is taken, even by a
// dangling link (nothing is written through one); IoError naming p when it cannot be made or
// filled, and then a file it made is removed.
inline Status write_new_private(const std::filesystem::path& p, std::string_view content) {
  const int fd = open_private(p.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) {
    if (errno == EEXIST) return Status::Exists(p.string() + ": exists already");
    return Status::IoError(p.string() + ": cannot be made: " + std::strerror(errno));
  }
  std::size_t done = 0;
  int err = 0;
  while (done < content.size() && err == 0) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      err = n == 0 ? EIO : errno;
    }
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) return Status::Ok();
  ::unlink(p.c_str());
  return Status::IoError(p.string() + ": cannot be written: " + std::strerror(err));
}

// Makes the folder dir (its parents as mkdir -p does) or takes the folder there, and leaves it
// 0700; a folder it makes is never open to others, not even while it is made. *made says
// whether it made dir. An error when dir cannot be made, is no folder, or its mode cannot be
// set.
inline std::error_code make_private_dir(const std::filesystem::path& dir, bool* made) {
  std::error_code ec;
  *made = false;
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return ec;
  if (::mkdir(dir.c_str(), kPrivateDir) == 0) {
    *made = true;
  } else if (errno != EEXIST) {
    return {errno, std::generic_category()};
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  if (::chmod(dir.c_str(), kPrivateDir) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace qorzl
