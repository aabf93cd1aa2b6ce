// Making a keyed file's database and recognising one on open.
#include "btv/schema.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/private_files.h"
#include "btv/fold.h"
#include "btv/sql.h"

namespace qorzl::btv::schema {

// These two names are written into each file by create_sql and used again by the statements here
// and in refold.cc, so changing them would cut off existing files.
std::string key_column(int k) { return "k" + std::to_string(k); }
std::string key_index(int k) { return "records_k" + std::to_string(k); }

namespace {

// INDEXED BY pins the plan to the (key, pos) index even after an operator runs ANALYZE, so a
// long run of duplicates is never walked by a scan of the table.
std::string from_index(int k) { return " FROM records INDEXED BY " + key_index(k); }

// Builds the select list shared by the row statements. For k = 1 with the record and two keys it
// is "SELECT pos, k1, rec, k0, k1", so key j is found at column 3 + j. Without the record nkeys is
// ignored, as a further column would force a visit to the table.
std::string columns(int k, bool with_rec, int nkeys) {
  std::string c = "SELECT pos, " + key_column(k) + (with_rec ? ", rec" : "");
  if (with_rec) {
    for (int j = 0; j < nkeys; ++j) c += ", " + key_column(j);
  }
  return c;
}

}  // namespace

// Among records with the same key, the one with the lowest position is returned.
std::string select_equal(int k, bool with_rec, int nkeys) {
  return columns(k, with_rec, nkeys) + from_index(k) + " WHERE " + key_column(k) +
         " = ?1 ORDER BY pos LIMIT 1";
}

// With ">" the whole run of duplicates of ?1 is passed over; with ">=" the first record of that
// run is returned if there is one.
std::string select_greater(int k, bool or_equal, int nkeys) {
  std::string c = key_column(k);
  return columns(k, true, nkeys) + from_index(k) + " WHERE " + c +
         (or_equal ? " >= ?1" : " > ?1") + " ORDER BY " + c + ", pos LIMIT 1";
}

std::string select_first(int k, bool with_rec, int nkeys) {
  return columns(k, with_rec, nkeys) + from_index(k) + " ORDER BY " + key_column(k) +
         ", pos LIMIT 1";
}

// Steps through a run of duplicates by position: if a key is held at 4, 9 and 12, then ?2 = 4
// finds 9, and ?2 = 12 finds nothing.
std::string select_next_equal(int k, int nkeys) {
  return columns(k, true, nkeys) + from_index(k) + " WHERE " + key_column(k) +
         " = ?1 AND pos > ?2 ORDER BY pos LIMIT 1";
}

// Looks the record up by primary key, so no index is named; k only chooses which key stands in the
// second column.
std::string select_at(int k, int nkeys) {
  return columns(k, true, nkeys) + " FROM records WHERE pos = ?1";
}

// The one row statement without LIMIT: it is stepped through the whole file in key order, and
// leaves out the trailing key columns.
std::string select_scan(int k) {
  return columns(k, true, 0) + from_index(k) + " ORDER BY " + key_column(k) + ", pos";
}

// For two keys this gives "INSERT INTO records(rec, k0, k1) VALUES(?1, ?2, ?3)". pos is left out
// so that AUTOINCREMENT assigns it, which never hands out the position of a deleted record again.
std::string insert_record(int nkeys) {
  std::string cols = "rec", vals = "?1";
  for (int k = 0; k < nkeys; ++k) {
    cols += ", " + key_column(k);
    vals += ", ?" + std::to_string(k + 2);
  }
  return "INSERT INTO records(" + cols + ") VALUES(" + vals + ")";
}

// The position comes after the keys, at ?4 for two keys, unlike the UPDATE in refold.cc, where it
// is ?1.
std::string update_record(int nkeys) {
  std::string set = "rec = ?1";
  for (int k = 0; k < nkeys; ++k) set += ", " + key_column(k) + " = ?" + std::to_string(k + 2);
  return "UPDATE records SET " + set + " WHERE pos = ?" + std::to_string(nkeys + 2);
}

std::string stale_fold(const Layout& layout) {
  // The version is tested first because a version 1 layout has no Unicode data to compare.
  if (layout.version < kVersion) return "fold version " + std::to_string(layout.version) + ", ASCII letters only";
  if (layout.unicode != fold_unicode_version()) {
    return "folded with Unicode " + (layout.unicode.empty() ? "?" : layout.unicode) +
           " data, this qorzl has " + std::string(fold_unicode_version());
  }
  return {};
}

std::string layout_fault(const Layout& layout) {
  if (layout.reclen < 1 || layout.reclen > kMaxReclen) {
    return "record length " + std::to_string(layout.reclen) + " is outside 1.." +
           std::to_string(kMaxReclen);
  }
  if (layout.keys.empty() || layout.keys.size() > static_cast<std::size_t>(kMaxKeys)) {
    return "a file has 1 to " + std::to_string(kMaxKeys) + " keys, not " +
           std::to_string(layout.keys.size());
  }
  for (std::size_t k = 0; k < layout.keys.size(); ++k) {
    const KeySpec& ks = layout.keys[k];
    // Written as a subtraction because offset + length could overflow an int for values read from
    // a damaged file. With reclen 100 and length 10, offsets up to 90 pass.
    if (ks.offset < 0 || ks.length < 1 || ks.offset > layout.reclen - ks.length) {
      return "key " + std::to_string(k) + " (offset " + std::to_string(ks.offset) + ", length " +
             std::to_string(ks.length) + ") does not lie inside a record of " +
             std::to_string(layout.reclen) + " bytes";
    }
  }
  return {};
}

// Checks run from the general to the particular: whose database it is, its version, then its
// tables, whose columns depend on that version. *out is assigned only after the last check, so a
// refusal leaves it as it was.
Status read_layout(sqlite3* db, const std::string& path, Layout* out) {
  auto refuse = [&](const std::string& why) {
    return Status::Corrupt(path + ": not a keyed record file: " + why);
  };
  std::string v;
  // SQLite puts off reading a file until the first statement needs it, so a file that is no
  // database is noticed here and not when it is opened.
  int rc = sql::query_text(db, "PRAGMA application_id", &v);
  if (rc != SQLITE_OK) {
    // A locked or unreadable file is not a wrong file: say which it is.
    int primary = rc & 0xff;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) return refuse(sqlite3_errmsg(db));
    return Status::IoError(path + ": cannot read: " + sqlite3_errmsg(db));
  }
  if (v != std::to_string(kApplicationId)) return refuse("it is some other SQLite database");
  rc = sql::query_text(db, "PRAGMA user_version", &v);
  if (rc != SQLITE_OK) return refuse(sqlite3_errmsg(db));
  Layout layout;
  layout.version = std::atoi(v.c_str());
  if (layout.version < kFirstVersion || layout.version > kVersion) {
    // Invalid and not Corrupt: the file carries the right application id, only its version is
    // outside the range read here.
    return Status::Invalid(path + ": keyed record file of version " + v +
                           (layout.version > kVersion ? ", made by a newer qorzl" : "") +
                           "; this one reads versions " + std::to_string(kFirstVersion) + " to " +
                           std::to_string(kVersion));
  }

  sql::Stmt s;
  const bool stamped = layout.version >= kVersion;  // version 1 had no Unicode data to name
  const char* file_row = stamped ? "SELECT reclen, unicode FROM file" : "SELECT reclen FROM file";
  if (sql::prepare(db, file_row, &s) != SQLITE_OK) return refuse(sqlite3_errmsg(db));
  if (sqlite3_step(s.get()) != SQLITE_ROW) return refuse("its table file holds no record length");
  layout.reclen = sqlite3_column_int(s.get(), 0);
  if (stamped) layout.unicode = std::string(sql::column_bytes(s.get(), 1));
  // Preparing into s finalizes the previous statement, which is why the Unicode text was copied
  // into the layout first.
  if (sql::prepare(db, "SELECT keynum, offset, length, dups FROM keys ORDER BY keynum", &s) != SQLITE_OK) {
    return refuse(sqlite3_errmsg(db));
  }
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    // The number of keys read so far is the number the next must have; rows 0 and 2 are refused at
    // the second. Elsewhere a key's place in the vector is taken as its number.
    if (sqlite3_column_int(s.get(), 0) != static_cast<int>(layout.keys.size())) {
      return refuse("its keys are not numbered 0, 1, 2 ...");
    }
    layout.keys.push_back({sqlite3_column_int(s.get(), 1), sqlite3_column_int(s.get(), 2),
                           sqlite3_column_int(s.get(), 3) != 0});
  }
  if (rc != SQLITE_DONE) return refuse(sqlite3_errmsg(db));
  // The stored numbers get the same test as those given to create(), so later code can rely on the
  // key fields lying inside the record length.
  if (std::string why = layout_fault(layout); !why.empty()) return refuse(why);
  *out = std::move(layout);
  return Status::Ok();
}

namespace {

// Tables, indexes and the describing rows are made in one transaction. Only numbers and the fold's
// version string are pasted into the text.
std::string create_sql(const Layout& l) {
  std::string r = std::to_string(l.reclen);
  std::string sql =
      "PRAGMA application_id = " + std::to_string(kApplicationId) + ";\n"
      "PRAGMA user_version = " + std::to_string(kVersion) + ";\n"
      "BEGIN;\n"
      "CREATE TABLE file(reclen INTEGER NOT NULL, unicode TEXT NOT NULL);\n"
      "CREATE TABLE keys(keynum INTEGER PRIMARY KEY, offset INTEGER NOT NULL,"
      " length INTEGER NOT NULL, dups INTEGER NOT NULL);\n"
      "CREATE TABLE records(\n"
      "  pos INTEGER PRIMARY KEY AUTOINCREMENT\n"
      "      CONSTRAINT " + std::string(kPositionLimit) + " CHECK (pos BETWEEN 1 AND 2147483647),\n"
      "  rec BLOB NOT NULL CONSTRAINT record_length CHECK (length(rec) = " + r + ")";
  for (std::size_t k = 0; k < l.keys.size(); ++k) {
    sql += ",\n  " + key_column(static_cast<int>(k)) + " BLOB NOT NULL";
  }
  sql += ");\n";
  for (std::size_t k = 0; k < l.keys.size(); ++k) {
    int ki = static_cast<int>(k);
    // Not UNIQUE, even for a key without dups: the index does not refuse a second record with the
    // same value, so a refold can make two keys alike without its UPDATE failing. pos as second
    // column keeps duplicates in position order.
    sql += "CREATE INDEX " + key_index(ki) + " ON records(" + key_column(ki) + ", pos);\n";
  }
  sql += "INSERT INTO file(reclen, unicode) VALUES(" + r + ", '" +
         std::string(fold_unicode_version()) + "');\n";
  for (std::size_t k = 0; k < l.keys.size(); ++k) {
    const KeySpec& ks = l.keys[k];
    sql += "INSERT INTO keys VALUES(" + std::to_string(k) + ", " + std::to_string(ks.offset) + ", " +
           std::to_string(ks.length) + ", " + (ks.dups ? "1" : "0") + ");\n";
  }
  sql += "COMMIT;\n";
  return sql;
}

// Takes SQLite's side files along with the database. Errors are dropped, since the caller already
// has a failure to report and some of these files may not exist.
void remove_all(const std::filesystem::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path.string() + suffix, ec);
  }
}

}  // namespace

}  // namespace qorzl::btv::schema

namespace qorzl::btv {

Status create(const std::filesystem::path& path, int reclen, const std::vector<KeySpec>& keys) {
  const std::string name = path.string();
  schema::Layout layout{reclen, keys};
  // Tested before anything touches the disk, so a bad definition leaves no file behind.
  if (std::string why = schema::layout_fault(layout); !why.empty()) {
    return Status::Invalid(name + ": " + why);
  }

  // O_EXCL makes the refusal of an existing path race-free; SQLite then takes the empty file
  // as a new database, and gives its -wal and -shm files the same private mode.
  int fd = open_private(name.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) {
    // Saved at once, because building the message could change errno.
    int e = errno;
    if (e == EEXIST) return Status::Exists(name + ": exists already; a keyed file is never made over another");
    return Status::IoError(name + ": cannot create: " + std::strerror(e));
  }
  ::close(fd);

  // Used only from here on, when the file at path is known to be the one made by this call; used
  // earlier, it could delete somebody else's.
  auto fail = [&](const std::string& why) {
    schema::remove_all(path);
    return Status::IoError(name + ": cannot create: " + why);
  };
  sql::Db db;
  std::string why;
  if (sql::open(name, SQLITE_OPEN_READWRITE, &db, &why) != SQLITE_OK) return fail(why);
  std::string mode;
  // The journal mode is switched after the script's COMMIT, as SQLite cannot change into WAL
  // inside a transaction.
  if (sql::exec(db.get(), schema::create_sql(layout).c_str()) != SQLITE_OK ||
      sql::query_text(db.get(), "PRAGMA journal_mode = WAL", &mode) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db.get()));
  }
  // SQLite reports no error when it cannot use WAL; it answers with the mode still in force, so
  // the answer has to be compared.
  if (mode != "wal") return fail("SQLite keeps journal mode " + mode + ", not WAL");
  return Status::Ok();
}

}  // namespace qorzl::btv
