// The integrity of the databases and the refiling of misfiled records (see damaged.h).
#include "tools/damaged.h"


#include "btv/btv.h"
#include "btv/fold.h"
#include "frame/records.h"
#include "host/accounts.h"
#include "tools/dir_json.h"
#include "tools/text_fields.h"

namespace qorzl::tools {
namespace {

// Checks the databases in two ways and mends one kind of fault. check_integrity runs SQLite's own
// check on the three data files of a snapshot and on the accounts database, and reports what
// fails. misfiled walks the same three files and lists the records whose stored keys differ from
// keys folded afresh from their bytes. refile takes that list and rekeys each record by its
// position, stopping at the first failure.
constexpr int kShownFaults = 5;  // of one database's integrity check; the rest are counted

// SQLite's integrity check of db: empty when it says "ok", else its first faults and how many
// more it found, or why it could not run.
std::string integrity(sqlite3* db) {
  sql::Stmt s;
  if (sql::prepare(db, "PRAGMA integrity_check", &s) != SQLITE_OK) return sqlite3_errmsg(db);
  std::string faults;
  int n = 0, rc = 0;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    std::string_view row = sql::column_bytes(s.get(), 0);
    if (n == 0 && row == "ok") return {};
    // Every row is counted but only the first five are kept: 8 rows give five faults and "; and 3
    // more".
    if (n++ < kShownFaults) faults += (faults.empty() ? "" : "; ") + shown(row);
  }
  // A check that breaks off partway keeps the faults already gathered and adds the error after
  // them.
  if (rc != SQLITE_DONE) {
    faults += (faults.empty() ? "" : "; ") + std::string(sqlite3_errmsg(db));
  } else if (n > kShownFaults) {
    faults += "; and " + std::to_string(n - kShownFaults) + " more";
  }
  // An empty result means "ok" to the caller, so a check that returned no rows must still yield
  // text.
  return faults.empty() ? "it answers nothing" : faults;
}

}  // namespace

int64_t check_integrity(const Snapshot& snap, const std::filesystem::path& dir,
                        std::ostream& report, bool* data, bool* accounts) {
  int64_t n = 0;
  *data = false;
  *accounts = false;
  auto say = [&](std::string_view name, const std::string& why) {
    ++n;
    report << name << ": fails SQLite's integrity check: " << why
           << "; the repair cannot mend it (restore a backup)\n";
  };
  for (DataFile f : {DataFile::categories, DataFile::entries, DataFile::lines}) {
    if (std::string why = integrity(snap.db(f)); !why.empty()) {
      say(Snapshot::name(f), why);
      *data = true;
    }
  }
  const std::filesystem::path accounts_db = dir / host::kAccountsFile;
  std::error_code ec;
  // A directory without an accounts database adds no finding and leaves *accounts false.
  if (!std::filesystem::exists(accounts_db, ec)) return n;
  sql::Db db;
  std::string why;
  if (sql::open(accounts_db.string(), SQLITE_OPEN_READONLY, &db, &why) != SQLITE_OK) {
    say(host::kAccountsFile, "it cannot be opened: " + why);
    *accounts = true;
    return n;
  }
  // A lock held by another connection is waited for, up to 5 seconds, before the check gives up as
  // busy.
  sqlite3_busy_timeout(db.get(), 5000);
  if (why = integrity(db.get()); !why.empty()) {
    say(host::kAccountsFile, why);
    *accounts = true;
  }
  return n;
}

void misfiled_keys(DataFile f, const Snapshot::Cursor& c, std::string* scratch,
                   const std::function<void(int k, const std::string& fold)>& each) {
  const filedef& d = kDataFiles[static_cast<int>(f)];
  for (int k = 0; k < d.nkeys; ++k) {
    btv::fold_into(scratch, c.rec().data() + d.keys[k].offset, d.keys[k].length);
    if (*scratch != c.key(k)) each(k, *scratch);
  }
}

Status misfiled(Snapshot* snap, std::vector<Refiling>* out) {
  std::string scratch;
  for (DataFile f : {DataFile::categories, DataFile::entries, DataFile::lines}) {
    const auto reclen = static_cast<std::size_t>(kDataFiles[static_cast<int>(f)].reclen);
    Snapshot::Cursor c;
    Status s = snap->cursor(f, 0, true, &c);
    if (!s.ok()) return s;
    while (c.next()) {
      // The length is tested first, because the field check and the folding read at fixed offsets.
      // A record that fails either test is left out of the list, so it is never refiled from
      // doubtful bytes.
      if (c.rec().size() != reclen || !unterminated_fields(f, c.rec()).empty()) continue;
      std::string keys;
      misfiled_keys(f, c, &scratch, [&](int k, const std::string& fold) {
        keys += (keys.empty() ? "" : ", ") + std::string("key ") + std::to_string(k) + " " +
                shown(c.key(k)) + " is now " + shown(fold);
      });
      if (!keys.empty()) {
        out->push_back({f, c.pos(), record_at(f, c.pos(), c.rec().data()) + ": " + keys});
      }
    }
    // next() returns false at a failure as well as at the end; only the status tells them apart.
    if (!c.status().ok()) return c.status();
  }
  return Status::Ok();
}

Status refile(const std::array<btv::KeyedFile*, 3>& files, const std::vector<Refiling>& list,
              std::ostream& done, int64_t* refiled) {
  for (const Refiling& r : list) {
    // The array is indexed by DataFile value, so its files must stand in that order.
    btv::KeyedFile& f = *files[static_cast<std::size_t>(r.file)];
    if (!f.rekey(r.pos)) return f.last_error();
    done << "refiled in " << Snapshot::name(r.file) << ": " << r.what << "\n";
    // Adds to the caller's count without resetting it, so after a failure it still tells how many
    // records were rekeyed.
    ++*refiled;
  }
  return Status::Ok();
}

}  // namespace qorzl::tools
