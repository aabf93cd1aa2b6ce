// The online backup of a data directory: each database through SQLite's backup API, read as
// of one moment, and the text files beside them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/private_files.h"
#include "frame/records.h"
#include "tools/dirtools.h"

namespace qorzl::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccounts = "accounts.db";
// Copied whole, each private as every copy.
constexpr const char* kTextFiles[] = {"qorzl.msg", "host.msg", "QORZL.MDF", "qorzl.conf",
                                      "ssh_host_ed25519_key", "ssh_host_ed25519_key.pub"};

// What the backup made in dest, removed again when it fails.
class Made {
 public:
  ~Made() {
    if (keep_) return;
    std::error_code ec;
    for (const fs::path& p : files_) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(p.string() + suffix, ec);
    }
    if (made_dir_) fs::remove(dest_, ec);
  }
  void dir(const fs::path& dest) {
    dest_ = dest;
    made_dir_ = true;
  }
  void file(const fs::path& p) { files_.push_back(p); }
  void keep() { keep_ = true; }

 private:
  std::vector<fs::path> files_;
  fs::path dest_;
  bool made_dir_ = false;
  bool keep_ = false;
};

Status prepare_dest(const fs::path& dest, Made* made) {
  std::error_code ec;
  if (fs::exists(dest, ec)) {
    if (!fs::is_directory(dest, ec)) {
      return Status::Exists(dest.string() + ": exists and is not a folder; a backup goes into "
                            "a new or empty folder");
    }
    if (!fs::is_empty(dest, ec)) {
      return Status::Exists(dest.string() + ": is not empty; a backup goes into a new or "
                            "empty folder");
    }
  }
  // The copy holds the account database: the folder is its owner's alone, found or made.
  bool made_dir = false;
  if (std::error_code e = make_private_dir(dest, &made_dir)) {
    return Status::IoError(dest.string() + ": cannot be made private: " + e.message());
  }
  if (made_dir) made->dir(dest);
  return Status::Ok();
}

// A new private file holding content, or an empty one for SQLite to fill.
Status new_file(const fs::path& p, std::string_view content, Made* made) {
  Status s = write_new_private(p, content);
  if (s.ok()) made->file(p);
  return s;
}

Status copy_db(sqlite3* src, const fs::path& from, const fs::path& to, Made* made) {
  Status s = new_file(to, "", made);
  if (!s.ok()) return s;
  std::string mode;
  if (sql::query_text(src, "PRAGMA journal_mode", &mode) != SQLITE_OK) {
    return Status::IoError(from.string() + ": cannot be read: " + sqlite3_errmsg(src));
  }
  sql::Db dst;
  std::string why;
  if (sql::open(to.string(), SQLITE_OPEN_READWRITE, &dst, &why) != SQLITE_OK) {
    return Status::IoError(to.string() + ": cannot be opened: " + why);
  }
  // One step copies the whole file inside the source's read transaction: a write beside it
  // neither restarts the copy nor shows in it.
  sqlite3_backup* b = sqlite3_backup_init(dst.get(), "main", src, "main");
  if (!b) return Status::IoError(to.string() + ": backup refused: " + sqlite3_errmsg(dst.get()));
  int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) {
    return Status::IoError(from.string() + ": cannot be copied: " + sqlite3_errstr(rc));
  }
  std::string v;
  if (mode == "wal" && (sql::query_text(dst.get(), "PRAGMA journal_mode = WAL", &v) != SQLITE_OK ||
                        v != "wal")) {
    return Status::IoError(to.string() + ": cannot be put in WAL mode");
  }
  if (sql::query_text(dst.get(), "PRAGMA integrity_check", &v) != SQLITE_OK || v != "ok") {
    return Status::Corrupt(to.string() + ": the copy fails SQLite's integrity check: " + v);
  }
  return Status::Ok();
}

// The check reads the copy through read-only connections, which leave the WAL's side files
// behind; one read-write connection, closed as the last, folds them away.
void settle(const fs::path& db) {
  sql::Db c;
  std::string why, v;
  if (sql::open(db.string(), SQLITE_OPEN_READWRITE, &c, &why) == SQLITE_OK) {
    sql::query_text(c.get(), "SELECT count(*) FROM sqlite_master", &v);
  }
}

}  // namespace

Status backup_directory(const fs::path& dir, const fs::path& dest, std::ostream& report) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Status::NotFound(dir.string() + ": no such data directory");
  if (fs::equivalent(dir, dest, ec)) {
    return Status::Invalid(dest.string() + ": is the data directory itself");
  }
  Made made;
  Status s = prepare_dest(dest, &made);
  if (!s.ok()) return s;

  // The data files' moments are taken together; the account database stands on its own.
  std::unique_ptr<Snapshot> snap;
  s = Snapshot::open(dir, &snap);
  if (!s.ok()) return s;
  sql::Db accounts;
  const fs::path accounts_path = dir / kAccounts;
  if (fs::exists(accounts_path, ec)) {
    std::string why, v;
    if (sql::open(accounts_path.string(), SQLITE_OPEN_READONLY, &accounts, &why) != SQLITE_OK) {
      return Status::IoError(accounts_path.string() + ": cannot be opened: " + why);
    }
    sqlite3_busy_timeout(accounts.get(), 5000);
  }

  std::vector<std::string> copied;
  for (DataFile f : {DataFile::categories, DataFile::entries, DataFile::lines}) {
    const char* name = Snapshot::name(f);
    s = copy_db(snap->db(f), dir / name, dest / name, &made);
    if (!s.ok()) return s;
    copied.push_back(name);
  }
  snap.reset();
  if (accounts) {
    s = copy_db(accounts.get(), accounts_path, dest / kAccounts, &made);
    if (!s.ok()) return s;
    accounts.reset();
    copied.push_back(kAccounts);
  }
  for (const char* name : kTextFiles) {
    if (!fs::exists(dir / name, ec)) continue;
    std::ifstream in(dir / name, std::ios::binary);
    if (!in) return Status::IoError((dir / name).string() + ": cannot be read");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    s = new_file(dest / name, text, &made);
    if (!s.ok()) return s;
    copied.push_back(name);
  }

  report << "copied";
  for (const std::string& c : copied) report << " " << c;
  report << " to " << dest.string() << "\nthe copy:\n";
  CheckCounts counts;
  s = check_directory(dest, false, report, &counts);
  if (!s.ok()) return Status::Corrupt(dest.string() + ": the copy does not open: " + s.message());
  for (const std::string& c : copied) {
    if (c.ends_with(".dat") || c == kAccounts) settle(dest / c);
  }
  made.keep();
  return Status::Ok();
}

}  // namespace qorzl::tools
