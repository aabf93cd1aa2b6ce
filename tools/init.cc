// Making a new data directory (see init.h).
#include "tools/init.h"

#include <vector>

#include "base/private_files.h"
#include "btv/btv.h"
#include "frame/records.h"
#include "host/accounts.h"
#include "host/config.h"
#include "host/host_texts.h"
#include "tools/host_key.h"

namespace qorzl::tools {
namespace {

// The files init makes, removed again (with SQLite's side files) unless it succeeds. Only
// names with nothing behind them beforehand, not even a link, are taken as init's own.
class Undo {
 public:
  explicit Undo(const std::vector<std::filesystem::path>& files) {
    std::error_code ec;
    for (const auto& p : files) {
      if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) files_.push_back(p);
    }
  }
  ~Undo() {
    if (keep_) return;
    std::error_code ec;
    for (const auto& p : files_) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::remove(p.string() + suffix, ec);
      }
    }
    if (made_dir_) std::filesystem::remove(dir_, ec);  // only when empty
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  void dir(const std::filesystem::path& d) {
    dir_ = d;
    made_dir_ = true;
  }
  void keep() { keep_ = true; }

 private:
  std::vector<std::filesystem::path> files_;
  std::filesystem::path dir_;
  bool made_dir_ = false;
  bool keep_ = false;
};

Status make_files(const std::filesystem::path& dir, const InitOptions& options,
                  InitResult* result) {
  for (const filedef& f : kDataFiles) {
    std::vector<btv::KeySpec> keys;
    for (int k = 0; k < f.nkeys; ++k) keys.push_back({f.keys[k].offset, f.keys[k].length, f.keys[k].dups});
    Status s = btv::create(dir / f.name, f.reclen, keys);
    if (!s.ok()) return s;
  }
  std::string mdf = "# The directory module's definition; Name is shown to users (24 characters).\n"
                    "Name: " + options.display_name + "\n";
  Status s = write_new_private(dir / "QORZL.MDF", mdf);
  if (!s.ok()) return s;
  s = write_new_private(dir / "qorzl.msg", options.message_source.empty()
                                                ? default_message_source()
                                                : std::string_view(options.message_source));
  if (!s.ok()) return s;
  s = write_new_private(dir / host::kHostTextsFile, host::default_host_source());
  if (!s.ok()) return s;
  s = host::write_default_config(dir / host::kConfigFile);
  if (!s.ok()) return s;
  s = make_host_key(dir / kHostKeyFile, &result->host_key_fingerprint);
  if (!s.ok()) return s;
  return options.accounts ? host::create_accounts_with_sysop(dir) : Status::Ok();
}

}  // namespace

Status init_directory(const std::filesystem::path& dir, const InitOptions& options,
                      InitResult* result) {
  std::vector<std::filesystem::path> made;
  for (const filedef& f : kDataFiles) made.push_back(dir / f.name);
  made.push_back(dir / "QORZL.MDF");
  made.push_back(dir / "qorzl.msg");
  made.push_back(dir / host::kHostTextsFile);
  made.push_back(dir / host::kConfigFile);
  const std::filesystem::path key = dir / kHostKeyFile;
  made.push_back(key);
  made.push_back(key.string() + ".pub");
  if (options.accounts) {
    made.push_back(dir / host::kAccountsFile);
    made.push_back(dir / host::kSysopPasswordFile);
  }
  for (const auto& p : made) {
    if (std::filesystem::exists(p)) {
      return Status::Exists(p.string() + ": exists already; init never overwrites a file");
    }
  }
  Undo undo(made);
  bool made_dir = false;
  if (std::error_code ec = make_private_dir(dir, &made_dir)) {
    return Status::IoError(dir.string() + ": " + ec.message());
  }
  if (made_dir) undo.dir(dir);
  InitResult r;
  Status s = make_files(dir, options, &r);
  if (!s.ok()) return s;
  undo.keep();
  if (result) *result = std::move(r);
  return Status::Ok();
}

}  // namespace qorzl::tools
