// One open keyed file: its prepared statements, its current record and its transaction.
#include "btv/btv.h"

#include <algorithm>
#include <cstring>

#include "btv/damage.h"
#include "btv/fold.h"
#include "btv/ops.h"
#include "btv/refold.h"
#include "btv/schema.h"
#include "btv/sql.h"

namespace qorzl::btv {

namespace {

// Columns of every row statement (schema.h).
constexpr int kColPos = 0;
constexpr int kColKey = 1;
constexpr int kColRec = 2;

constexpr int64_t kLastPosition = 2147483647;

Status::Code code_of(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Status::Code::busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return Status::Code::corrupt;
    case SQLITE_CONSTRAINT: return Status::Code::invalid;
    default: return Status::Code::io_error;
  }
}

// Steps a statement that returns no row, resets it, and keeps SQLite's message on failure.
int step_once(sqlite3* db, sqlite3_stmt* s, std::string* why) {
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) *why = sqlite3_errmsg(db);
  sqlite3_reset(s);
  return rc == SQLITE_ROW ? SQLITE_DONE : rc;
}

struct KeyStatements {
  sql::Stmt equal;
  sql::Stmt equal_key;
  sql::Stmt greater;
  sql::Stmt greater_or_equal;
  sql::Stmt first;
  sql::Stmt first_key;
  sql::Stmt next_equal;
  sql::Stmt at;
  sql::Stmt scan;
};

// What a read of one row came to.
enum class Read { found, none, failed };  // failed: damaged, or refused by SQLite

}  // namespace

struct File::Impl {
  std::string name;
  std::string refolded;  // what open refolded, for the console
  Options options;
  schema::Layout layout;
  sql::Db db;  // before the statements, so they are finalized first
  std::vector<KeyStatements> by_key;
  sql::Stmt insert;
  sql::Stmt update;
  sql::Stmt erase;
  sql::Stmt count;
  sql::Stmt begin;       // for a write: takes the write lock at once
  sql::Stmt begin_read;  // for a read: a snapshot, made a write transaction by a later write
  sql::Stmt commit;
  sql::Stmt rollback;
  sql::Stmt savepoint;    // a call's own part of a transaction that holds earlier calls
  sql::Stmt release;
  sql::Stmt rollback_to;

  int64_t cur_pos = 0;  // 0: no current record
  int cur_keynum = 0;
  std::string cur_key;                 // folded key of the current record in cur_keynum's order
  std::string probe;                   // folded search key, kept to spare an allocation per call
  std::vector<std::string> rec_keys;   // folded keys of the record being written
  std::vector<std::string_view> columns;  // key columns of the row being read
  std::string judged;                  // the fold of a key field of the row being read

  bool in_txn = false;  // between begin() and commit() or rollback()
  bool began = false;   // SQLite's transaction is open: the first read or write issued BEGIN
  bool wrote = false;   // ... and a write was tried in it
  bool failed = false;
  bool reading = false;  // the transaction's first failure was a read
  bool unsynced = false;  // a commit since the last sync of the log did not wait for the disk
  bool held = false;      // SQLite's transaction stays open with earlier calls' writes in it
  bool lost_held = false;  // since begin(): SQLite rolled back the held calls on its own
  Status error;

  Status prepare_all();
  void clear_current() {
    cur_pos = 0;
    cur_keynum = 0;
    cur_key.clear();
  }
  bool open_sqlite(sqlite3_stmt* how, const char* op);
  bool touch(const char* op);
  Read read(sqlite3_stmt* s, void* buf, int keynum, const char* op);
  void refuse(const char* op, Status::Code code, const std::string& reason);
  void fold_record(const void* buf);
  void fail(const char* op, Status::Code code, const std::string& reason);
  void undo();
  bool start_write(const char* op, bool needs_current);
  bool rewrite(const char* op, const void* rec, int64_t pos, const char* gone);
  int record_at(int64_t pos, std::string* rec);
  void tell(const char* op, const void* rec) const {
    if (options.written) {
      options.written(name, op, std::string_view(static_cast<const char*>(rec),
                                                 static_cast<std::size_t>(layout.reclen)));
    }
  }
  bool finish_write();
  bool commit_now(Durability durability);
  bool hold();
  void drop_held();
  Status sync_log();
};

Status File::Impl::prepare_all() {
  sqlite3* d = db.get();
  int nk = static_cast<int>(layout.keys.size());
  by_key.resize(static_cast<std::size_t>(nk));
  for (int k = 0; k < nk; ++k) {
    KeyStatements& ks = by_key[static_cast<std::size_t>(k)];
    if (sql::prepare(d, schema::select_equal(k, true, nk), &ks.equal) != SQLITE_OK ||
        sql::prepare(d, schema::select_equal(k, false), &ks.equal_key) != SQLITE_OK ||
        sql::prepare(d, schema::select_greater(k, false, nk), &ks.greater) != SQLITE_OK ||
        sql::prepare(d, schema::select_greater(k, true, nk), &ks.greater_or_equal) != SQLITE_OK ||
        sql::prepare(d, schema::select_first(k, true, nk), &ks.first) != SQLITE_OK ||
        sql::prepare(d, schema::select_first(k, false), &ks.first_key) != SQLITE_OK ||
        sql::prepare(d, schema::select_next_equal(k, nk), &ks.next_equal) != SQLITE_OK ||
        sql::prepare(d, schema::select_at(k, nk), &ks.at) != SQLITE_OK ||
        sql::prepare(d, schema::select_scan(k), &ks.scan) != SQLITE_OK) {
      return Status::Corrupt(name + ": not a keyed record file: " + sqlite3_errmsg(d));
    }
  }
  if (sql::prepare(d, schema::insert_record(nk), &insert) != SQLITE_OK ||
      sql::prepare(d, schema::update_record(nk), &update) != SQLITE_OK ||
      sql::prepare(d, schema::kDeleteRecord, &erase) != SQLITE_OK ||
      sql::prepare(d, schema::kCountRecords, &count) != SQLITE_OK ||
      sql::prepare(d, "BEGIN IMMEDIATE", &begin) != SQLITE_OK ||
      sql::prepare(d, "BEGIN", &begin_read) != SQLITE_OK ||
      sql::prepare(d, "COMMIT", &commit) != SQLITE_OK ||
      sql::prepare(d, "ROLLBACK", &rollback) != SQLITE_OK ||
      sql::prepare(d, "SAVEPOINT qorzl_call", &savepoint) != SQLITE_OK ||
      sql::prepare(d, "RELEASE qorzl_call", &release) != SQLITE_OK ||
      sql::prepare(d, "ROLLBACK TO qorzl_call", &rollback_to) != SQLITE_OK) {
    return Status::Corrupt(name + ": not a keyed record file: " + sqlite3_errmsg(d));
  }
  rec_keys.resize(static_cast<std::size_t>(nk));
  columns.resize(static_cast<std::size_t>(nk));
  return Status::Ok();
}

// Steps a row statement whose parameters are bound; a sound row is read into buf and becomes
// the current record. A damaged one is refused before anything of it is copied.
Read File::Impl::read(sqlite3_stmt* s, void* buf, int keynum, const char* op) {
  sql::Reset reset(s);
  if (!touch(op)) return Read::failed;
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    const int64_t pos = sqlite3_column_int64(s, kColPos);
    if (buf) {
      std::string_view rec = sql::column_bytes(s, kColRec);
      for (std::size_t k = 0; k < columns.size(); ++k) {
        columns[k] = sql::column_bytes(s, schema::kFirstKeyColumn + static_cast<int>(k));
      }
      std::string why = damage(rec, layout.reclen, layout.keys, columns, options.texts, &judged);
      if (!why.empty()) {
        refuse(op, Status::Code::corrupt,
               "the record at position " + std::to_string(pos) + " is damaged: " + why);
        return Read::failed;
      }
      std::memcpy(buf, rec.data(), rec.size());
    }
    cur_pos = pos;
    cur_keynum = keynum;
    cur_key.assign(sql::column_bytes(s, kColKey));
    return Read::found;
  }
  if (rc != SQLITE_DONE) refuse(op, code_of(rc), sqlite3_errmsg(db.get()));
  return rc == SQLITE_DONE ? Read::none : Read::failed;
}

// A read that failed: inside a transaction it fails the transaction, so no write rests on it.
void File::Impl::refuse(const char* op, Status::Code code, const std::string& reason) {
  if (in_txn) {
    if (!failed) reading = true;
    fail(op, code, reason);
  } else {
    error = with_code(code, name + ": " + op + ": " + reason);
  }
}

void File::Impl::fold_record(const void* buf) {
  const char* rec = static_cast<const char*>(buf);
  for (std::size_t k = 0; k < layout.keys.size(); ++k) {
    fold_into(&rec_keys[k], rec + layout.keys[k].offset, layout.keys[k].length);
  }
}

void File::Impl::fail(const char* op, Status::Code code, const std::string& reason) {
  // Inside a transaction the first failure is the cause; later ones only follow from it.
  if (!(in_txn && failed)) error = with_code(code, name + ": " + op + ": " + reason);
  failed = true;
  undo();
}

void File::Impl::undo() {
  if (!began) return;
  began = false;
  std::string why;
  if (held) {
    if (sqlite3_get_autocommit(db.get())) {
      // SQLite rolled back the whole transaction on its own (disk full, I/O error): the held
      // calls are gone with this one.
      held = false;
      lost_held = true;
      wrote = true;
      error = with_code(error.code(), error.message() + " (the calls held before it were lost too)");
    } else {
      // Back to where this call began, then out of its savepoint: the held calls stay.
      step_once(db.get(), rollback_to.get(), &why);
      step_once(db.get(), release.get(), &why);
    }
  } else if (!sqlite3_get_autocommit(db.get())) {
    // SQLite may have rolled back on its own (disk full, I/O error).
    step_once(db.get(), rollback.get(), &why);
  }
  // The current record may have been one the rollback took away.
  if (wrote) clear_current();
  wrote = false;
}

// Undoes the held calls, with the open call's writes if any.
void File::Impl::drop_held() {
  undo();
  if (!held) return;
  held = false;
  if (!sqlite3_get_autocommit(db.get())) {
    std::string why;
    step_once(db.get(), rollback.get(), &why);
  }
  clear_current();
}

// Issues a BEGIN, asking the fault seam first.
bool File::Impl::open_sqlite(sqlite3_stmt* how, const char* op) {
  if (options.fault) {
    Status f = options.fault(name, "begin");
    if (!f.ok()) {
      fail(op, f.code(), f.message());
      return false;
    }
  }
  std::string why;
  // Inside a transaction that holds earlier calls, a call opens its own savepoint.
  int rc = step_once(db.get(), held ? savepoint.get() : how, &why);
  if (rc != SQLITE_DONE) {
    fail(op, code_of(rc), why);
    return false;
  }
  began = true;
  return true;
}

// A read inside the host's transaction opens SQLite's, so the call's reads of this file share
// one snapshot and one round of locks; outside it (or once it failed) each read stands alone.
bool File::Impl::touch(const char* op) {
  if (!in_txn || failed || began) return true;
  if (open_sqlite(begin_read.get(), op)) return true;
  reading = true;
  return false;
}

bool File::Impl::start_write(const char* op, bool needs_current) {
  if (in_txn && failed) return false;
  if (needs_current && cur_pos == 0) {
    fail(op, Status::Code::invalid, "no current record");
    return false;
  }
  if (options.fault) {
    Status f = options.fault(name, op);
    if (!f.ok()) {
      fail(op, f.code(), f.message());
      return false;
    }
  }
  if (!began && !open_sqlite(begin.get(), op)) return false;
  wrote = true;
  return true;
}

// Outside a transaction each write commits on its own.
bool File::Impl::finish_write() { return in_txn || commit_now(Durability::full); }

bool File::Impl::commit_now(Durability durability) {
  // The held calls commit with this one: from here the transaction is one whole, so a failure
  // rolls all of it back.
  if (held) {
    std::string why;
    if (began) step_once(db.get(), release.get(), &why);
    held = false;
    began = true;
    wrote = true;
  }
  if (options.fault) {
    Status f = options.fault(name, "commit");
    if (!f.ok()) {
      fail("commit", f.code(), f.message());
      return false;
    }
  }
  std::string why;
  int rc = step_once(db.get(), commit.get(), &why);
  if (rc != SQLITE_DONE) {
    fail("commit", code_of(rc), why);
    return false;
  }
  began = false;
  wrote = false;
  if (options.durability == Durability::normal) return true;
  unsynced = true;
  if (durability == Durability::normal) return true;
  // Committed already: a failed sync has nothing to roll back, it only leaves the file unsynced.
  error = sync_log();
  return error.ok();
}

// Ends the call and keeps its writes in SQLite's open transaction for a later commit.
bool File::Impl::hold() {
  if (!began) return true;
  if (held) {
    std::string why;
    if (step_once(db.get(), release.get(), &why) != SQLITE_DONE) {
      fail("commit", code_of(sqlite3_errcode(db.get())), why);
      return false;
    }
  } else if (!wrote) {
    undo();  // only read: nothing to keep
    return true;
  }
  held = true;
  began = false;
  wrote = false;
  return true;
}

// The connection commits with synchronous=NORMAL, so a commit has written its frames to the
// log without syncing it; one sync of the log makes them and every earlier commit durable,
// which is all a full commit adds in WAL mode. It goes through SQLite's own handle of the log,
// so it is SQLite's sync (and its sync of the directory when the log is new).
Status File::Impl::sync_log() {
  if (options.fault) {
    Status f = options.fault(name, "sync");
    if (!f.ok()) return with_code(f.code(), name + ": sync: " + f.message());
  }
  sqlite3_file* log = nullptr;
  int rc = sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc != SQLITE_OK) return with_code(code_of(rc), name + ": sync: " + sqlite3_errstr(rc));
  if (!log || !log->pMethods) return Status::IoError(name + ": sync: the log is not open");
  rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) return with_code(code_of(rc), name + ": sync: " + sqlite3_errstr(rc));
  unsynced = false;
  return Status::Ok();
}

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

File::~File() {
  if (impl_) impl_->drop_held();
}

Status File::open(const std::filesystem::path& path, int reclen, const Options& options,
                  std::unique_ptr<File>* out) {
  auto im = std::make_unique<Impl>();
  im->name = path.string();
  im->options = options;
  const std::string& name = im->name;

  std::error_code ec;
  std::filesystem::file_status fs = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(fs)) return Status::NotFound(name + ": no such file");
  if (!std::filesystem::is_regular_file(fs)) return Status::Invalid(name + ": not a regular file");

  std::string why;
  if (sql::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, &im->db, &why) != SQLITE_OK) {
    return Status::IoError(name + ": cannot open: " + why);
  }
  sqlite3* db = im->db.get();
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));

  Status st = schema::read_layout(db, name, &im->layout);
  if (!st.ok()) return st;
  if (im->layout.reclen != reclen) {
    return Status::Invalid(name + ": its records are " + std::to_string(im->layout.reclen) +
                           " bytes long, not " + std::to_string(reclen) + " as asked");
  }
  if (std::string why = texts_fault(options.texts, reclen); !why.empty()) {
    return Status::Invalid(name + ": " + why);
  }

  std::string mode;
  if (sql::query_text(db, "PRAGMA journal_mode = WAL", &mode) != SQLITE_OK) {
    return Status::IoError(name + ": cannot set journal mode: " + sqlite3_errmsg(db));
  }
  if (mode != "wal") return Status::IoError(name + ": SQLite keeps journal mode " + mode + ", not WAL");
  const char* sync = options.durability == Durability::normal ? "PRAGMA synchronous = NORMAL"
                                                               : "PRAGMA synchronous = FULL";
  if (sql::exec(db, sync) != SQLITE_OK) {
    return Status::IoError(name + ": cannot set synchronous: " + sqlite3_errmsg(db));
  }

  if (!schema::stale_fold(im->layout).empty()) {
    st = schema::refold(db, name, options, &im->layout, &im->refolded);
    if (!st.ok()) return st;
  }
  // From here on a commit waits for the disk only when it asks to (commit_now).
  if (sql::exec(db, "PRAGMA synchronous = NORMAL") != SQLITE_OK) {
    return Status::IoError(name + ": cannot set synchronous: " + sqlite3_errmsg(db));
  }

  st = im->prepare_all();
  if (!st.ok()) return st;
  out->reset(new File(std::move(im)));
  return Status::Ok();
}

const std::string& File::name() const { return impl_->name; }
const std::string& File::refolded() const { return impl_->refolded; }
int File::reclen() const { return impl_->layout.reclen; }
int File::nkeys() const { return static_cast<int>(impl_->layout.keys.size()); }

bool File::get(void* buf, const char* key, int keynum, int op) {
  Impl& im = *impl_;
  if (keynum < 0 || keynum >= nkeys()) return false;
  KeyStatements& ks = im.by_key[static_cast<std::size_t>(keynum)];
  sqlite3_stmt* s = nullptr;
  bool keyed = true;
  bool key_only = false;
  switch (op) {
    case kGetEqual: s = ks.equal.get(); break;
    case kGetGreater: s = ks.greater.get(); break;
    case kGetGreaterOrEqual: s = ks.greater_or_equal.get(); break;
    case kGetFirst: s = ks.first.get(); keyed = false; break;
    case kQueryEqual: s = ks.equal_key.get(); key_only = true; break;
    case kQueryFirst: s = ks.first_key.get(); keyed = false; key_only = true; break;
    default: return false;
  }
  if (keyed) {
    if (!key) return false;
    fold_into(&im.probe, key, im.layout.keys[static_cast<std::size_t>(keynum)].length);
    sql::bind_bytes(s, 1, im.probe);
  }
  return im.read(s, key_only ? nullptr : buf, keynum, "get") == Read::found;
}

int32_t File::position() const { return static_cast<int32_t>(impl_->cur_pos); }

bool File::get_at(void* buf, int32_t pos, int keynum) {
  Impl& im = *impl_;
  if (keynum < 0 || keynum >= nkeys() || pos <= 0) {
    im.clear_current();
    return false;
  }
  sqlite3_stmt* s = im.by_key[static_cast<std::size_t>(keynum)].at.get();
  sqlite3_bind_int64(s, 1, pos);
  Read r = im.read(s, buf, keynum, "get_at");
  if (r == Read::found) return true;
  im.clear_current();
  if (r == Read::failed && buf) std::memset(buf, 0, static_cast<std::size_t>(im.layout.reclen));
  return false;
}

bool File::next_equal(void* buf) {
  Impl& im = *impl_;
  if (im.cur_pos == 0) return false;
  sqlite3_stmt* s = im.by_key[static_cast<std::size_t>(im.cur_keynum)].next_equal.get();
  im.probe = im.cur_key;  // read() replaces cur_key, so bind a copy
  sql::bind_bytes(s, 1, im.probe);
  sqlite3_bind_int64(s, 2, im.cur_pos);
  return im.read(s, buf, im.cur_keynum, "next_equal") == Read::found;
}

bool File::insert(const void* buf) {
  Impl& im = *impl_;
  if (!buf) {
    if (!(im.in_txn && im.failed)) im.fail("insert", Status::Code::invalid, "no record given");
    return false;
  }
  if (!im.start_write("insert", false)) return false;
  im.fold_record(buf);
  sqlite3_stmt* s = im.insert.get();
  sqlite3_bind_blob(s, 1, buf, im.layout.reclen, SQLITE_STATIC);
  for (std::size_t k = 0; k < im.rec_keys.size(); ++k) {
    sql::bind_bytes(s, static_cast<int>(k) + 2, im.rec_keys[k]);
  }
  std::string why;
  int rc = step_once(im.db.get(), s, &why);
  if (rc != SQLITE_DONE) {
    if (why.find(schema::kPositionLimit) != std::string::npos) {
      why = "no position is left: positions end at " + std::to_string(kLastPosition);
    }
    im.fail("insert", code_of(rc), why);
    return false;
  }
  int64_t pos = sqlite3_last_insert_rowid(im.db.get());
  if (pos < 1 || pos > kLastPosition) {  // a file whose schema lost its position check
    im.fail("insert", Status::Code::invalid,
            "no position is left: positions end at " + std::to_string(kLastPosition));
    return false;
  }
  im.cur_pos = pos;
  im.cur_key = im.rec_keys[static_cast<std::size_t>(im.cur_keynum)];
  if (!im.finish_write()) return false;
  im.tell("insert", buf);
  return true;
}

// Writes rec at pos with the folds of its key fields; false (failed) unless one row changed.
bool File::Impl::rewrite(const char* op, const void* rec, int64_t pos, const char* gone) {
  fold_record(rec);
  sqlite3_stmt* s = update.get();
  int nk = static_cast<int>(rec_keys.size());
  sqlite3_bind_blob(s, 1, rec, layout.reclen, SQLITE_STATIC);
  for (int k = 0; k < nk; ++k) sql::bind_bytes(s, k + 2, rec_keys[static_cast<std::size_t>(k)]);
  sqlite3_bind_int64(s, nk + 2, pos);
  std::string why;
  int rc = step_once(db.get(), s, &why);
  if (rc != SQLITE_DONE) {
    fail(op, code_of(rc), why);
    return false;
  }
  if (sqlite3_changes(db.get()) != 1) {
    fail(op, Status::Code::not_found, gone);
    return false;
  }
  return true;
}

// The bytes of the record at pos, whatever they hold; SQLITE_ROW when one is there.
int File::Impl::record_at(int64_t pos, std::string* rec) {
  sqlite3_stmt* s = by_key[0].at.get();
  sql::Reset reset(s);
  sqlite3_bind_int64(s, 1, pos);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) rec->assign(sql::column_bytes(s, kColRec));
  return rc;
}

bool File::update(const void* buf) {
  Impl& im = *impl_;
  if (!buf) {
    if (!(im.in_txn && im.failed)) im.fail("update", Status::Code::invalid, "no record given");
    return false;
  }
  if (!im.start_write("update", true)) return false;
  if (!im.rewrite("update", buf, im.cur_pos, "the current record is gone")) return false;
  im.cur_key = im.rec_keys[static_cast<std::size_t>(im.cur_keynum)];
  if (!im.finish_write()) return false;
  im.tell("update", buf);
  return true;
}

bool File::rekey(int32_t pos) {
  Impl& im = *impl_;
  if (!im.start_write("rekey", false)) return false;
  im.clear_current();
  const std::string where = "the record at position " + std::to_string(pos);
  std::string rec;
  const int rc = im.record_at(pos, &rec);
  if (rc != SQLITE_ROW) {
    if (rc == SQLITE_DONE) {
      im.fail("rekey", Status::Code::not_found, "no record is at position " + std::to_string(pos));
    } else {
      im.fail("rekey", code_of(rc), sqlite3_errmsg(im.db.get()));
    }
    return false;
  }
  if (rec.size() != static_cast<std::size_t>(im.layout.reclen)) {
    im.fail("rekey", Status::Code::invalid,
            where + " is " + std::to_string(rec.size()) + " bytes long, not " +
                std::to_string(im.layout.reclen) + ": its key fields cannot be told");
    return false;
  }
  if (!im.rewrite("rekey", rec.data(), pos, "the record is gone")) return false;
  return im.finish_write();
}

bool File::erase() {
  Impl& im = *impl_;
  if (!im.start_write("delete", true)) return false;
  // Only an observer needs what goes, so only then is it read.
  std::string gone;
  if (im.options.written && im.record_at(im.cur_pos, &gone) != SQLITE_ROW) gone.clear();
  sqlite3_stmt* s = im.erase.get();
  sqlite3_bind_int64(s, 1, im.cur_pos);
  std::string why;
  int rc = step_once(im.db.get(), s, &why);
  if (rc != SQLITE_DONE) {
    im.fail("delete", code_of(rc), why);
    return false;
  }
  if (sqlite3_changes(im.db.get()) != 1) {
    im.fail("delete", Status::Code::not_found, "the current record is gone");
    return false;
  }
  im.clear_current();
  if (!im.finish_write()) return false;
  if (im.options.written) {
    gone.resize(static_cast<std::size_t>(im.layout.reclen), '\0');
    im.tell("delete", gone.data());
  }
  return true;
}

Status File::begin() {
  Impl& im = *impl_;
  if (im.in_txn) return Status::Invalid(im.name + ": begin: a transaction is open already");
  im.in_txn = true;
  im.failed = false;
  im.reading = false;
  im.lost_held = false;
  im.error = Status::Ok();
  return Status::Ok();
}

Status File::commit(Durability durability) {
  Impl& im = *impl_;
  if (!im.in_txn) {
    if (!im.held || durability == Durability::held) return Status::Ok();
    im.in_txn = true;  // a failure of the held calls' commit is recorded as its cause
    im.failed = false;
    im.lost_held = false;
    Status result = im.commit_now(durability) ? Status::Ok() : im.error;
    im.in_txn = false;
    return result;
  }
  Status result;
  if (im.failed) {
    result = im.error;
  } else if (durability == Durability::held) {
    if (!im.hold()) result = im.error;
  } else if (im.wrote || im.held) {
    // Still inside the transaction while committing, so a failure is recorded as its cause.
    if (!im.commit_now(durability)) result = im.error;
  } else if (im.began) {
    im.undo();  // only read: nothing to keep, and no fault to ask about
  }
  im.in_txn = false;
  return result;
}

Status File::connection(sqlite3** out) {
  Impl& im = *impl_;
  if (!im.in_txn) return Status::Invalid(im.name + ": no transaction is open");
  if (im.failed) return im.error;
  if (!im.began && !im.open_sqlite(im.begin.get(), "begin")) return im.error;
  *out = im.db.get();
  return Status::Ok();
}

void File::rollback() {
  Impl& im = *impl_;
  im.undo();
  im.in_txn = false;
}

void File::rollback_held() {
  Impl& im = *impl_;
  im.drop_held();
  im.in_txn = false;
}

Status File::sync() {
  Impl& im = *impl_;
  if (im.wrote || im.held) {
    return Status::Invalid(im.name + ": sync: a transaction that wrote is open");
  }
  return im.unsynced ? im.sync_log() : Status::Ok();
}

bool File::unsynced() const { return impl_->unsynced; }
bool File::holding() const { return impl_->held; }
bool File::lost_held() const { return impl_->lost_held; }
bool File::failed() const { return impl_->failed; }
bool File::failed_reading() const { return impl_->failed && impl_->reading; }
const Status& File::last_error() const { return impl_->error; }

Status File::scan(int keynum, const std::function<void(int32_t pos, const char* rec)>& each) {
  Impl& im = *impl_;
  if (keynum < 0 || keynum >= nkeys()) {
    return Status::Invalid(im.name + ": scan: no key " + std::to_string(keynum));
  }
  sqlite3_stmt* s = im.by_key[static_cast<std::size_t>(keynum)].scan.get();
  sql::Reset reset(s);
  std::string rec(static_cast<std::size_t>(im.layout.reclen), '\0');
  int rc = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::string_view r = sql::column_bytes(s, kColRec);
    std::size_t n = std::min(r.size(), rec.size());
    std::fill(std::copy_n(r.data(), n, rec.begin()), rec.end(), '\0');
    each(static_cast<int32_t>(sqlite3_column_int64(s, kColPos)), rec.data());
  }
  if (rc != SQLITE_DONE) {
    return with_code(code_of(rc), im.name + ": scan: " + sqlite3_errmsg(im.db.get()));
  }
  return Status::Ok();
}

int64_t File::count() {
  sqlite3_stmt* s = impl_->count.get();
  sql::Reset reset(s);
  return sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
}

}  // namespace qorzl::btv
