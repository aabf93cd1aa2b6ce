// The bounded connection of the PostgreSQL keyed files (see pg_wire.h).
#include "btv/pg_wire.h"

#include <poll.h>

#include <cstring>

namespace qorzl::btv::pg_wire {

namespace {

// Runs one non-blocking libpq connection on which waits for the socket end at a deadline. Queued
// statements go out in pipeline mode and leave an entry in expect_; round() closes them with a
// sync and pairs answers with entries in sending order, so the two must never get out of step.
// plain() leaves pipeline mode first and runs its SQL alone. A failed send, a broken connection or
// a passed deadline drops the connection together with its queue, while a statement the server
// refuses leaves it usable.
std::string one_line(const char* m) {
  std::string s = m ? m : "";
  for (char& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Waits for the socket within until; false on the deadline or a broken socket.
bool wait_socket(int fd, bool for_write, std::chrono::steady_clock::time_point until) {
  if (fd < 0) return false;
  for (;;) {
    // Rounding up makes a remaining 0.4 ms a 1 ms poll; rounding down would report the deadline
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, static_cast<short>(POLLIN | (for_write ? POLLOUT : 0)), 0};
    // The cap keeps the value within poll's int; a longer wait goes round the loop again.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    // An error or hang-up on the socket also counts as ready, and the libpq call that follows
    // reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// An unfinished attempt stays in making_ between calls, and a later call resumes it without
// reading conninfo again. The deadline runs from the first call, so with a 10 s deadline and 50 ms
// steps the attempt still ends after 10 s.
Status Wire::connect(const std::string& conninfo, bool* silent, std::chrono::milliseconds step,
                     bool* pending) {
  drop();
  *silent = false;
  if (pending) *pending = false;
  if (!making_) {
    making_ = PQconnectStart(conninfo.c_str());
    if (!making_) return Status::IoError("no memory for a connection");
    // libpq asks for the first wait to be for writing, as if PQconnectPoll had just said so.
    making_state_ = PGRES_POLLING_WRITING;
    making_until_ = Clock::now() + deadline_;
  }
  const bool stepwise = step.count() > 0 && pending;
  const auto until = stepwise ? std::min(making_until_, Clock::now() + step) : making_until_;
  PGconn* c = making_;
  // A reference, so that the progress made here is still known when a step returns pending.
  PostgresPollingStatusType& st = making_state_;
  while (PQstatus(c) != CONNECTION_BAD && st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
    if (!wait_socket(PQsocket(c), st == PGRES_POLLING_WRITING, until)) {
      if (stepwise && Clock::now() < making_until_ && PQsocket(c) >= 0) {
        *pending = true;
        return Status::IoError("the server has not answered yet");
      }
      PQfinish(c);
      making_ = nullptr;
      *silent = true;
      return Status::IoError("the server did not answer within " +
                             std::to_string(deadline_.count()) + " ms");
    }
    st = PQconnectPoll(c);
  }
  // From here c belongs to this call alone, so each failure below must finish it.
  making_ = nullptr;
  if (PQstatus(c) != CONNECTION_OK) {
    std::string why = one_line(PQerrorMessage(c));
    PQfinish(c);
    return Status::IoError(why);
  }
  // Otherwise a send could block inside libpq, out of reach of the deadline that flush() keeps.
  if (PQsetnonblocking(c, 1) != 0) {
    std::string why = one_line(PQerrorMessage(c));
    PQfinish(c);
    return Status::IoError(why);
  }
  // By default libpq prints the server's notices to stderr.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  conn_ = c;
  return Status::Ok();
}

void Wire::drop() {
  PQfinish(conn_);
  conn_ = nullptr;
  expect_.clear();
}

// Returns false so that callers can end with it. The reason is built before drop(), which frees
// the connection the message is read from. Silent means libpq still holds the connection good but
// the time ran out.
bool Wire::lost(Failure* failed, const std::string& why) {
  const bool silent = why.empty() && conn_ && PQstatus(conn_) != CONNECTION_BAD;
  std::string reason = why;
  if (reason.empty()) {
    reason = silent ? "no answer from the server within " + std::to_string(deadline_.count()) + " ms"
                    : one_line(PQerrorMessage(conn_));
  }
  drop();
  if (failed) *failed = {Status::Code::io_error, {}, {}, reason, true, silent};
  return false;
}

bool Wire::wait(bool for_write, Clock::time_point until) {
  return wait_socket(PQsocket(conn_), for_write, until);
}

// Sends the output buffer; reads meanwhile, so that a server blocked on its own full send
// buffer is not waited for in turn.
bool Wire::flush(Clock::time_point until) {
  for (;;) {
    const int r = PQflush(conn_);
    if (r == 0) return true;
    if (r < 0 || !wait(true, until) || !PQconsumeInput(conn_)) return false;
  }
}

// PQgetResult blocks while libpq is busy, so it is called only after this returns true.
bool Wire::result_ready(Clock::time_point until) {
  while (PQisBusy(conn_)) {
    if (!wait(false, until) || !PQconsumeInput(conn_)) return false;
  }
  return true;
}

bool Wire::pipeline(bool on) {
  const bool is_on = PQpipelineStatus(conn_) != PQ_PIPELINE_OFF;
  if (on == is_on) return true;
  return on ? PQenterPipelineMode(conn_) == 1 : PQexitPipelineMode(conn_) == 1;
}

// The final 1 asks for binary results, as column_int needs. A failed send loses the statements
// queued earlier too, since the connection goes with them.
bool Wire::queue_prepared(const std::string& stmt, const pg_sql::Params& p, Then then,
                          const std::string& who, const char* op, const char* gone) {
  if (!conn_ || !pipeline(true) ||
      !PQsendQueryPrepared(conn_, stmt.c_str(), p.size(), p.values(), p.lengths(), p.formats(), 1)) {
    drop();
    return false;
  }
  expect_.push_back({then, false, who, op, gone});
  return true;
}

bool Wire::queue_sql(const char* sql, const pg_sql::Params& p, Then then, const std::string& who,
                     const char* op) {
  if (!conn_ || !pipeline(true) ||
      !PQsendQueryParams(conn_, sql, p.size(), nullptr, p.values(), p.lengths(), p.formats(), 0)) {
    drop();
    return false;
  }
  expect_.push_back({then, false, who, op, nullptr});
  return true;
}

// Its answer is not awaited here: statements that use stmt can follow in the same round, and are
// skipped by the server if the prepare fails.
bool Wire::queue_prepare(const std::string& stmt, const std::string& sql, const std::string& who) {
  if (!conn_ || !pipeline(true) || !PQsendPrepare(conn_, stmt.c_str(), sql.c_str(), 0, nullptr)) {
    drop();
    return false;
  }
  expect_.push_back({Then::check, false, who, "prepare", nullptr});
  return true;
}

// Only the first failure is reported, but reading goes on to the sync. If A runs, B is refused and
// C is skipped, *failed names B and C's answer is still taken off, leaving the connection ready
// for the next round.
bool Wire::round(pg_sql::Result* kept, Failure* failed) {
  if (!conn_) return lost(failed, "not connected");
  const auto until = Clock::now() + deadline_;
  // post() may have left a sync at the end already; its answers are then read without sending
  // another.
  if (expect_.empty() || !expect_.back().sync) {
    if (!pipeline(true) || PQpipelineSync(conn_) != 1) return lost(failed);
    expect_.push_back({Then::discard, true, {}, "", nullptr});
  }
  if (!flush(until)) return lost(failed);
  bool ok = true;
  while (!expect_.empty()) {
    const Expect e = expect_.front();
    expect_.pop_front();
    if (!result_ready(until)) return lost(failed);
    pg_sql::Result r(PQgetResult(conn_));
    if (PQstatus(conn_) == CONNECTION_BAD) return lost(failed);
    if (e.sync) continue;  // a sync's answer stands alone, with no end after it
    // A statement's answers end with a null result, which must be read before the next statement's
    // can be.
    if (!result_ready(until)) return lost(failed);
    while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
    if (e.then == Then::discard || !ok) continue;
    Status::Code code = Status::Code::io_error;
    std::string why;
    if (PQresultStatus(r.get()) == PGRES_PIPELINE_ABORTED) {
      // Reached when the statement that really failed was marked discard, so its own error went
      // unreported.
      ok = false;
      *failed = {Status::Code::io_error, e.who, e.op, "skipped after a failed statement"};
    } else if (!pg_sql::ran(r.get(), &code, &why)) {
      ok = false;
      *failed = {code, e.who, e.op, why};
    } else if (e.then == Then::one_row && std::strcmp(PQcmdTuples(r.get()), "1") != 0) {
      // The server saw no error here, so statements queued behind this one have still run.
      ok = false;
      *failed = {Status::Code::not_found, e.who, e.op, e.gone ? e.gone : "no row"};
    } else if (e.then == Then::keep && kept) {
      *kept = std::move(r);
    }
  }
  return ok;
}

// Sends what is queued without waiting for answers. The entries stay in expect_ as discards, and
// the next round() reads their answers off first.
void Wire::post() {
  if (!conn_ || expect_.empty()) return;
  for (Expect& e : expect_) e.then = Then::discard;
  if (!expect_.back().sync) {
    if (PQpipelineSync(conn_) != 1) return (void)drop();
    expect_.push_back({Then::discard, true, {}, "", nullptr});
  }
  if (!flush(Clock::now() + deadline_)) drop();
}

bool Wire::leave_pipeline(Failure* failed) {
  if (!conn_) return lost(failed, "not connected");
  // libpq refuses to leave pipeline mode while answers are outstanding.
  if (queued() && !round(nullptr, failed)) return false;
  return pipeline(false) || lost(failed);
}

// When sql holds several commands, *out ends with the last one's result. One deadline covers
// sending and all the answers.
bool Wire::plain(const char* sql, const std::vector<std::string>& args, pg_sql::Result* out,
                 Failure* failed) {
  if (!leave_pipeline(failed)) return false;
  pg_sql::Params p;
  for (const std::string& a : args) p.text(a);
  // Without arguments the simple query form is used, which accepts several commands in one text,
  // such as create_table's; the form with parameters accepts one.
  const int sent = args.empty() ? PQsendQuery(conn_, sql)
                                : PQsendQueryParams(conn_, sql, p.size(), nullptr, p.values(),
                                                    nullptr, nullptr, 0);
  const auto until = Clock::now() + deadline_;
  if (!sent || !flush(until)) return lost(failed);
  bool ok = true;
  for (;;) {
    if (!result_ready(until)) return lost(failed);
    pg_sql::Result r(PQgetResult(conn_));
    if (!r) break;
    if (PQstatus(conn_) == CONNECTION_BAD) return lost(failed);
    // After a failure the remaining results are still read, up to the null that frees the
    // connection for another statement.
    if (!ok) continue;
    Status::Code code = Status::Code::io_error;
    std::string why;
    if (!pg_sql::ran(r.get(), &code, &why)) {
      ok = false;
      *failed = {code, {}, {}, why};
    } else if (out) {
      *out = std::move(r);
    }
  }
  return ok;
}

}  // namespace qorzl::btv::pg_wire
