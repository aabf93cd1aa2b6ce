// A Snapshot of the three tables on PostgreSQL (see snapshot_pg.h).
#include "tools/snapshot_pg.h"

#include <cstdlib>

#include "btv/fold.h"
#include "btv/ops.h"
#include "btv/schema.h"
#include "frame/records.h"
#include "tools/pg_files.h"

namespace qorzl::tools {

namespace {

namespace pg_sql = btv::pg_sql;
// Rows asked for by one FETCH. next() also takes a batch shorter than this as the end of the
// cursor.
constexpr int kBatch = 1000;

// Indexed by the enum's value, so kDataFiles must be in the order of DataFile.
const filedef& def(DataFile f) { return kDataFiles[static_cast<int>(f)]; }

std::string table(DataFile f) { return pg_table(def(f)); }

// Runs one statement with its parameters, leaving their types to the server to infer. Results come
// back in binary unless binary is 0, which open() passes for the columns it reads as text with
// atoi.
pg_sql::Result run(PGconn* c, const std::string& sql, const pg_sql::Params& p = {}, int binary = 1) {
  return pg_sql::Result(PQexecParams(c, sql.c_str(), p.size(), nullptr, p.values(), p.lengths(),
                                     p.formats(), binary));
}

}  // namespace

// Closes the cursor on the connection that PgView owns, so the rows must be destroyed before their
// view.
PgRows::~PgRows() {
  if (open_) pg_sql::Result(PQexec(conn_, ("CLOSE " + cursor_).c_str()));
}

// Steps through the batch held and fetches another when it is used up. For 2500 rows the batches
// hold 1000, 1000 and 500, and the short third one ends the reading. For 2000 rows a third FETCH
// returns none, and that ends it.
bool PgRows::next(Status* status) {
  // row_ stays at the first row after a fetch, so the step comes before the test.
  if (batch_ && ++row_ < PQntuples(batch_.get())) return true;
  if (last_ || !open_) return false;
  batch_ = run(conn_, "FETCH " + std::to_string(kBatch) + " FROM " + cursor_);
  Status::Code code;
  std::string why;
  if (!pg_sql::ran(batch_.get(), &code, &why)) {
    *status = btv::with_code(code, file_ + ": cannot be read: " + why);
    // Without this the next call would take the failed result for a batch.
    batch_.reset();
    return false;
  }
  row_ = 0;
  last_ = PQntuples(batch_.get()) < kBatch;
  return PQntuples(batch_.get()) > 0;
}

// Column 0 of the select is the record's position. This and column() may be called only after
// next() returned true.
int32_t PgRows::pos() const { return static_cast<int32_t>(pg_sql::column_int(batch_.get(), row_, 0)); }
std::string_view PgRows::column(int c) const { return pg_sql::column_bytes(batch_.get(), row_, c); }

// Fills *out last, once the three tables have passed. Until then v owns the connection, so a
// return on any failure closes it through the destructor.
Status PgView::open(const std::string& conninfo, std::array<std::string, 3>* stale,
                    std::unique_ptr<PgView>* out) {
  std::string why;
  std::unique_ptr<PgView> v(new PgView());
  v->name_ = pg_sql::display_name(conninfo, &why);
  if (v->name_.empty()) return Status::Invalid("PostgreSQL: " + why);
  v->conn_ = PQconnectdb(pg_sql::with_timeouts(conninfo).c_str());
  if (PQstatus(v->conn_) != CONNECTION_OK) {
    // libpq ends its messages with a newline, which would break the one-line status.
    why = PQerrorMessage(v->conn_);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return Status::IoError("cannot connect to " + v->name_ + ": " + why);
  }
  // libpq would otherwise print the server's notices on stderr, among the tool's own output.
  PQsetNoticeProcessor(v->conn_, [](void*, const char*) {}, nullptr);
  Status::Code code;
  // A batch of rows is a short statement: one that takes long is a server that hangs.
  pg_sql::Result r(PQexec(v->conn_, "SET statement_timeout = 30000; "
                                    "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
  // PQexec returns the result of the last command run, or of the one that failed, so this one test
  // covers both the SET and the BEGIN.
  if (!pg_sql::ran(r.get(), &code, &why)) {
    return btv::with_code(code, v->name_ + ": cannot be read: " + why);
  }
  for (DataFile f : {DataFile::categories, DataFile::entries, DataFile::lines}) {
    const filedef& d = def(f);
    const std::string who = v->name_ + ": " + table(f);
    pg_sql::Params p;
    const std::string t = table(f);
    // The table's name is the one parameter of both queries below, so p serves twice.
    p.text(t);
    r = run(v->conn_, pg_sql::kSelectFile, p, 0);
    if (!pg_sql::ran(r.get(), &code, &why)) {
      // Here the queried relation itself is missing, so the database was not set up at all. An
      // empty result, tested next, means that just this table is not registered.
      if (code == Status::Code::not_found) {
        return Status::NotFound(v->name_ + ": holds no qorzl tables (qorzl init or qorzl migrate "
                                           "makes them)");
      }
      return btv::with_code(code, who + ": cannot be read: " + why);
    }
    if (PQntuples(r.get()) == 0) return Status::NotFound(who + ": no such table of qorzl's");
    btv::schema::Layout layout;
    layout.version = std::atoi(PQgetvalue(r.get(), 0, 1));
    layout.reclen = std::atoi(PQgetvalue(r.get(), 0, 2));
    layout.unicode = PQgetvalue(r.get(), 0, 3);
    r = run(v->conn_, pg_sql::kSelectKeys, p, 0);
    if (!pg_sql::ran(r.get(), &code, &why)) return btv::with_code(code, who + ": cannot be read: " + why);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      // A boolean in text format reads t or f.
      layout.keys.push_back({std::atoi(PQgetvalue(r.get(), i, 1)), std::atoi(PQgetvalue(r.get(), i, 2)),
                             PQgetvalue(r.get(), i, 3)[0] == 't'});
    }
    // The number of keys is compared first, which keeps the loop below within layout.keys. The
    // keys are then compared in order, by offset, length and whether they allow duplicates.
    bool same = layout.reclen == d.reclen && static_cast<int>(layout.keys.size()) == d.nkeys;
    for (int k = 0; same && k < d.nkeys; ++k) {
      const btv::KeySpec& ks = layout.keys[static_cast<std::size_t>(k)];
      same = ks.offset == d.keys[k].offset && ks.length == d.keys[k].length && ks.dups == d.keys[k].dups;
    }
    // The tools read fields at the offsets of their own structs, so a table laid out otherwise is
    // refused before a record is read.
    if (!same) {
      return Status::Corrupt(who + ": its record length or keys are not those of " + d.name +
                             " (records of " + std::to_string(layout.reclen) + " bytes, " +
                             std::to_string(layout.keys.size()) + " keys)");
    }
    (*stale)[static_cast<std::size_t>(f)] = btv::schema::stale_fold(layout);
  }
  *out = std::move(v);
  return Status::Ok();
}

PgView::~PgView() {
  // The transaction was read only, so rolling it back loses nothing. conn_ is still null when
  // open() failed on the connection string, and PQfinish accepts null.
  if (conn_ && PQstatus(conn_) == CONNECTION_OK) pg_sql::Result(PQexec(conn_, "ROLLBACK"));
  PQfinish(conn_);
}

// Turns a result already known to have failed into a status that names the table. Call it before r
// is freed.
Status PgView::failed(DataFile f, const PGresult* r) const {
  Status::Code code;
  std::string why;
  pg_sql::ran(r, &code, &why);
  return btv::with_code(code, name_ + ": " + table(f) + ": cannot be read: " + why);
}

// Gives 0 for a failed query as well as for an empty table, so the number alone does not show an
// error.
int64_t PgView::count(DataFile f) {
  pg_sql::Result r = run(conn_, pg_sql::count_records(table(f)));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return 0;
  return pg_sql::column_int(r.get(), 0, 0);
}

Status PgView::cursor(DataFile f, int k, bool with_rec, std::shared_ptr<PgRows>* out) {
  // The counter gives every cursor a name of its own (qorzl_view_1, qorzl_view_2), so several can
  // be open at once on the one connection.
  const std::string name = "qorzl_view_" + std::to_string(++cursors_);
  // A cursor without HOLD lives only inside a transaction, here the one open() began. NO SCROLL
  // suffices, as next() reads forward.
  pg_sql::Result r = run(conn_, "DECLARE " + name + " NO SCROLL CURSOR FOR " +
                                    pg_sql::select_all(table(f), k, with_rec, def(f).nkeys));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return failed(f, r.get());
  *out = std::make_shared<PgRows>(conn_, name, name_ + ": " + table(f));
  return Status::Ok();
}

Status PgView::find(DataFile f, int k, std::string_view folded_key, std::string* rec, int32_t* pos) {
  pg_sql::Params p;
  p.bytes(folded_key);
  pg_sql::Result r = run(conn_, pg_sql::select_equal(table(f), k, true, def(f).nkeys), p);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return failed(f, r.get());
  // No match is not an error: rec and pos keep what they held. The caller presets pos to 0 and
  // tests it, as settle() does in rewrites.cc.
  if (PQntuples(r.get()) == 0) return Status::Ok();
  // Column 2 is the record, as in at(). Where the key allows duplicates, the first row returned is
  // taken.
  rec->assign(pg_sql::column_bytes(r.get(), 0, 2));
  *pos = static_cast<int32_t>(pg_sql::column_int(r.get(), 0, 0));
  return Status::Ok();
}

Status PgView::at(DataFile f, int32_t pos, std::string* rec) {
  pg_sql::Params p;
  p.int4(pos);
  pg_sql::Result r = run(conn_, pg_sql::select_at(table(f), 0, def(f).nkeys), p);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return failed(f, r.get());
  // Unlike in find(), a missing record is an error here, since the caller named a position.
  if (PQntuples(r.get()) == 0) {
    return Status::NotFound(std::string(def(f).name) + ": no record at position " + std::to_string(pos));
  }
  rec->assign(pg_sql::column_bytes(r.get(), 0, 2));
  return Status::Ok();
}

}  // namespace qorzl::tools
