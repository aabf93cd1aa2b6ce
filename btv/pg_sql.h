// Small pieces over libpq for the PostgreSQL keyed files: owned results, binary parameters
// and columns, what a server's error means for a caller, and the layout tables' SQL.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "btv/btv.h"

namespace qorzl::btv::pg_sql {

struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// Bound parameters of one statement, sent in binary (bytea's bytes, int4's four) or as text.
// Bytes and texts are not copied: they must outlive the statement's run.
class Params {
 public:
  void bytes(std::string_view b);
  void int4(int64_t v);
  void text(const std::string& t);
  int size() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }
  void clear();

 private:
  std::vector<std::unique_ptr<char[]>> ints_;  // int4 values in network order
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// A column of a binary result: bytea's bytes, or an integer of 4 or 8 bytes.
std::string_view column_bytes(const PGresult* r, int row, int col);
int64_t column_int(const PGresult* r, int row, int col);

// True when the statement ran; otherwise *code and *why say what the server refused.
bool ran(const PGresult* r, Status::Code* code, std::string* why);

// The conninfo with a connect timeout and TCP keepalives in front, so that a lost server fails
// a call rather than hangs it; the conninfo's own settings win. A URI is left as it is.
std::string with_timeouts(const std::string& conninfo);

// "host/dbname" of a conninfo (keyword form or URI) for messages: never its password or other
// settings. Empty on a conninfo libpq cannot read; *why then says why, without its text.
std::string display_name(const std::string& conninfo, std::string* why);

// A data file's name on the server: a table of that name, so lower-case letters, digits and
// '_', starting with a letter, at most 40 long. Empty when it is one; else why not.
std::string name_fault(std::string_view file);

// Layout tables every database of keyed files holds, made by the first create.
inline constexpr const char* kLayoutTables =
    "CREATE TABLE IF NOT EXISTS qorzl_files(name text PRIMARY KEY, application integer NOT NULL,"
    " version integer NOT NULL, reclen integer NOT NULL, unicode text NOT NULL);"
    "CREATE TABLE IF NOT EXISTS qorzl_keys(file text NOT NULL REFERENCES qorzl_files(name)"
    " ON DELETE CASCADE, keynum integer NOT NULL, \"offset\" integer NOT NULL,"
    " length integer NOT NULL, dups boolean NOT NULL, PRIMARY KEY (file, keynum));"
    "CREATE TABLE IF NOT EXISTS qorzl_hosts(host text PRIMARY KEY, pid integer NOT NULL,"
    " started timestamptz NOT NULL)";
// A host's row while it runs: $1 its name, $2 its pid. The first gives a row left before.
inline constexpr const char* kSelectHost = "SELECT pid FROM qorzl_hosts WHERE host = $1 FOR UPDATE";
inline constexpr const char* kPutHost =
    "INSERT INTO qorzl_hosts(host, pid, started) VALUES($1, $2::integer, now())"
    " ON CONFLICT (host) DO UPDATE SET pid = EXCLUDED.pid, started = EXCLUDED.started";
inline constexpr const char* kDeleteHost = "DELETE FROM qorzl_hosts WHERE host = $1";
inline constexpr const char* kSelectFile =
    "SELECT application, version, reclen, unicode FROM qorzl_files WHERE name = $1";
inline constexpr const char* kSelectKeys =
    "SELECT keynum, \"offset\", length, dups FROM qorzl_keys WHERE file = $1 ORDER BY keynum";
inline constexpr const char* kInsertFile =
    "INSERT INTO qorzl_files(name, application, version, reclen, unicode)"
    " VALUES($1, $2, $3, $4, $5)";
inline constexpr const char* kInsertKey =
    "INSERT INTO qorzl_keys(file, keynum, \"offset\", length, dups) VALUES($1, $2, $3, $4, $5)";

// The data file's table and its (key, pos) indexes, with a unique index on each key that
// allows no duplicates, so that of two sessions adding one key value at once the second
// fails its write; file passed name_fault.
std::string create_table(const std::string& file, int reclen, const std::vector<KeySpec>& keys);

// Row statements, as for SQLite (schema.h): (pos, key, rec, k0 .. kn-1), or (pos, key) alone.
std::string select_equal(const std::string& file, int k, bool with_rec, int nkeys);  // $1 key
std::string select_greater(const std::string& file, int k, bool or_equal, int nkeys);
std::string select_first(const std::string& file, int k, bool with_rec, int nkeys);
std::string select_next_equal(const std::string& file, int k, int nkeys);  // $1 key, $2 pos
std::string select_at(const std::string& file, int k, int nkeys);          // $1 pos
// The record at $1 and the one after it with an equal key k, if any: at most two rows, told
// apart by pos.
std::string select_at_and_next(const std::string& file, int k, int nkeys);
std::string select_scan(const std::string& file, int k);
std::string select_all(const std::string& file, int k, bool with_rec, int nkeys);  // key k's order
std::string insert_record(const std::string& file, int nkeys);  // $1 rec, $2.. keys; RETURNING pos
std::string update_record(const std::string& file, int nkeys);  // $1 rec, $2.. keys, then pos
std::string delete_record(const std::string& file);             // $1 pos
std::string count_records(const std::string& file);

}  // namespace qorzl::btv::pg_sql
