// Small RAII pieces over SQLite's C API for the keyed files: a connection, a statement, and a
// guard that resets a statement as soon as its row has been read.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

namespace qorzl::btv::sql {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// Resets the statement when it goes out of scope, so no read stays open past its row.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* s) : s_(s) {}
  ~Reset() { sqlite3_reset(s_); }
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Opens a connection with flags; on failure returns SQLite's code and fills *why.
int open(const std::string& path, int flags, Db* out, std::string* why);
// Prepares sql for repeated use; on failure returns SQLite's code and leaves *out empty.
int prepare(sqlite3* db, std::string_view sql, Stmt* out);
// Runs sql that returns no rows we need.
int exec(sqlite3* db, const char* sql);
// Runs sql that returns one value; *out gets it as text (empty for NULL or no row).
int query_text(sqlite3* db, const char* sql, std::string* out);

// Binds bytes as a BLOB of exactly that length; an empty key is a zero-length BLOB, not NULL.
inline int bind_bytes(sqlite3_stmt* s, int i, std::string_view b) {
  static const char kNone = 0;
  return sqlite3_bind_blob(s, i, b.empty() ? &kNone : b.data(), static_cast<int>(b.size()),
                           SQLITE_STATIC);
}

// The bytes of a BLOB column (empty for a zero-length BLOB or NULL).
inline std::string_view column_bytes(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string_view();
}

}  // namespace qorzl::btv::sql
