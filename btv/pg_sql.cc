// The libpq pieces of the PostgreSQL keyed files.
#include "btv/pg_sql.h"

#include <arpa/inet.h>

#include <cstring>

namespace qorzl::btv::pg_sql {

// Binds statement parameters for libpq, decodes binary result columns, sorts a failed result into
// the status code a caller acts on, and writes the SQL for a file's table and rows. Params keeps
// parallel arrays read by one index, so an added value needs an entry in values_, lengths_ and
// formats_ alike. The SQL builders put the file name between double quotes without escaping it, so
// it must have passed name_fault first; key and record values travel as $n parameters instead. The
// row reads share columns(), which fixes the column order that a decoder's indexes depend on.
void Params::bytes(std::string_view b) {
  static const char kNone = 0;  // a null pointer would send SQL NULL, not an empty bytea
  values_.push_back(b.empty() ? &kNone : b.data());
  lengths_.push_back(static_cast<int>(b.size()));
  formats_.push_back(1);
}

// Only the low 32 bits of v are sent, so the caller keeps v within int4's range.
void Params::int4(int64_t v) {
  const uint32_t n = htonl(static_cast<uint32_t>(static_cast<int32_t>(v)));
  // A heap block per integer keeps the pointer in values_ good when ints_ grows and moves its
  // owners.
  ints_.push_back(std::make_unique<char[]>(4));
  std::memcpy(ints_.back().get(), &n, 4);
  values_.push_back(ints_.back().get());
  lengths_.push_back(4);
  formats_.push_back(1);
}

void Params::text(const std::string& t) {
  values_.push_back(t.c_str());
  // libpq ignores the length of a text parameter and reads up to the terminating zero byte.
  lengths_.push_back(0);
  formats_.push_back(0);
}

void Params::clear() {
  ints_.clear();
  values_.clear();
  lengths_.clear();
  formats_.clear();
}

// The view points into r and ends with it; SQL NULL comes out as an empty view, like an empty
// bytea.
std::string_view column_bytes(const PGresult* r, int row, int col) {
  return std::string_view(PQgetvalue(r, row, col),
                          static_cast<std::size_t>(PQgetlength(r, row, col)));
}

// Reads the column as big-endian bytes. A width other than 4 or 8, including SQL NULL's length of
// 0, gives -1, just as a stored -1 does.
int64_t column_int(const PGresult* r, int row, int col) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
  const int n = PQgetlength(r, row, col);
  if (n != 4 && n != 8) return -1;
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  // Four bytes FF FF FF FE make v 4294967294; the step through int32_t restores the sign and gives
  // -2.
  return n == 4 ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v);
}

// A null r counts as a failure, since PQresultStatus reports PGRES_FATAL_ERROR for it. On success
// *code and *why are left as they were.
bool ran(const PGresult* r, Status::Code* code, std::string* why) {
  ExecStatusType st = PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_SINGLE_TUPLE) return true;
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  *why = primary ? primary : (r ? PQresultErrorMessage(r) : "no result from the server");
  // libpq's own messages run over lines; a message here is one line of the console.
  for (std::size_t i = 0; (i = why->find_first_of("\n\t", i)) != std::string::npos;) {
    const std::size_t end = why->find_first_not_of("\n\t ", i);
    why->replace(i, (end == std::string::npos ? why->size() : end) - i, end == std::string::npos ? "" : " ");
  }
  // Without an SQLSTATE the empty text matches no case below, and the code is io_error.
  const std::string s = state ? state : "";
  // Another session's lock or a concurrent change: the caller may try again, as with busy.
  if (s == "40001" || s == "40P01" || s == "55P03" || s == "57014") {
    *code = Status::Code::busy;
  } else if (s.rfind("23", 0) == 0) {
    *code = Status::Code::invalid;
  } else if (s == "XX001" || s == "XX002") {
    *code = Status::Code::corrupt;
  } else if (s == "42P01") {
    *code = Status::Code::not_found;
  } else if (s == "42P07" || s == "42710") {  // a table or index of that name is there
    *code = Status::Code::exists;
  } else {
    *code = Status::Code::io_error;
  }
  // 2200H matched none of the cases above, so this changes the text only and the code stays
  // io_error.
  if (s == "2200H") *why = "no position is left: positions end at 2147483647";
  return false;
}

std::string with_timeouts(const std::string& conninfo) {
  if (conninfo.find("://") != std::string::npos) return conninfo;  // a URI cannot be prefixed
  // Ours first, so the operator's own settings in the string win over them.
  return "connect_timeout=10 keepalives=1 keepalives_idle=10 keepalives_interval=5"
         " keepalives_count=3 tcp_user_timeout=30000 " + conninfo;
}

// For example, "host=db1 user=app" gives "db1/app": no dbname is set, so the user's name stands
// in.
std::string display_name(const std::string& conninfo, std::string* why) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    // libpq's message quotes no part of the string, but say only that it is unreadable.
    *why = "the connection string cannot be read";
    PQfreemem(err);
    return {};
  }
  std::string host = "localhost", db, user;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    if (std::strcmp(o->keyword, "host") == 0) host = o->val;
    if (std::strcmp(o->keyword, "dbname") == 0) db = o->val;
    if (std::strcmp(o->keyword, "user") == 0) user = o->val;
  }
  PQconninfoFree(opts);
  if (db.empty()) db = user;  // libpq's own default
  return host + "/" + db;
}

// 40 characters leave room for create_table's suffixes within PostgreSQL's 63-byte identifiers:
// with "_k0_unique" the longest name takes 50.
std::string name_fault(std::string_view file) {
  if (file.empty() || file.size() > 40) return "a file's name is 1 to 40 characters";
  if (file[0] < 'a' || file[0] > 'z') return "a file's name starts with a lower-case letter";
  for (char c : file) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return "a file's name holds only lower-case letters, digits and '_'";
    }
  }
  if (file.rfind("qorzl_", 0) == 0) return "names beginning qorzl_ are the layout's own";
  return {};
}

namespace {

std::string key_column(int k) { return "k" + std::to_string(k); }

// columns(1, true, 2) gives SELECT pos, k1, rec, k0, k1: key k stays in second place and is
// repeated among the others. Without rec, nkeys has no effect.
std::string columns(int k, bool with_rec, int nkeys) {
  std::string c = "SELECT pos, " + key_column(k) + (with_rec ? ", rec" : "");
  if (with_rec) {
    for (int j = 0; j < nkeys; ++j) c += ", " + key_column(j);
  }
  return c;
}

// The quotes let a file carry a name that is an SQL keyword, such as order.
std::string from(const std::string& file) { return " FROM \"" + file + "\""; }

// Every keyed read orders by (key, pos), which its index serves as it stands.
std::string by_key(int k) { return " ORDER BY " + key_column(k) + ", pos"; }

}  // namespace

// The text holds several commands, which the server takes only as a simple query without
// parameters; it cannot be prepared as one statement.
std::string create_table(const std::string& file, int reclen, const std::vector<KeySpec>& keys) {
  const int nkeys = static_cast<int>(keys.size());
  std::string sql = "CREATE TABLE \"" + file +
                    "\"(pos integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
                    " rec bytea NOT NULL CONSTRAINT record_length CHECK (length(rec) = " +
                    std::to_string(reclen) + ")";
  for (int k = 0; k < nkeys; ++k) sql += ", " + key_column(k) + " bytea NOT NULL";
  sql += ");";
  for (int k = 0; k < nkeys; ++k) {
    sql += "CREATE INDEX \"" + file + "_" + key_column(k) + "\" ON \"" + file + "\"(" +
           key_column(k) + ", pos);";
    if (!keys[static_cast<std::size_t>(k)].dups) {
      sql += "CREATE UNIQUE INDEX \"" + file + "_" + key_column(k) + "_unique\" ON \"" + file +
             "\"(" + key_column(k) + ");";
    }
  }
  return sql;
}

std::string select_equal(const std::string& file, int k, bool with_rec, int nkeys) {
  return columns(k, with_rec, nkeys) + from(file) + " WHERE " + key_column(k) + " = $1" +
         by_key(k) + " LIMIT 1";
}

std::string select_greater(const std::string& file, int k, bool or_equal, int nkeys) {
  return columns(k, true, nkeys) + from(file) + " WHERE " + key_column(k) +
         (or_equal ? " >= $1" : " > $1") + by_key(k) + " LIMIT 1";
}

std::string select_first(const std::string& file, int k, bool with_rec, int nkeys) {
  return columns(k, with_rec, nkeys) + from(file) + by_key(k) + " LIMIT 1";
}

// Steps through duplicates by position: after pos 5 among equal records at 5, 9 and 12, it finds
// 9.
std::string select_next_equal(const std::string& file, int k, int nkeys) {
  return columns(k, true, nkeys) + from(file) + " WHERE " + key_column(k) +
         " = $1 AND pos > $2" + by_key(k) + " LIMIT 1";
}

std::string select_at(const std::string& file, int k, int nkeys) {
  return columns(k, true, nkeys) + from(file) + " WHERE pos = $1";
}

// The parentheses keep ORDER BY and LIMIT to the second half. When no record is at $1 the inner
// SELECT yields NULL, which equals nothing, so no row comes back at all.
std::string select_at_and_next(const std::string& file, int k, int nkeys) {
  return "(" + select_at(file, k, nkeys) + ") UNION ALL (" + columns(k, true, nkeys) + from(file) +
         " WHERE " + key_column(k) + " = (SELECT " + key_column(k) + from(file) +
         " WHERE pos = $1) AND pos > $1" + by_key(k) + " LIMIT 1)";
}

std::string select_all(const std::string& file, int k, bool with_rec, int nkeys) {
  return columns(k, with_rec, nkeys) + from(file) + by_key(k);
}

std::string select_scan(const std::string& file, int k) {
  return columns(k, true, 0) + from(file) + by_key(k);
}

std::string insert_record(const std::string& file, int nkeys) {
  std::string cols = "rec", vals = "$1";
  for (int k = 0; k < nkeys; ++k) {
    cols += ", " + key_column(k);
    vals += ", $" + std::to_string(k + 2);
  }
  return "INSERT INTO \"" + file + "\"(" + cols + ") VALUES(" + vals + ") RETURNING pos";
}

// With two keys, rec is $1, k0 is $2, k1 is $3 and pos is $4. A pos that is gone is no error to
// the server, only a count of 0 rows.
std::string update_record(const std::string& file, int nkeys) {
  std::string set = "rec = $1";
  for (int k = 0; k < nkeys; ++k) set += ", " + key_column(k) + " = $" + std::to_string(k + 2);
  return "UPDATE \"" + file + "\" SET " + set + " WHERE pos = $" + std::to_string(nkeys + 2);
}

std::string delete_record(const std::string& file) {
  return "DELETE FROM \"" + file + "\" WHERE pos = $1";
}

// count(*) is a bigint, the 8-byte case of column_int when fetched in binary.
std::string count_records(const std::string& file) { return "SELECT count(*)" + from(file); }

}  // namespace qorzl::btv::pg_sql
