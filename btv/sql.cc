// The few SQLite calls the keyed files need beyond the per-row statements.
#include "btv/sql.h"

namespace qorzl::btv::sql {

int open(const std::string& path, int flags, Db* out, std::string* why) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);  // a handle comes back even on failure and must be closed
  if (rc != SQLITE_OK) {
    *why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return rc;
  }
  // From here on codes carry detail in their upper bits, so callers mask with 0xff before
  // comparing with a primary code.
  sqlite3_extended_result_codes(raw, 1);
  *out = std::move(db);
  return SQLITE_OK;
}

int prepare(sqlite3* db, std::string_view sql, Stmt* out) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  // Any statement *out held before is finalized here, so one Stmt can serve several queries in
  // turn.
  out->reset(rc == SQLITE_OK ? raw : nullptr);
  if (rc != SQLITE_OK) sqlite3_finalize(raw);
  return rc;
}

// Runs all statements in the text in order and stops at the first that fails; schema creation
// passes its whole script this way.
int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int query_text(sqlite3* db, const char* sql, std::string* out) {
  Stmt s;
  int rc = prepare(db, sql, &s);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(s.get());
  out->clear();
  if (rc == SQLITE_ROW) {
    // The pointer is null for an SQL NULL, which leaves *out empty.
    if (const unsigned char* t = sqlite3_column_text(s.get(), 0)) out->assign(reinterpret_cast<const char*>(t));
    return SQLITE_OK;
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace qorzl::btv::sql
