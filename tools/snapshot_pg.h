// The PostgreSQL side of a Snapshot (dirtools.h): one connection of its own in one REPEATABLE
// READ READ ONLY transaction, so the three tables are read as of one moment, or a borrowed
// Database's open transaction, so the view sees what its files write; and cursors that fetch
// their rows in batches. Internal to the tools.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "btv/pg.h"
#include "btv/pg_sql.h"
#include "tools/dirtools.h"

namespace qorzl::tools {

class PgRows {
 public:
  PgRows(PgView* view, std::string cursor, std::string file)
      : view_(view), cursor_(std::move(cursor)), file_(std::move(file)) {}
  ~PgRows();
  // The next row; false at the end or on a failure (*status then says it).
  bool next(Status* status);
  int32_t pos() const;
  std::string_view column(int c) const;

 private:
  PgView* view_;
  std::string cursor_;
  std::string file_;
  btv::pg_sql::Result batch_;
  int row_ = -1;
  bool last_ = false;  // the batch held is the last
  bool open_ = true;
};

class PgView {
 public:
  // Connects, begins the transaction and checks each table's layout against kDataFiles';
  // stale gets what Snapshot::stale() tells of each.
  static Status open(const std::string& conninfo, std::array<std::string, 3>* stale,
                     std::unique_ptr<PgView>* out);
  // The same checks inside db's open transaction (begun), every statement through
  // db.within: db must outlive the view, whose end leaves the transaction to db's owner.
  static Status borrow(btv::pg::Database& db, std::array<std::string, 3>* stale,
                       std::unique_ptr<PgView>* out);
  ~PgView();
  const std::string& name() const { return name_; }

  int64_t count(DataFile f);
  Status cursor(DataFile f, int k, bool with_rec, std::shared_ptr<PgRows>* out);
  Status find(DataFile f, int k, std::string_view folded_key, std::string* rec, int32_t* pos);
  Status at(DataFile f, int32_t pos, std::string* rec);
  // Runs sql with p in the view's transaction (results in binary unless binary is 0); null
  // when it failed, *code and *why then saying why.
  btv::pg_sql::Result run(const std::string& sql, const btv::pg_sql::Params& p, int binary,
                          Status::Code* code, std::string* why);

 private:
  PgView() = default;
  Status check_layouts(std::array<std::string, 3>* stale);
  Status failed(DataFile f, Status::Code code, const std::string& why) const;
  PGconn* conn_ = nullptr;          // owned
  btv::pg::Database* db_ = nullptr;  // borrowed, in place of conn_
  std::string name_;  // "host/dbname"
  int cursors_ = 0;
};

}  // namespace qorzl::tools
