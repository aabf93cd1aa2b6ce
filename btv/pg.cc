// The PostgreSQL keyed files: a session (the connection and its one transaction) shared by
// the files opened on it, each with its own prepared statements and current record.
#include "btv/pg.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "btv/damage.h"
#include "btv/fold.h"
#include "btv/ops.h"
#include "btv/pg_sql.h"
#include "btv/pg_wire.h"
#include "btv/schema.h"

namespace qorzl::btv::pg {

namespace {

using pg_sql::Params;
using pg_sql::Result;
using Clock = std::chrono::steady_clock;

// Keeps fixed-length records as rows of PostgreSQL tables, with their folded keys in columns
// beside them. Database opens a Session and hands out FileImpl objects that share it, so a failure
// or rollback through one file takes the writes of them all. An explicit begin only marks the
// session; BEGIN goes to the server with the first read or write after it. A write outside such a
// transaction opens and commits its own. Records on their way to a caller's buffer are judged by
// read() first.
constexpr int kColPos = 0;
constexpr int kColKey = 1;
constexpr int kColRec = 2;
// From here on a read's row holds the stored key columns, key k's in column 3 + k. The selects
// built in pg_sql have to keep this order.
constexpr int kFirstKeyColumn = 3;

constexpr std::chrono::milliseconds kFirstBackoff{100};
// The wait doubles after each refused connection until it meets this cap: 100, 200, 400 ms and so
// on to 6400, then 10000 instead of 12800.
constexpr std::chrono::milliseconds kLastBackoff{10000};

// none is an answer and leaves the transaction usable. failed has already been recorded in the
// session when it comes from FileImpl::read(), but not when it comes from record_at().
enum class Read { found, none, failed };

}  // namespace

class FileImpl;

struct Session {
  Session(std::string info, std::string display, Options o)
      : conninfo(std::move(info)), name(std::move(display)), options(std::move(o)),
        wire(options.statement_deadline) {}

  std::string conninfo;  // may carry a password: never in a message
  std::string name;
  Options options;
  pg_wire::Wire wire;
  uint64_t generation = 0;  // one per connection made: statements are prepared per connection
  uint64_t opened = 0;      // statement sets named, which names them apart
  // Files whose statements went into the pipeline since the last round: a round that failed
  // may have skipped them.
  std::vector<FileImpl*> preparing;
  uint64_t era = 0;         // moves on at each BEGIN and each write: what a file read may be stale
  // Until this moment ensure() answers with an error instead of trying, so a server that is down
  // does not cost each call a connection attempt.
  Clock::time_point next_try{};
  std::chrono::milliseconds backoff{0};
  // Not owned: a FileImpl enters itself when constructed and leaves in its destructor.
  std::vector<FileImpl*> files;

  // The caller's transaction, from begin() to commit() or rollback(), where began is the server's.
  // in_txn without began has touched nothing yet or has been undone; began without in_txn is a
  // single write under way.
  bool in_txn = false;
  bool began = false;
  // Decides what commit() does with a sound transaction: with this set it is committed, without it
  // rolled back, as there is nothing to keep.
  bool wrote = false;
  // Within a caller's transaction the first failure sticks: later writes are refused and commit()
  // returns the error kept, until begin() clears it.
  bool failed = false;
  bool reading = false;
  // Set by a commit not yet known to be on the disk, cleared by one that waited or by sync().
  // Under a session durability of normal, commits leave it alone.
  bool unsynced = false;
  Status error;

  bool connected() const { return wire.open(); }
  // After each round or rollback sent: the statements prepared in a failed one are made again.
  void rounded(bool ok);
  // stepwise: a reconnect, which waits no longer than options.reconnect_wait.
  Status connect(bool stepwise = false);
  Status ensure(const std::string& who, const char* op);
  // The pause before the next try doubles from the first. After a server that did not
  // answer it is at least the deadline, so that a hung server holds the caller (the host's
  // loop) for at most half the time while it is tried again.
  void back_off(bool silent) {
    backoff = backoff.count() == 0 ? kFirstBackoff : std::min(backoff * 2, kLastBackoff);
    if (silent) backoff = std::max(backoff, options.statement_deadline);
    next_try = Clock::now() + backoff;
  }
  // After a lost connection: it is forgotten, and its transaction with it. A connection that
  // broke is tried again at once, one that went silent after a pause.
  void forget(bool silent) {
    wire.drop();
    began = false;
    backoff = std::chrono::milliseconds(0);
    next_try = Clock::now();
    if (silent) back_off(true);
  }
  // A failed round's reason for the caller: a lost connection is forgotten and named.
  void judge(const pg_wire::Failure& f, Status::Code* code, std::string* why) {
    *code = f.code;
    *why = f.why;
    if (f.lost) {
      forget(f.silent);
      *why = "the connection to " + name + " was lost: " + f.why;
    }
  }
  // SQL outside the pipeline (several statements, or text parameters), bounded as the rest.
  bool plain(const char* sql, const std::vector<std::string>& args, Result* out,
             Status::Code* code, std::string* why) {
    pg_wire::Failure f;
    const bool ok = wire.plain(sql, args, out, &f);
    rounded(ok);
    if (!ok) judge(f, code, why);
    return ok;
  }
  void fail(const std::string& who, const char* op, Status::Code code, const std::string& why);
  void refuse(const std::string& who, const char* op, Status::Code code, const std::string& why);
  // A failed round inside the transaction: a statement queued before the caller's (a
  // deferred write) fails the transaction in its own name; true when it did.
  bool fail_deferred(const pg_wire::Failure& f, const std::string& who, const char* op) {
    if (f.lost || (f.who == who && f.op == op)) return false;
    fail(f.who.empty() ? who : f.who, f.op.c_str(), f.code, f.why);
    return true;
  }
  void undo();
  Status ask(const std::string& who, const char* op) {
    return options.fault ? options.fault(who, op) : Status::Ok();
  }
  bool open_txn(const std::string& who, const char* op);
  bool commit_now(const std::string& who, Durability durability);
  Status begin(const std::string& who);
  Status commit(const std::string& who, Durability durability);
  void rollback() {
    undo();
    in_txn = false;
  }
  Status sync(const std::string& who);
};

Status Session::connect(bool stepwise) {
  bool silent = false, pending = false;
  Status st = wire.connect(conninfo, &silent, stepwise ? options.reconnect_wait : std::chrono::milliseconds(0),
                           &pending);
  if (pending) return Status::IoError("connecting to " + name + ": " + st.message());
  if (!st.ok()) {
    back_off(silent);
    return Status::IoError("cannot connect to " + name + ": " + st.message());
  }
  // The server gives up on a slow statement before this side's deadline drops the link, and
  // a lock wait ends well before either.
  const int64_t deadline = std::max<int64_t>(4, options.statement_deadline.count());
  const int64_t statement = std::min<int64_t>(30000, deadline * 3 / 4);
  const int64_t lock = std::clamp<int64_t>(options.busy_timeout.count(), 1, deadline / 2);
  // A connection this side dropped at its deadline may live on at the server, holding its
  // transaction's locks against the other hosts, until the server ends it for idling.
  const int64_t idle = std::max<int64_t>(10000, 2 * deadline);
  const std::string set = "SET statement_timeout = " + std::to_string(statement) +
                          "; SET lock_timeout = " + std::to_string(lock) +
                          "; SET idle_in_transaction_session_timeout = " + std::to_string(idle);
  Status::Code code;
  std::string why;
  const auto tried = backoff;
  if (!plain(set.c_str(), {}, nullptr, &code, &why)) {
    wire.drop();
    backoff = tried;  // the failed round's own pause gives way to this try's
    back_off(false);
    return Status::IoError("cannot set up the connection to " + name + ": " + why);
  }
  ++generation;
  backoff = std::chrono::milliseconds(0);
  return Status::Ok();
}

namespace {

bool peer_closed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

Status Session::ensure(const std::string& who, const char* op) {
  // A server that went away while nothing was asked of it (a restart) has closed its end:
  // seen here without waiting, so the first call after it does not fail on the dead link.
  if (wire.open() && !in_txn && peer_closed(PQsocket(wire.conn()))) wire.drop();
  if (wire.open()) return Status::Ok();
  Status s;
  const auto now = Clock::now();
  if (now < next_try) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next_try - now);
    s = Status::IoError("not connected to " + name + "; next try in " + std::to_string(ms.count()) +
                        " ms");
  } else {
    s = connect(true);
  }
  return s.ok() ? s : with_code(s.code(), who + ": " + op + ": " + s.message());
}

class FileImpl final : public KeyedFile {
 public:
  FileImpl(std::shared_ptr<Session> s, std::string table, schema::Layout layout, Options o)
      : s_(std::move(s)), table_(std::move(table)), layout_(std::move(layout)), options_(std::move(o)) {
    name_ = s_->name + ": " + table_;
    prefix_ = table_ + "#" + std::to_string(++s_->opened) + ".";
    s_->files.push_back(this);
    const std::size_t nk = layout_.keys.size();
    rec_keys_.resize(nk);
    columns_.resize(nk);
  }
  ~FileImpl() override {
    auto& fs = s_->files;
    fs.erase(std::remove(fs.begin(), fs.end(), this), fs.end());
    auto& ps = s_->preparing;
    ps.erase(std::remove(ps.begin(), ps.end(), this), ps.end());
    if (fs.empty()) s_->rollback();
  }

  const std::string& name() const override { return name_; }
  int reclen() const override { return layout_.reclen; }
  int nkeys() const override { return static_cast<int>(layout_.keys.size()); }

  bool get(void* buf, const char* key, int keynum, int op) override;
  int32_t position() const override { return static_cast<int32_t>(cur_pos_); }
  bool get_at(void* buf, int32_t pos, int keynum) override;
  bool next_equal(void* buf) override;
  bool insert(const void* buf) override;
  Status append(const void* buf);
  const Session* session() const { return s_.get(); }
  bool update(const void* buf) override;
  bool erase() override;
  bool rekey(int32_t pos) override;

  Status begin() override { return s_->begin(name_); }
  Status commit(Durability durability) override { return s_->commit(name_, durability); }
  void rollback() override { s_->rollback(); }
  Status sync() override { return s_->sync(name_); }
  bool unsynced() const override { return s_->unsynced; }
  bool failed() const override { return s_->failed; }
  bool failed_reading() const override { return s_->failed && s_->reading; }
  const Status& last_error() const override { return s_->error; }

  Status scan(int keynum, const std::function<void(int32_t pos, const char* rec)>& each) override;
  int64_t count() override;

  void committed() { wrote_ = false; }
  // Its statements may not all be on the server: they are made again, under other names.
  void unprepare() {
    prepared_ = 0;
    prefix_ = table_ + "#" + std::to_string(++s_->opened) + ".";
  }
  // The session's rollback took this file's writes away, and perhaps its current record.
  void undone() {
    if (wrote_) clear_current();
    wrote_ = false;
  }

 private:
  enum Stmt {
    equal, equal_key, greater, greater_or_equal, first, first_key, next, at, at_and_next, scan_all,
    kPerKey
  };
  std::string stmt_name(int k, int which) const {
    return prefix_ + std::to_string(k) + "." + std::to_string(which);
  }
  std::string stmt_name(const char* what) const { return prefix_ + what; }
  bool prepare_all();
  Result run(const std::string& stmt, const Params& p, const char* op, Status::Code* code,
             std::string* why);
  // Queues a write whose only answer is that it changed its one row, read by the next round.
  bool defer(const char* stmt, const Params& p, const char* op, const char* gone);
  void clear_current() {
    cur_pos_ = 0;
    cur_keynum_ = 0;
    cur_key_.clear();
    cur_era_ = 0;
  }
  void keep_current(const void* rec) {
    cur_rec_.assign(static_cast<const char*>(rec), static_cast<std::size_t>(layout_.reclen));
    cur_era_ = s_->era;
  }
  bool touch(const char* op);
  Result fetch(const std::string& stmt, const Params& p, const char* op);
  // Makes a row of a result (or one read ahead) the current record, judged for damage first.
  Read take(int64_t pos, std::string_view key, std::string_view rec,
            const std::vector<std::string_view>& columns, void* buf, int keynum, const char* op);
  Read take(const PGresult* r, int row, void* buf, int keynum, const char* op);
  Read read(const std::string& stmt, const Params& p, void* buf, int keynum, const char* op);
  void keep_ahead(const PGresult* r, int row, int64_t from, int keynum);
  void fold_record(const void* buf) {
    const char* rec = static_cast<const char*>(buf);
    for (std::size_t k = 0; k < layout_.keys.size(); ++k) {
      fold_into(&rec_keys_[k], rec + layout_.keys[k].offset, layout_.keys[k].length);
    }
  }
  void fail(const char* op, Status::Code code, const std::string& why) { s_->fail(name_, op, code, why); }
  bool start_write(const char* op, bool needs_current);
  bool finish_write() { return s_->in_txn || s_->commit_now(name_, Durability::full); }
  bool rewrite(const char* op, const void* rec, int64_t pos, const char* gone);
  Read record_at(int64_t pos, const char* op, std::string* rec, Status::Code* code, std::string* why);
  void tell(const char* op, const void* rec) const {
    if (options_.written) {
      options_.written(name_, op, std::string_view(static_cast<const char*>(rec),
                                                   static_cast<std::size_t>(layout_.reclen)));
    }
  }

  std::shared_ptr<Session> s_;
  std::string table_;
  std::string name_;
  std::string prefix_;  // of its prepared statements' names
  schema::Layout layout_;
  Options options_;
  uint64_t prepared_ = 0;  // the session's generation the statements were prepared on

  int64_t cur_pos_ = 0;
  int cur_keynum_ = 0;
  std::string cur_key_;
  std::string probe_;
  std::vector<std::string> rec_keys_;
  std::vector<std::string_view> columns_;
  std::string judged_;
  bool wrote_ = false;  // a write of this file in the open transaction
  // The current record as last read or written, while the session's era is still cur_era_.
  std::string cur_rec_;
  uint64_t cur_era_ = 0;
  // The record after the one a read at a position found, with an equal key, read with it
  // in the same transaction: next_equal() takes it while the era stands, without a round.
  struct Ahead {
    uint64_t era = 0;  // 0: nothing read ahead
    int64_t from = 0;
    int keynum = 0;
    bool found = false;
    int64_t pos = 0;
    std::string key, rec;
    std::vector<std::string> columns;
  } ahead_;
};

void Session::rounded(bool ok) {
  if (!ok) {
    for (FileImpl* f : preparing) f->unprepare();
  }
  preparing.clear();
}

// Keeps the error and undoes the server's transaction at once. Within a caller's transaction only
// the first error is kept, since later ones meet work already undone. Outside one, failed may
// still stand from an earlier call, so the new error replaces the old.
void Session::fail(const std::string& who, const char* op, Status::Code code, const std::string& why) {
  if (!(in_txn && failed)) error = with_code(code, who + ": " + op + ": " + why);
  failed = true;
  undo();
}

// The failure of a read. Within a caller's transaction it undoes everything, as a failed write
// does; outside one there is nothing to undo, so only the error is kept and failed stays as it
// was.
void Session::refuse(const std::string& who, const char* op, Status::Code code, const std::string& why) {
  if (in_txn) {
    if (!failed) reading = true;
    fail(who, op, code, why);
  } else {
    error = with_code(code, who + ": " + op + ": " + why);
  }
}

void Session::undo() {
  if (!began) {
    // A connection lost mid-transaction took the writes with it all the same.
    if (wrote) {
      for (FileImpl* f : files) f->undone();
      wrote = false;
    }
    return;
  }
  began = false;
  // Nothing waits for the rollback: its answer is read with the next round.
  if (wire.open() && wire.queue_sql("ROLLBACK", {}, pg_wire::Wire::Then::discard, name, "rollback")) {
    wire.post();
  }
  rounded(false);  // nobody reads how the statements before the rollback went
  if (!wire.open()) forget(false);
  if (wrote) {
    for (FileImpl* f : files) f->undone();
  }
  wrote = false;
}

bool Session::open_txn(const std::string& who, const char* op) {
  Status f = ask(who, "begin");
  if (!f.ok()) {
    fail(who, op, f.code(), f.message());
    return false;
  }
  if (Status c = ensure(who, op); !c.ok()) {
    if (!(in_txn && failed)) error = c;
    failed = true;
    return false;
  }
  // One snapshot for the whole call, as SQLite's read transaction gives: a write that
  // another session's commit overtook fails as busy instead of writing over it. It goes
  // out with the call's first statement, whose round tells of its failure.
  if (!wire.queue_sql("BEGIN ISOLATION LEVEL REPEATABLE READ", {}, pg_wire::Wire::Then::check,
                      who, op)) {
    forget(false);
    fail(who, op, Status::Code::io_error, "the connection to " + name + " was lost");
    return false;
  }
  began = true;
  ++era;
  return true;
}

bool Session::commit_now(const std::string& who, Durability durability) {
  Status f = ask(who, "commit");
  if (!f.ok()) {
    fail(who, "commit", f.code(), f.message());
    return false;
  }
  // Whatever the files' durability, a commit asked to be durable is waited for: one left to
  // the server's log writer is lost to a crash of the server, not only to a power loss.
  const bool wait = durability == Durability::full;
  using Then = pg_wire::Wire::Then;
  // The writes deferred so far go with the commit, and are judged before it.
  bool queued = wait || wire.queue_sql("SET LOCAL synchronous_commit = off", {}, Then::check, who, "commit");
  queued = queued && wire.queue_sql("COMMIT", {}, Then::keep, who, "commit");
  pg_wire::Failure lost;
  const bool ok = queued && wire.round(nullptr, &lost);
  rounded(ok);
  if (!ok) {
    Status::Code code = Status::Code::io_error;
    std::string why = "the connection to " + name + " was lost";
    if (queued) judge(lost, &code, &why);
    if (!queued) forget(false);
    if (!fail_deferred(lost, who, "commit")) fail(who, "commit", code, why);
    return false;
  }
  began = false;
  wrote = false;
  for (FileImpl* f : files) f->committed();
  unsynced = true;
  if (!wait) return true;
  // The server waited for its log before answering; the seam may still refuse the sync.
  f = ask(who, "sync");
  if (!f.ok()) {
    error = with_code(f.code(), who + ": sync: " + f.message());
    return false;
  }
  unsynced = false;
  error = Status::Ok();
  return true;
}

// A second begin is refused without harm to the transaction already open. Otherwise this clears
// the last one's failure and makes sure of a connection.
Status Session::begin(const std::string& who) {
  if (in_txn) return Status::Invalid(who + ": begin: a transaction is open already");
  Status c = ensure(who, "begin");
  if (!c.ok()) return c;
  in_txn = true;
  failed = false;
  reading = false;
  error = Status::Ok();
  return Status::Ok();
}

// Ends the caller's transaction whatever the result. A failed one was undone when it failed, so
// only its error is left to return; one that touched nothing sends nothing. With no transaction
// open it does nothing and returns Ok.
Status Session::commit(const std::string& who, Durability durability) {
  if (!in_txn) return Status::Ok();
  Status result;
  if (durability == Durability::held) {
    // Held calls are a SQLite file's; here the call is undone rather than left half-kept.
    undo();
    result = Status::Invalid(who + ": commit: calls cannot be held on this back end");
  } else if (failed) {
    result = error;
  } else if (wrote) {
    if (!commit_now(who, durability)) result = error;
  } else if (began) {
    undo();
  }
  in_txn = false;
  return result;
}

// A transaction that writes to the log, so its synchronous commit makes every earlier commit
// of the server durable as well: a cheap durable no-op that any role may run.
Status Session::sync(const std::string& who) {
  if (wrote) return Status::Invalid(who + ": sync: a transaction that wrote is open");
  if (!unsynced) return Status::Ok();
  if (began) return Status::Invalid(who + ": sync: a transaction is open");
  Status f = ask(who, "sync");
  if (!f.ok()) return with_code(f.code(), who + ": sync: " + f.message());
  if (Status c = ensure(who, "sync"); !c.ok()) return c;
  Status::Code code = Status::Code::io_error;
  std::string why;
  if (!plain("BEGIN; SET LOCAL synchronous_commit = on;"
             " SELECT pg_logical_emit_message(true, 'qorzl', 'sync'); COMMIT",
             {}, nullptr, &code, &why)) {
    if (wire.open()) plain("ROLLBACK", {}, nullptr, &code, &why);
    return with_code(code, who + ": sync: " + why);
  }
  unsynced = false;
  return Status::Ok();
}

// Queues the file's statements ahead of the one that needs them, in the same round.
bool FileImpl::prepare_all() {
  const int nk = nkeys();
  auto prep = [&](const std::string& n, const std::string& sql) {
    return s_->wire.queue_prepare(n, sql, name_);
  };
  for (int k = 0; k < nk; ++k) {
    const std::pair<int, std::string> stmts[] = {
        {equal, pg_sql::select_equal(table_, k, true, nk)},
        {equal_key, pg_sql::select_equal(table_, k, false, nk)},
        {greater, pg_sql::select_greater(table_, k, false, nk)},
        {greater_or_equal, pg_sql::select_greater(table_, k, true, nk)},
        {first, pg_sql::select_first(table_, k, true, nk)},
        {first_key, pg_sql::select_first(table_, k, false, nk)},
        {next, pg_sql::select_next_equal(table_, k, nk)},
        {at, pg_sql::select_at(table_, k, nk)},
        {at_and_next, pg_sql::select_at_and_next(table_, k, nk)},
        {scan_all, pg_sql::select_scan(table_, k)},
    };
    for (const auto& [which, sql] : stmts) {
      if (!prep(stmt_name(k, which), sql)) return false;
    }
  }
  const std::pair<const char*, std::string> rows[] = {
      {"insert", pg_sql::insert_record(table_, nk)},
      {"update", pg_sql::update_record(table_, nk)},
      {"delete", pg_sql::delete_record(table_)},
      {"count", pg_sql::count_records(table_)},
  };
  for (const auto& [what, sql] : rows) {
    if (!prep(stmt_name(what), sql)) return false;
  }
  prepared_ = s_->generation;
  s_->preparing.push_back(this);
  return true;
}

// Runs a prepared statement with binary results in a round with whatever is queued before
// it, preparing the file's statements first on a connection that has not seen them. nullptr
// result: *code and *why say why; a deferred write's failure has failed the transaction.
Result FileImpl::run(const std::string& stmt, const Params& p, const char* op, Status::Code* code,
                     std::string* why) {
  Session& s = *s_;
  *code = Status::Code::io_error;
  *why = "the connection to " + s.name + " was lost";
  if (!s.wire.open()) {
    *why = "not connected to " + s.name;
    return nullptr;
  }
  if ((prepared_ != s.generation && !prepare_all()) ||
      !s.wire.queue_prepared(stmt, p, pg_wire::Wire::Then::keep, name_, op)) {
    s.forget(false);
    return nullptr;
  }
  Result r;
  pg_wire::Failure f;
  const bool ok = s.wire.round(&r, &f);
  s.rounded(ok);
  if (ok) return r;
  s.judge(f, code, why);
  if (s.in_txn) s.fail_deferred(f, name_, op);
  return nullptr;
}

bool FileImpl::defer(const char* stmt, const Params& p, const char* op, const char* gone) {
  if (s_->wire.open() && (prepared_ == s_->generation || prepare_all()) &&
      s_->wire.queue_prepared(stmt_name(stmt), p, pg_wire::Wire::Then::one_row, name_, op, gone)) {
    return true;
  }
  s_->forget(false);
  fail(op, Status::Code::io_error, "the connection to " + s_->name + " was lost");
  return false;
}

// Readies the session for a read. In a sound transaction the first read opens the server's, so all
// its reads see one snapshot. Outside one, or after a failure has undone it, the read runs as a
// statement of its own and needs only a connection.
bool FileImpl::touch(const char* op) {
  Session& s = *s_;
  if (!s.in_txn || s.failed) {
    Status c = s.ensure(name_, op);
    if (c.ok()) return true;
    if (s.in_txn && !s.failed) s.reading = true;
    if (!(s.in_txn && s.failed)) s.error = c;
    return false;
  }
  if (s.began) return true;
  if (s.open_txn(name_, op)) return true;
  // open_txn() has recorded the error; this marks it as a read's.
  s.reading = true;
  return false;
}

Result FileImpl::fetch(const std::string& stmt, const Params& p, const char* op) {
  if (!touch(op)) return nullptr;
  Status::Code code;
  std::string why;
  Result r = run(stmt, p, op, &code, &why);
  if (!r) s_->refuse(name_, op, code, why);
  return r;
}

Read FileImpl::take(int64_t pos, std::string_view key, std::string_view rec,
                    const std::vector<std::string_view>& columns, void* buf, int keynum,
                    const char* op) {
  if (buf) {
    std::string bad = damage(rec, layout_.reclen, layout_.keys, columns, options_.texts, &judged_);
    if (!bad.empty()) {
      s_->refuse(name_, op, Status::Code::corrupt,
                 "the record at position " + std::to_string(pos) + " is damaged: " + bad);
      return Read::failed;
    }
    std::memcpy(buf, rec.data(), rec.size());
  }
  cur_pos_ = pos;
  cur_keynum_ = keynum;
  cur_key_.assign(key);
  if (buf) {
    keep_current(buf);
  } else {
    cur_era_ = 0;
  }
  return Read::found;
}

Read FileImpl::take(const PGresult* r, int row, void* buf, int keynum, const char* op) {
  const bool with_rec = buf && PQnfields(r) > kColRec;
  for (std::size_t k = 0; with_rec && k < columns_.size(); ++k) {
    columns_[k] = pg_sql::column_bytes(r, row, kFirstKeyColumn + static_cast<int>(k));
  }
  return take(pg_sql::column_int(r, row, kColPos), pg_sql::column_bytes(r, row, kColKey),
              with_rec ? pg_sql::column_bytes(r, row, kColRec) : std::string_view(), columns_,
              with_rec ? buf : nullptr, keynum, op);
}

Read FileImpl::read(const std::string& stmt, const Params& p, void* buf, int keynum, const char* op) {
  Result r = fetch(stmt, p, op);
  if (!r) return Read::failed;
  if (PQntuples(r.get()) == 0) return Read::none;
  return take(r.get(), 0, buf, keynum, op);
}

// Turns an op into one of the key's prepared statements. An op or key number it does not know, or
// a null key where one is needed, gives false and records no error.
bool FileImpl::get(void* buf, const char* key, int keynum, int op) {
  if (keynum < 0 || keynum >= nkeys()) return false;
  int which = 0;
  bool keyed = true;
  bool key_only = false;
  switch (op) {
    case kGetEqual: which = equal; break;
    case kGetGreater: which = greater; break;
    case kGetGreaterOrEqual: which = greater_or_equal; break;
    case kGetFirst: which = first; keyed = false; break;
    case kQueryEqual: which = equal_key; key_only = true; break;
    case kQueryFirst: which = first_key; keyed = false; key_only = true; break;
    default: return false;
  }
  Params p;
  if (keyed) {
    if (!key) return false;
    // The columns hold folded text and compare by bytes, so the sought key has to be folded too:
    // smith is looked up as SMITH. It is cut at the key field's length, as the stored ones are.
    fold_into(&probe_, key, layout_.keys[static_cast<std::size_t>(keynum)].length);
    p.bytes(probe_);
  }
  return read(stmt_name(keynum, which), p, key_only ? nullptr : buf, keynum, "get") == Read::found;
}

bool FileImpl::get_at(void* buf, int32_t pos, int keynum) {
  if (keynum < 0 || keynum >= nkeys() || pos <= 0) {
    clear_current();
    return false;
  }
  Params p;
  p.int4(pos);
  Read r = Read::failed;
  // Inside a transaction the walk's next step is read in the same round: nothing but this
  // session's own writes can change it before the transaction ends.
  if (s_->in_txn && !s_->failed) {
    ahead_.era = 0;
    Result res = fetch(stmt_name(keynum, at_and_next), p, "get_at");
    if (res) {
      int at_row = -1;
      for (int i = 0; i < PQntuples(res.get()); ++i) {
        if (pg_sql::column_int(res.get(), i, kColPos) == pos) at_row = i;
      }
      r = at_row < 0 ? Read::none : take(res.get(), at_row, buf, keynum, "get_at");
      if (r == Read::found) keep_ahead(res.get(), at_row == 0 ? 1 : 0, pos, keynum);
    }
  } else {
    r = read(stmt_name(keynum, at), p, buf, keynum, "get_at");
  }
  if (r == Read::found) return true;
  clear_current();
  if (r == Read::failed && buf) std::memset(buf, 0, static_cast<std::size_t>(layout_.reclen));
  return false;
}

void FileImpl::keep_ahead(const PGresult* r, int row, int64_t from, int keynum) {
  ahead_.era = s_->era;
  ahead_.from = from;
  ahead_.keynum = keynum;
  ahead_.found = row < PQntuples(r);
  if (!ahead_.found) return;
  ahead_.pos = pg_sql::column_int(r, row, kColPos);
  ahead_.key.assign(pg_sql::column_bytes(r, row, kColKey));
  ahead_.rec.assign(pg_sql::column_bytes(r, row, kColRec));
  ahead_.columns.resize(columns_.size());
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    ahead_.columns[k].assign(pg_sql::column_bytes(r, row, kFirstKeyColumn + static_cast<int>(k)));
  }
}

bool FileImpl::next_equal(void* buf) {
  if (cur_pos_ == 0) return false;
  if (ahead_.era != 0 && ahead_.era == s_->era && s_->began && !s_->failed &&
      ahead_.from == cur_pos_ && ahead_.keynum == cur_keynum_) {
    ahead_.era = 0;
    if (!ahead_.found) return false;
    for (std::size_t k = 0; k < columns_.size(); ++k) columns_[k] = ahead_.columns[k];
    return take(ahead_.pos, ahead_.key, ahead_.rec, columns_, buf, cur_keynum_, "next_equal") ==
           Read::found;
  }
  probe_ = cur_key_;  // read() replaces cur_key_
  Params p;
  p.bytes(probe_);
  p.int4(cur_pos_);
  return read(stmt_name(cur_keynum_, next), p, buf, cur_keynum_, "next_equal") == Read::found;
}

bool FileImpl::start_write(const char* op, bool needs_current) {
  Session& s = *s_;
  if (s.in_txn && s.failed) return false;
  if (needs_current && cur_pos_ == 0) {
    fail(op, Status::Code::invalid, "no current record");
    return false;
  }
  Status f = s.ask(name_, op);
  if (!f.ok()) {
    fail(op, f.code(), f.message());
    return false;
  }
  if (!s.began && !s.open_txn(name_, op)) return false;
  s.wrote = true;
  ++s.era;
  wrote_ = true;
  return true;
}

bool FileImpl::insert(const void* buf) {
  if (!buf) {
    if (!(s_->in_txn && s_->failed)) fail("insert", Status::Code::invalid, "no record given");
    return false;
  }
  if (!start_write("insert", false)) return false;
  fold_record(buf);
  Params p;
  p.bytes(std::string_view(static_cast<const char*>(buf), static_cast<std::size_t>(layout_.reclen)));
  for (const std::string& k : rec_keys_) p.bytes(k);
  Status::Code code;
  std::string why;
  Result r = run(stmt_name("insert"), p, "insert", &code, &why);
  if (!r || PQntuples(r.get()) != 1) {
    fail("insert", r ? Status::Code::io_error : code, r ? "no position came back" : why);
    return false;
  }
  cur_pos_ = pg_sql::column_int(r.get(), 0, 0);
  cur_key_ = rec_keys_[static_cast<std::size_t>(cur_keynum_)];
  keep_current(buf);
  if (!finish_write()) return false;
  tell("insert", buf);
  return true;
}

Status FileImpl::append(const void* buf) {
  Session& s = *s_;
  if (!s.in_txn) return Status::Invalid(name_ + ": append: no transaction is open");
  if (s.failed) return s.error;
  if (!start_write("insert", false)) return s.error;
  clear_current();
  fold_record(buf);
  Params p;
  p.bytes(std::string_view(static_cast<const char*>(buf), static_cast<std::size_t>(layout_.reclen)));
  for (const std::string& k : rec_keys_) p.bytes(k);
  if (!defer("insert", p, "insert", "no row was added")) return s.error;
  // A round now and then keeps what is queued, and libpq's buffer, within bounds.
  constexpr std::size_t kAppendsPerRound = 1000;
  pg_wire::Failure f;
  const bool full = s.wire.answers_due() >= kAppendsPerRound;
  const bool ok = !full || s.wire.round(nullptr, &f);
  if (full) s.rounded(ok);
  if (!ok) {
    Status::Code code;
    std::string why;
    s.judge(f, &code, &why);
    if (!s.fail_deferred(f, name_, "append")) s.fail(name_, "insert", code, why);
    return s.error;
  }
  tell("insert", buf);
  return Status::Ok();
}

bool FileImpl::rewrite(const char* op, const void* rec, int64_t pos, const char* gone) {
  fold_record(rec);
  Params p;
  p.bytes(std::string_view(static_cast<const char*>(rec), static_cast<std::size_t>(layout_.reclen)));
  for (const std::string& k : rec_keys_) p.bytes(k);
  p.int4(pos);
  return defer("update", p, op, gone);
}

Read FileImpl::record_at(int64_t pos, const char* op, std::string* rec, Status::Code* code,
                         std::string* why) {
  Params p;
  p.int4(pos);
  Result r = run(stmt_name(0, at), p, op, code, why);
  if (!r) return Read::failed;
  if (PQntuples(r.get()) == 0) return Read::none;
  rec->assign(pg_sql::column_bytes(r.get(), 0, kColRec));
  return Read::found;
}

bool FileImpl::update(const void* buf) {
  if (!buf) {
    if (!(s_->in_txn && s_->failed)) fail("update", Status::Code::invalid, "no record given");
    return false;
  }
  if (!start_write("update", true)) return false;
  if (!rewrite("update", buf, cur_pos_, "the current record is gone")) return false;
  cur_key_ = rec_keys_[static_cast<std::size_t>(cur_keynum_)];
  keep_current(buf);
  if (!finish_write()) return false;
  tell("update", buf);
  return true;
}

bool FileImpl::rekey(int32_t pos) {
  if (!start_write("rekey", false)) return false;
  clear_current();
  std::string rec;
  Status::Code code;
  std::string why;
  const Read got = record_at(pos, "rekey", &rec, &code, &why);
  if (got != Read::found) {
    if (got == Read::none) {
      fail("rekey", Status::Code::not_found, "no record is at position " + std::to_string(pos));
    } else {
      fail("rekey", code, why);
    }
    return false;
  }
  if (rec.size() != static_cast<std::size_t>(layout_.reclen)) {
    fail("rekey", Status::Code::invalid,
         "the record at position " + std::to_string(pos) + " is " + std::to_string(rec.size()) +
             " bytes long, not " + std::to_string(layout_.reclen) + ": its key fields cannot be told");
    return false;
  }
  if (!rewrite("rekey", rec.data(), pos, "the record is gone")) return false;
  return finish_write();
}

bool FileImpl::erase() {
  // The record the observer is told of, as this call read it, when nothing wrote since.
  const bool read_now = s_->began && cur_era_ == s_->era;
  if (!start_write("delete", true)) return false;
  Status::Code code;
  std::string why;
  std::string gone;
  if (options_.written) {
    if (read_now) {
      gone = cur_rec_;
    } else if (record_at(cur_pos_, "delete", &gone, &code, &why) != Read::found) {
      gone.clear();
    }
  }
  Params p;
  p.int4(cur_pos_);
  if (!defer("delete", p, "delete", "the current record is gone")) return false;
  clear_current();
  if (!finish_write()) return false;
  if (options_.written) {
    gone.resize(static_cast<std::size_t>(layout_.reclen), '\0');
    tell("delete", gone.data());
  }
  return true;
}

Status FileImpl::scan(int keynum, const std::function<void(int32_t pos, const char* rec)>& each) {
  if (keynum < 0 || keynum >= nkeys()) {
    return Status::Invalid(name_ + ": scan: no key " + std::to_string(keynum));
  }
  if (Status c = s_->ensure(name_, "scan"); !c.ok()) return c;
  Status::Code code;
  std::string why;
  Result r = run(stmt_name(keynum, scan_all), Params(), "scan", &code, &why);
  if (!r) return with_code(code, name_ + ": scan: " + why);
  std::string rec(static_cast<std::size_t>(layout_.reclen), '\0');
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    std::string_view b = pg_sql::column_bytes(r.get(), i, kColRec);
    std::size_t n = std::min(b.size(), rec.size());
    std::fill(std::copy_n(b.data(), n, rec.begin()), rec.end(), '\0');
    each(static_cast<int32_t>(pg_sql::column_int(r.get(), i, kColPos)), rec.data());
  }
  return Status::Ok();
}

int64_t FileImpl::count() {
  if (!s_->ensure(name_, "count").ok()) return -1;
  Status::Code code;
  std::string why;
  Result r = run(stmt_name("count"), Params(), "count", &code, &why);
  return r && PQntuples(r.get()) == 1 ? pg_sql::column_int(r.get(), 0, 0) : -1;
}

// Makes a table name of a file name: Users.DAT becomes users_dat. Names that differ only in ASCII
// case, or in a dot against an underscore, give the same table.
std::string table_for(std::string_view file) {
  std::string t(file);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '.') c = '_';
  }
  return t;
}

Database::Database(std::shared_ptr<Session> s) : s_(std::move(s)) {}

// Files can outlive the Database, since they share the session. Their transaction then goes on,
// and the last file's destructor ends it.
Database::~Database() {
  if (s_->files.empty()) s_->rollback();
}

Status Database::open(const std::string& conninfo, const Options& options,
                      std::unique_ptr<Database>* out) {
  std::string why;
  std::string name = pg_sql::display_name(conninfo, &why);
  if (name.empty()) return Status::Invalid("PostgreSQL: " + why);
  auto s = std::make_shared<Session>(pg_sql::with_timeouts(conninfo), name, options);
  Status st = s->connect();
  if (!st.ok()) return st;
  out->reset(new Database(std::move(s)));
  return Status::Ok();
}

const std::string& Database::name() const { return s_->name; }
Status Database::begin() { return s_->begin(s_->name); }
Status Database::commit(Durability durability) { return s_->commit(s_->name, durability); }
void Database::rollback() { s_->rollback(); }
bool Database::connected() const { return s_->connected(); }

std::chrono::milliseconds Database::retry_after() const {
  if (s_->connected()) return std::chrono::milliseconds(0);
  const auto left = s_->next_try - Clock::now();
  // Rounded up: a begin() after this long never finds the next try still ahead.
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
}

Status Database::create(const std::string& file, int reclen, const std::vector<KeySpec>& keys) {
  Session& s = *s_;
  const std::string who = s.name + ": " + file;
  if (std::string why = pg_sql::name_fault(file); !why.empty()) return Status::Invalid(who + ": " + why);
  schema::Layout layout{reclen, keys};
  if (std::string why = schema::layout_fault(layout); !why.empty()) return Status::Invalid(who + ": " + why);
  const bool joined = s.in_txn;
  if (joined) {
    if (s.failed) return s.error;
    if (!s.began && !s.open_txn(who, "create")) return s.error;
  } else if (Status c = s.ensure(who, "create"); !c.ok()) {
    return c;
  }
  Status::Code code = Status::Code::io_error;
  std::string why;
  auto refuse = [&](Status::Code c, const std::string& w) {
    if (joined) {
      s.fail(who, "create", c, "cannot create: " + w);
      return s.error;
    }
    Status::Code ignored;
    std::string also;
    if (s.connected()) s.plain("ROLLBACK", {}, nullptr, &ignored, &also);
    return with_code(c, who + ": cannot create: " + w);
  };
  Result r;
  if (!joined && !s.plain("BEGIN", {}, nullptr, &code, &why)) return refuse(code, why);
  if (!s.plain(pg_sql::kLayoutTables, {}, nullptr, &code, &why)) return refuse(code, why);
  if (!s.plain(pg_sql::kSelectFile, {file}, &r, &code, &why)) return refuse(code, why);
  if (PQntuples(r.get()) > 0) {
    if (joined) {
      s.fail(who, "create", Status::Code::exists,
             "exists already; a keyed file is never made over another");
      return s.error;
    }
    s.plain("ROLLBACK", {}, nullptr, &code, &why);
    return Status::Exists(who + ": exists already; a keyed file is never made over another");
  }
  if (!s.plain(pg_sql::create_table(file, reclen, keys).c_str(), {}, nullptr, &code, &why)) {
    return refuse(code == Status::Code::io_error ? code : Status::Code::exists, why);
  }
  const std::vector<std::string> row = {file, std::to_string(schema::kApplicationId),
                                        std::to_string(schema::kVersion), std::to_string(reclen),
                                        std::string(fold_unicode_version())};
  if (!s.plain(pg_sql::kInsertFile, row, nullptr, &code, &why)) return refuse(code, why);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::vector<std::string> key = {file, std::to_string(k), std::to_string(keys[k].offset),
                                          std::to_string(keys[k].length), keys[k].dups ? "t" : "f"};
    if (!s.plain(pg_sql::kInsertKey, key, nullptr, &code, &why)) return refuse(code, why);
  }
  if (joined) {
    s.wrote = true;
    return Status::Ok();
  }
  if (!s.plain("COMMIT", {}, nullptr, &code, &why)) return refuse(code, why);
  return Status::Ok();
}

Status Database::within(const std::function<Status(pg_conn*)>& work) {
  Session& s = *s_;
  if (!s.in_txn) return Status::Invalid(s.name + ": no transaction is open");
  if (s.failed) return s.error;
  if (!s.began && !s.open_txn(s.name, "write")) return s.error;
  s.wrote = true;
  pg_wire::Failure f;
  const bool left = s.wire.leave_pipeline(&f);
  s.rounded(left);
  if (!left) {
    Status::Code code;
    std::string why;
    s.judge(f, &code, &why);
    if (!s.fail_deferred(f, s.name, "write")) s.fail(s.name, "write", code, why);
    return s.error;
  }
  Status st = work(s.wire.conn());
  if (st.ok()) return st;
  if (PQstatus(s.wire.conn()) == CONNECTION_BAD) s.forget(false);
  s.fail(s.name, "write", st.code(), st.message());
  return st;
}

Status Database::append(KeyedFile& file, const void* rec) {
  auto* f = dynamic_cast<FileImpl*>(&file);
  if (!f || f->session() != s_.get()) {
    return Status::Invalid(s_->name + ": append: " + file.name() + " is not a file of this database");
  }
  if (!rec) return Status::Invalid(file.name() + ": append: no record given");
  return f->append(rec);
}

Status Database::host_started(const std::string& host, int pid, bool* clean_before) {
  Session& s = *s_;
  const std::string who = s.name + ": the running hosts";
  if (s.in_txn) return Status::Invalid(who + ": a transaction is open");
  if (Status c = s.ensure(who, "start"); !c.ok()) return c;
  Status::Code code = Status::Code::io_error;
  std::string why;
  auto refuse = [&]() {
    Status::Code ignored;
    std::string also;
    if (s.connected()) s.plain("ROLLBACK", {}, nullptr, &ignored, &also);
    return with_code(code, who + ": " + why);
  };
  Result r;
  if (!s.plain("BEGIN", {}, nullptr, &code, &why)) return refuse();
  if (!s.plain(pg_sql::kLayoutTables, {}, nullptr, &code, &why)) return refuse();
  if (!s.plain(pg_sql::kSelectHost, {host}, &r, &code, &why)) return refuse();
  const bool left = PQntuples(r.get()) > 0;
  if (!s.plain(pg_sql::kPutHost, {host, std::to_string(pid)}, nullptr, &code, &why)) return refuse();
  if (!s.plain("COMMIT", {}, nullptr, &code, &why)) return refuse();
  *clean_before = !left;
  return Status::Ok();
}

Status Database::host_stopped(const std::string& host) {
  Session& s = *s_;
  const std::string who = s.name + ": the running hosts";
  if (s.in_txn) return Status::Invalid(who + ": a transaction is open");
  if (Status c = s.ensure(who, "stop"); !c.ok()) return c;
  Status::Code code = Status::Code::io_error;
  std::string why;
  if (!s.plain(pg_sql::kDeleteHost, {host}, nullptr, &code, &why)) {
    return with_code(code, who + ": " + why);
  }
  return Status::Ok();
}

Status Database::open_file(const std::string& file, int reclen, const Options& options,
                           std::unique_ptr<KeyedFile>* out) {
  Session& s = *s_;
  const std::string who = s.name + ": " + file;
  if (std::string why = pg_sql::name_fault(file); !why.empty()) return Status::Invalid(who + ": " + why);
  if (Status c = s.ensure(who, "open"); !c.ok()) return c;
  Status::Code code;
  std::string why;
  Result r;
  if (!s.plain(pg_sql::kSelectFile, {file}, &r, &code, &why)) {
    if (code == Status::Code::not_found) return Status::NotFound(who + ": no such file");
    return with_code(code, who + ": cannot read its layout: " + why);
  }
  if (PQntuples(r.get()) == 0) return Status::NotFound(who + ": no such file");
  auto refuse = [&](const std::string& w) {
    return Status::Corrupt(who + ": not a keyed record file: " + w);
  };
  if (std::atoi(PQgetvalue(r.get(), 0, 0)) != schema::kApplicationId) {
    return refuse("its layout names another application");
  }
  schema::Layout layout;
  layout.version = std::atoi(PQgetvalue(r.get(), 0, 1));
  layout.reclen = std::atoi(PQgetvalue(r.get(), 0, 2));
  layout.unicode = PQgetvalue(r.get(), 0, 3);
  if (layout.version < schema::kVersion || layout.version > schema::kVersion) {
    return Status::Invalid(who + ": keyed record file of version " + std::to_string(layout.version) +
                           (layout.version > schema::kVersion ? ", made by a newer qorzl" : "") +
                           "; this one reads version " + std::to_string(schema::kVersion) +
                           " on PostgreSQL");
  }
  if (!s.plain(pg_sql::kSelectKeys, {file}, &r, &code, &why)) {
    return with_code(code, who + ": cannot read its keys: " + why);
  }
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    if (std::atoi(PQgetvalue(r.get(), i, 0)) != i) return refuse("its keys are not numbered 0, 1, 2 ...");
    layout.keys.push_back({std::atoi(PQgetvalue(r.get(), i, 1)), std::atoi(PQgetvalue(r.get(), i, 2)),
                           PQgetvalue(r.get(), i, 3)[0] == 't'});
  }
  if (std::string w = schema::layout_fault(layout); !w.empty()) return refuse(w);
  if (layout.reclen != reclen) {
    return Status::Invalid(who + ": its records are " + std::to_string(layout.reclen) +
                           " bytes long, not " + std::to_string(reclen) + " as asked");
  }
  if (std::string w = texts_fault(options.texts, reclen); !w.empty()) return Status::Invalid(who + ": " + w);
  if (std::string w = schema::stale_fold(layout); !w.empty()) {
    return Status::Invalid(who + ": its keys were " + w + "; move it again to refold it");
  }
  Options own = options;
  own.fault = s.options.fault;
  own.busy_timeout = s.options.busy_timeout;
  *out = std::make_unique<FileImpl>(s_, file, std::move(layout), std::move(own));
  return Status::Ok();
}

}  // namespace qorzl::btv::pg
