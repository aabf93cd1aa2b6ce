// One connection to a PostgreSQL server on which no wait is unbounded: statements go out in
// libpq's pipeline mode on a non-blocking socket, and every wait for the server (connecting,
// sending, each round of results) ends at a deadline, after which the connection is dropped.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <deque>
#include <string>

#include "base/status.h"
#include "btv/pg_sql.h"

namespace qorzl::btv::pg_wire {

// How a round went when it failed: the first statement the server refused (who and op as
// the statement was queued with), or the connection lost or silent past the deadline
// (lost; then the Wire holds no connection; silent when it was the deadline).
struct Failure {
  Status::Code code = Status::Code::io_error;
  std::string who;
  std::string op;
  std::string why;
  bool lost = false;
  bool silent = false;
};

class Wire {
 public:
  explicit Wire(std::chrono::milliseconds deadline) : deadline_(deadline) {}
  ~Wire() {
    drop();
    PQfinish(making_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Connects within the deadline; the old connection, if any, is dropped first. Error:
  // io_error with libpq's reason, or that the server did not answer in time (*silent).
  // With a step, waits no longer than it: a connection not made yet is kept (*pending) and
  // taken further by the next call, the deadline counted from the first.
  Status connect(const std::string& conninfo, bool* silent,
                 std::chrono::milliseconds step = std::chrono::milliseconds(0),
                 bool* pending = nullptr);
  bool open() const { return conn_ != nullptr; }
  PGconn* conn() const { return conn_; }
  void drop();  // forgets the connection and whatever was queued on it
  std::chrono::milliseconds deadline() const { return deadline_; }

  // What a queued statement's result is for. keep: the round's caller wants it (the last one
  // queued before the round). check: it must run. one_row: it must run and change exactly
  // one row, else it fails as not_found with gone as the reason. discard: nothing (a
  // ROLLBACK's answer).
  enum class Then { keep, check, one_row, discard };
  // Queue a statement in the pipeline; nothing is waited for. Parameters are copied at once.
  // False when libpq refuses it (the connection is then dropped).
  bool queue_prepared(const std::string& stmt, const pg_sql::Params& p, Then then,
                      const std::string& who, const char* op, const char* gone = nullptr);
  bool queue_sql(const char* sql, const pg_sql::Params& p, Then then, const std::string& who,
                 const char* op);
  bool queue_prepare(const std::string& stmt, const std::string& sql, const std::string& who);
  bool queued() const { return !expect_.empty(); }
  std::size_t answers_due() const { return expect_.size(); }

  // Ends the queue with a sync, sends it and reads every result up to the sync within the
  // deadline; *kept gets the kept statement's result. False: *failed says which statement
  // failed first (the later ones the server skipped), or that the connection was lost.
  bool round(pg_sql::Result* kept, Failure* failed);
  // Ends the queue with a sync and sends it without waiting for the answers, which the next
  // round or plain statement reads and drops: they are all discarded, whatever was queued.
  void post();
  // Reads what is queued as a round does and leaves pipeline mode, so that libpq's plain calls
  // may run on conn(); false as round() is.
  bool leave_pipeline(Failure* failed);

  // Runs SQL of one or more statements outside the pipeline with text parameters (none for
  // several statements) within the deadline. The last result, or the first failure's.
  bool plain(const char* sql, const std::vector<std::string>& args, pg_sql::Result* out,
             Failure* failed);

 private:
  struct Expect {
    Then then = Then::discard;
    bool sync = false;
    std::string who;
    const char* op = "";
    const char* gone = nullptr;
  };
  using Clock = std::chrono::steady_clock;
  // Drops the connection; why, or libpq's reason, or the deadline passed.
  bool lost(Failure* failed, const std::string& why = {});
  bool wait(bool for_write, Clock::time_point until);
  bool flush(Clock::time_point until);
  bool result_ready(Clock::time_point until);
  bool pipeline(bool on);

  std::chrono::milliseconds deadline_;
  PGconn* conn_ = nullptr;
  // A connection being made over several calls: its state and deadline.
  PGconn* making_ = nullptr;
  PostgresPollingStatusType making_state_ = PGRES_POLLING_WRITING;
  std::chrono::steady_clock::time_point making_until_{};
  std::deque<Expect> expect_;  // answers due, in the order the server sends them
  std::string drop_reason_;
};

}  // namespace qorzl::btv::pg_wire
