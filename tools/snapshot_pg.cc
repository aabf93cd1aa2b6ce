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
// Rows per FETCH. next() also takes a batch smaller than this as the last one.
constexpr int kBatch = 1000;

const filedef& def(DataFile f) { return kDataFiles[static_cast<int>(f)]; }

std::string table(DataFile f) { return pg_table(def(f)); }

}  // namespace

// Runs on view_, a bare pointer, so the rows must go before the view does. A failure of the CLOSE
// is ignored.
PgRows::~PgRows() {
  Status::Code code;
  std::string why;
  if (open_) view_->run("CLOSE " + cursor_, {}, 1, &code, &why);
}

// Steps through the batch held and fetches another when it runs out. For 2500 rows the batches are
// 1000, 1000 and 500, and the short third sets last_, sparing a further FETCH. For 2000 rows the
// third comes back empty, which ends the reading as well.
bool PgRows::next(Status* status) {
  if (batch_ && ++row_ < PQntuples(batch_.get())) return true;
  if (last_ || !open_) return false;
  Status::Code code;
  std::string why;
  batch_ = view_->run("FETCH " + std::to_string(kBatch) + " FROM " + cursor_, {}, 1, &code, &why);
  if (!batch_) {
    *status = btv::with_code(code, file_ + ": cannot be read: " + why);
    open_ = false;  // the failure ended the transaction, and the cursor with it
    return false;
  }
  row_ = 0;
  last_ = PQntuples(batch_.get()) < kBatch;
  return PQntuples(batch_.get()) > 0;
}

// Column 0 of a row is the record's position. Like column(), this needs a next() that returned
// true, since before that no batch is held.
int32_t PgRows::pos() const { return static_cast<int32_t>(pg_sql::column_int(batch_.get(), row_, 0)); }
std::string_view PgRows::column(int c) const { return pg_sql::column_bytes(batch_.get(), row_, c); }

pg_sql::Result PgView::run(const std::string& sql, const pg_sql::Params& p, int binary,
                           Status::Code* code, std::string* why) {
  auto exec = [&](PGconn* c) {
    return pg_sql::Result(PQexecParams(c, sql.c_str(), p.size(), nullptr, p.values(), p.lengths(),
                                       p.formats(), binary));
  };
  if (!db_) {
    pg_sql::Result r = exec(conn_);
    return pg_sql::ran(r.get(), code, why) ? std::move(r) : pg_sql::Result();
  }
  pg_sql::Result out;
  // The lambda can hand back just a Status, so the rows leave through out, and a failure's code
  // and text travel in the Status and are unpacked below.
  Status s = db_->within([&](PGconn* c) {
    pg_sql::Result r = exec(c);
    Status::Code failed;
    std::string reason;
    if (!pg_sql::ran(r.get(), &failed, &reason)) return btv::with_code(failed, reason);
    out = std::move(r);
    return Status::Ok();
  });
  if (s.ok()) return out;
  *code = s.code();
  *why = s.message();
  return pg_sql::Result();
}

Status PgView::open(const std::string& conninfo, std::array<std::string, 3>* stale,
                    std::unique_ptr<PgView>* out) {
  std::string why;
  std::unique_ptr<PgView> v(new PgView());
  v->name_ = pg_sql::display_name(conninfo, &why);
  if (v->name_.empty()) return Status::Invalid("PostgreSQL: " + why);
  // libpq hands back a connection object even when connecting fails; v owns it from here, so the
  // early returns below close it through ~PgView.
  v->conn_ = PQconnectdb(pg_sql::with_timeouts(conninfo).c_str());
  if (PQstatus(v->conn_) != CONNECTION_OK) {
    why = PQerrorMessage(v->conn_);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return Status::IoError("cannot connect to " + v->name_ + ": " + why);
  }
  // Without this libpq prints server notices to stderr.
  PQsetNoticeProcessor(v->conn_, [](void*, const char*) {}, nullptr);
  Status::Code code;
  // A batch of rows is a short statement: one that takes long is a server that hangs.
  pg_sql::Result r(PQexec(v->conn_, "SET statement_timeout = 30000; "
                                    "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
  // PQexec returns the result of the last statement run and stops at the first that fails, so this
  // one check covers both the SET and the BEGIN.
  if (!pg_sql::ran(r.get(), &code, &why)) {
    return btv::with_code(code, v->name_ + ": cannot be read: " + why);
  }
  // PostgreSQL takes the transaction's snapshot at its first query, so the moment the view shows
  // is that of these checks, not of the BEGIN.
  Status s = v->check_layouts(stale);
  if (s.ok()) *out = std::move(v);
  return s;
}

Status PgView::borrow(btv::pg::Database& db, std::array<std::string, 3>* stale,
                      std::unique_ptr<PgView>* out) {
  std::unique_ptr<PgView> v(new PgView());
  v->name_ = db.name();
  // conn_ stays null, which keeps ~PgView from rolling back a transaction that is not the view's.
  v->db_ = &db;
  Status s = v->check_layouts(stale);
  if (s.ok()) *out = std::move(v);
  return s;
}

Status PgView::check_layouts(std::array<std::string, 3>* stale) {
  Status::Code code;
  std::string why;
  for (DataFile f : {DataFile::categories, DataFile::entries, DataFile::lines}) {
    const filedef& d = def(f);
    const std::string who = name_ + ": " + table(f);
    pg_sql::Params p;
    const std::string t = table(f);
    p.text(t);
    // Asked for as text (binary 0), as atoi and the test for 't' below need.
    pg_sql::Result r = run(pg_sql::kSelectFile, p, 0, &code, &why);
    if (!r) {
      // A not_found failure means the table that lists the layouts is itself absent; a query that
      // works but gives no row means just this file is not listed there.
      if (code == Status::Code::not_found) {
        return Status::NotFound(name_ + ": holds no qorzl tables (qorzl init or qorzl migrate "
                                        "makes them)");
      }
      return btv::with_code(code, who + ": cannot be read: " + why);
    }
    if (PQntuples(r.get()) == 0) return Status::NotFound(who + ": no such table of qorzl's");
    btv::schema::Layout layout;
    layout.version = std::atoi(PQgetvalue(r.get(), 0, 1));
    layout.reclen = std::atoi(PQgetvalue(r.get(), 0, 2));
    layout.unicode = PQgetvalue(r.get(), 0, 3);
    r = run(pg_sql::kSelectKeys, p, 0, &code, &why);
    if (!r) return btv::with_code(code, who + ": cannot be read: " + why);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      layout.keys.push_back({std::atoi(PQgetvalue(r.get(), i, 1)), std::atoi(PQgetvalue(r.get(), i, 2)),
                             PQgetvalue(r.get(), i, 3)[0] == 't'});
    }
    bool same = layout.reclen == d.reclen && static_cast<int>(layout.keys.size()) == d.nkeys;
    // same is already false when the key counts differ, so layout.keys[k] stays in range. Keys are
    // compared by number: the same keys in another order do not match.
    for (int k = 0; same && k < d.nkeys; ++k) {
      const btv::KeySpec& ks = layout.keys[static_cast<std::size_t>(k)];
      same = ks.offset == d.keys[k].offset && ks.length == d.keys[k].length && ks.dups == d.keys[k].dups;
    }
    if (!same) {
      return Status::Corrupt(who + ": its record length or keys are not those of " + d.name +
                             " (records of " + std::to_string(layout.reclen) + " bytes, " +
                             std::to_string(layout.keys.size()) + " keys)");
    }
    (*stale)[static_cast<std::size_t>(f)] = btv::schema::stale_fold(layout);
  }
  return Status::Ok();
}

PgView::~PgView() {
  if (!conn_) return;
  if (PQstatus(conn_) == CONNECTION_OK) pg_sql::Result(PQexec(conn_, "ROLLBACK"));
  PQfinish(conn_);
}

Status PgView::failed(DataFile f, Status::Code code, const std::string& why) const {
  return btv::with_code(code, name_ + ": " + table(f) + ": cannot be read: " + why);
}

// 0 stands for a failed query as well as for an empty table.
int64_t PgView::count(DataFile f) {
  Status::Code code;
  std::string why;
  pg_sql::Result r = run(pg_sql::count_records(table(f)), {}, 1, &code, &why);
  if (!r || PQntuples(r.get()) != 1) return 0;
  return pg_sql::column_int(r.get(), 0, 0);
}

Status PgView::cursor(DataFile f, int k, bool with_rec, std::shared_ptr<PgRows>* out) {
  // A number per cursor lets several be open in the one transaction: qorzl_view_1, then
  // qorzl_view_2.
  const std::string name = "qorzl_view_" + std::to_string(++cursors_);
  Status::Code code;
  std::string why;
  pg_sql::Result r = run("DECLARE " + name + " NO SCROLL CURSOR FOR " +
                             pg_sql::select_all(table(f), k, with_rec, def(f).nkeys),
                         {}, 1, &code, &why);
  if (!r) return failed(f, code, why);
  *out = std::make_shared<PgRows>(this, name, name_ + ": " + table(f));
  return Status::Ok();
}

Status PgView::find(DataFile f, int k, std::string_view folded_key, std::string* rec, int32_t* pos) {
  pg_sql::Params p;
  p.bytes(folded_key);
  Status::Code code;
  std::string why;
  pg_sql::Result r = run(pg_sql::select_equal(table(f), k, true, def(f).nkeys), p, 1, &code, &why);
  if (!r) return failed(f, code, why);
  // No match is Ok with *rec and *pos untouched, so a caller must set *pos to 0 beforehand to tell
  // it from a hit. If several records share the key, the first row is the one given.
  if (PQntuples(r.get()) == 0) return Status::Ok();
  rec->assign(pg_sql::column_bytes(r.get(), 0, 2));
  *pos = static_cast<int32_t>(pg_sql::column_int(r.get(), 0, 0));
  return Status::Ok();
}

Status PgView::at(DataFile f, int32_t pos, std::string* rec) {
  pg_sql::Params p;
  p.int4(pos);
  Status::Code code;
  std::string why;
  pg_sql::Result r = run(pg_sql::select_at(table(f), 0, def(f).nkeys), p, 1, &code, &why);
  if (!r) return failed(f, code, why);
  // Unlike in find(), no row is an error here, reported as NotFound.
  if (PQntuples(r.get()) == 0) {
    return Status::NotFound(std::string(def(f).name) + ": no record at position " + std::to_string(pos));
  }
  rec->assign(pg_sql::column_bytes(r.get(), 0, 2));
  return Status::Ok();
}

}  // namespace qorzl::tools
