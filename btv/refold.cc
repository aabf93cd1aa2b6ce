// Refolding a file's key columns (see refold.h).
#include "btv/refold.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "btv/fold.h"
#include "btv/sql.h"

namespace qorzl::btv::schema {
namespace {

constexpr int kBatch = 256;  // records read before their changes are written

// Holds all the key columns of the record at pos, not just those that differ, because the UPDATE
// in refile() sets every column at once.
struct Change {
  int64_t pos = 0;
  std::vector<std::string> keys;
};

// Key field k of a record, as much of it as the record holds.
std::string_view field(std::string_view rec, const KeySpec& ks) {
  const auto off = static_cast<std::size_t>(ks.offset);
  // A record that ends at or before the offset gives an empty key, and one that ends inside the
  // field gives a shorter one: with offset 10 and length 5, a record of 12 bytes yields 2.
  if (rec.size() <= off) return {};
  return rec.substr(off, std::min(rec.size() - off, static_cast<std::size_t>(ks.length)));
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Opens the transaction but never ends it: refold() commits or rolls back once run() has returned.
// The layout is held by reference and must keep the old version until stamp() has looked at it.
class Refold {
 public:
  Refold(sqlite3* db, const Layout& layout) : db_(db), layout_(layout) {}

  // Each step returns SQLite's code; why() has the reason of a failure.
  int run() {
    // IMMEDIATE takes the write lock before the first read, so another writer makes this fail as
    // busy here and not halfway through the pass.
    int rc = sql::exec(db_, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) rc = refile();
    if (rc == SQLITE_OK) rc = stamp();
    // If no key changed, no two records can have become alike, and the grouping queries are
    // spared.
    if (rc == SQLITE_OK && refiled > 0) rc = count_shared();
    return rc;
  }
  std::string why() const { return sqlite3_errmsg(db_); }

  int64_t records = 0;
  int64_t refiled = 0;
  // Counts key values, not records, summed over the unique keys: three records holding one value
  // add 1.
  int64_t shared = 0;

 private:
  int refile() {
    const int nk = static_cast<int>(layout_.keys.size());
    std::string cols, set;
    for (int k = 0; k < nk; ++k) {
      cols += ", " + key_column(k);
      // ?1 is the position, so key k binds at k + 2; two keys give "k0 = ?2, k1 = ?3".
      set += std::string(k ? ", " : "") + key_column(k) + " = ?" + std::to_string(k + 2);
    }
    sql::Stmt read, write;
    // Each batch resumes after the last position read. The updates leave pos alone, so no record
    // is skipped or met twice.
    int rc = sql::prepare(db_, "SELECT pos, rec" + cols + " FROM records WHERE pos > ?1 ORDER BY pos LIMIT " +
                                   std::to_string(kBatch), &read);
    if (rc == SQLITE_OK) rc = sql::prepare(db_, "UPDATE records SET " + set + " WHERE pos = ?1", &write);
    if (rc != SQLITE_OK) return rc;
    int64_t last = 0;
    std::vector<Change> changes;
    std::vector<std::string> keys(static_cast<std::size_t>(nk));
    for (;;) {
      changes.clear();
      int rows = 0;
      {
        // The block ends the read before the updates below start, so no SELECT is open on records
        // while its rows change, and ?1 can be bound again for the next batch.
        sql::Reset reset(read.get());
        sqlite3_bind_int64(read.get(), 1, last);
        while ((rc = sqlite3_step(read.get())) == SQLITE_ROW) {
          ++rows;
          last = sqlite3_column_int64(read.get(), 0);
          std::string_view rec = sql::column_bytes(read.get(), 1);
          bool same = true;
          for (int k = 0; k < nk; ++k) {
            std::string_view f = field(rec, layout_.keys[static_cast<std::size_t>(k)]);
            // The key stops at the field's first NUL; with none, find gives npos and the whole
            // field is folded.
            keys[static_cast<std::size_t>(k)] = fold(f.substr(0, f.find('\0')));
            same = same && keys[static_cast<std::size_t>(k)] == sql::column_bytes(read.get(), 2 + k);
          }
          if (!same) changes.push_back({last, keys});
        }
        if (rc != SQLITE_DONE) return rc;
      }
      for (const Change& c : changes) {
        sql::Reset reset(write.get());
        sqlite3_bind_int64(write.get(), 1, c.pos);
        // The blobs are bound without a copy, so changes must stay untouched until the step has
        // run.
        for (int k = 0; k < nk; ++k) sql::bind_bytes(write.get(), k + 2, c.keys[static_cast<std::size_t>(k)]);
        if ((rc = sqlite3_step(write.get())) != SQLITE_DONE) return rc;
      }
      records += rows;
      refiled += static_cast<int64_t>(changes.size());
      // A short batch is the last: 600 records are read as 256, 256 and 88, while 512 need a
      // third, empty read to end the loop.
      if (rows < kBatch) return SQLITE_OK;
    }
  }

  // The version, and the Unicode data the columns are folded with now.
  int stamp() {
    int rc = SQLITE_OK;
    // A version 1 table lacks this column, and the UPDATE below could not be prepared without it.
    // A file that is stale only in its Unicode data has it already.
    if (layout_.version < kVersion) {
      rc = sql::exec(db_, "ALTER TABLE file ADD COLUMN unicode TEXT NOT NULL DEFAULT ''");
    }
    sql::Stmt s;
    if (rc == SQLITE_OK) rc = sql::prepare(db_, "UPDATE file SET unicode = ?1", &s);
    if (rc != SQLITE_OK) return rc;
    std::string_view u = fold_unicode_version();
    sqlite3_bind_text(s.get(), 1, u.data(), static_cast<int>(u.size()), SQLITE_STATIC);
    if ((rc = sqlite3_step(s.get())) != SQLITE_DONE) return rc;
    // user_version is stored in the database header and belongs to the transaction, so a rollback
    // restores the old version with the old keys.
    return sql::exec(db_, ("PRAGMA user_version = " + std::to_string(kVersion)).c_str());
  }

  // Values of a unique key that several records hold: names that the new fold made alike.
  int count_shared() {
    for (std::size_t k = 0; k < layout_.keys.size(); ++k) {
      if (layout_.keys[k].dups) continue;
      const std::string c = key_column(static_cast<int>(k));
      std::string n;
      // The index delivers equal values side by side, so they are grouped without a sort. Values
      // a, a, b, b, b, c count as 2.
      int rc = sql::query_text(db_, ("SELECT count(*) FROM (SELECT 1 FROM records INDEXED BY " +
                                     key_index(static_cast<int>(k)) + " GROUP BY " + c +
                                     " HAVING count(*) > 1)").c_str(),
                               &n);
      if (rc != SQLITE_OK) return rc;
      shared += std::atoll(n.c_str());
    }
    return SQLITE_OK;
  }

  sqlite3* db_;
  const Layout& layout_;
};

}  // namespace

Status refold(sqlite3* db, const std::string& path, const Options& options, Layout* layout,
              std::string* note) {
  // Taken before the layout is updated at the end, after which the old fold could no longer be
  // named.
  const std::string was = stale_fold(*layout);
  Refold r(db, *layout);
  int rc = r.run();
  Status fault;
  if (rc == SQLITE_OK && options.fault) fault = options.fault(path, "refold");
  if (rc == SQLITE_OK && fault.ok()) rc = sql::exec(db, "COMMIT");
  if (rc != SQLITE_OK || !fault.ok()) {
    // The reason is read before ROLLBACK, since a further call on the connection replaces SQLite's
    // message.
    std::string why = rc != SQLITE_OK ? r.why() : fault.message();
    // Autocommit is on when BEGIN itself failed or SQLite has already rolled back by itself; there
    // is then no transaction to end.
    if (!sqlite3_get_autocommit(db)) sql::exec(db, "ROLLBACK");
    std::string m = path + ": cannot refold its keys (" + was + "): " + why + "; the file is as it was";
    // The mask reduces an extended code to its primary one, so 261, a busy code with detail, still
    // counts as SQLITE_BUSY (5).
    return (rc & 0xff) == SQLITE_BUSY ? Status::Busy(std::move(m)) : Status::IoError(std::move(m));
  }
  // Changed only after the commit, so after a failure the caller's layout still describes the file
  // on disk.
  layout->version = kVersion;
  layout->unicode = std::string(fold_unicode_version());
  *note = path + ": keys refolded for letter case beyond ASCII (they were " + was + "): " +
          plural(r.records, "record", "records") + ", " + std::to_string(r.refiled) +
          " filed under a new key";
  if (r.shared > 0) {
    *note += "; " + plural(r.shared, "unique key is", "unique keys are") +
             " now held by more than one record (qorzl check names them)";
  }
  return Status::Ok();
}

}  // namespace qorzl::btv::schema
