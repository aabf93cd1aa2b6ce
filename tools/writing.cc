// What the writing tools share: the directory's lock and its data files open for writing.
#include "frame/records.h"
#include "tools/dirtools.h"

namespace qorzl::tools {

Status lock_directory(const std::filesystem::path& dir, host::DirLock* lock) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return Status::NotFound(dir.string() + ": no such data directory");
  }
  return host::DirLock::acquire(dir, lock);
}

Status DataFiles::open(const std::filesystem::path& dir, const btv::Options& options,
                       std::ostream& report) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const filedef& d = kDataFiles[i];
    Status s = btv::File::open(dir / d.name, d.reclen, options, &owned_[i]);
    if (!s.ok()) return s;
    if (!owned_[i]->refolded().empty()) report << owned_[i]->refolded() << "\n";
    files[i] = owned_[i].get();
  }
  return Status::Ok();
}

}  // namespace qorzl::tools
