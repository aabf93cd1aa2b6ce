// Keyed record files on a PostgreSQL server: one table per file in one database, the same
// folded key columns, (key, pos) indexes and damage checks as the SQLite files (btv.h), and
// positions from an identity column, never reused. Every file opened on one Database shares its
// connection, so one transaction spans them all. Calls stay synchronous on the caller's thread
// (the host's loop), as a SQLite file's wait on its disk does: what is bounded is each wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "btv/btv.h"
#include "btv/keyed.h"

struct pg_conn;  // libpq's PGconn

namespace qorzl::btv::pg {

struct Session;

// One connection to a database. The connection string (libpq's keyword form or a URI) may
// carry a password: no message ever shows it, only host/dbname. Not copyable; the files opened
// on it keep the connection alive after it goes. No wait for the server (connecting, or a
// round of statements) lasts past Options::statement_deadline: past it the connection is
// dropped, as if lost. The server's statement timeout (at most 30 s) and lock timeout
// (Options::busy_timeout) are set shorter, so a slow statement fails as busy first.
// Statements are pipelined: a transaction's BEGIN goes with its first statement; inside an
// open transaction (begin()) an update, rekey or delete is sent with the next statement of
// the transaction, at the latest its commit, and returns true once queued: its failure fails
// that statement and the transaction, named as the write's, exactly as if it had failed at
// once. A read at a position inside a transaction brings the record after it with an equal
// key, which the next next_equal() takes while the transaction has written nothing since.
// A read-only transaction's end is not waited for.
// The table name that holds a data file of the host's directory ("qorzlcat.dat" is
// "qorzlcat_dat"): ASCII letters in lower case, and '.' as '_'.
std::string table_for(std::string_view file);

class Database {
 public:
  // Connects; options' fault and busy_timeout apply to every transaction on it. Its durability
  // does not: a commit asked to be full is always waited for, for one left to the server's log
  // writer is lost to a crash of the server, not only to a power loss.
  // Error: an unreadable connection string (Code::invalid) or no connection (io_error).
  static Status open(const std::string& conninfo, const Options& options,
                     std::unique_ptr<Database>* out);
  ~Database();  // rolls back an open transaction when no file is left to
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& name() const;  // "host/dbname"

  // Makes a data file's table and records its layout, in one transaction of its own; the
  // layout tables come with the first. Inside this Database's open transaction (begin()) it
  // is made in that one instead, and goes with its rollback; a refusal there fails the
  // transaction. Refuses a name in use (Code::exists) and a bad name or layout
  // (Code::invalid).
  Status create(const std::string& file, int reclen, const std::vector<KeySpec>& keys);
  // Opens a file as File::open does (its refusals, naming the file), with options' texts and
  // written; its fault seam and busy_timeout are the Database's. A file whose keys
  // another fold made is refused: it is refolded by moving it again.
  Status open_file(const std::string& file, int reclen, const Options& options,
                   std::unique_ptr<KeyedFile>* out);

  // The transaction of every file on this connection, as File's begin, commit and rollback;
  // a file's own begin(), commit() and rollback() are these same calls. begin() reconnects a
  // lost connection: at once the first time, then no sooner than retry_after() from the
  // last failed try (doubling from 100 ms to 10 s), failing at once meanwhile. A connection
  // lost inside a transaction fails the transaction: the server has rolled it back.
  Status begin();
  Status commit(Durability durability = Durability::full);
  void rollback();
  bool connected() const;
  // Runs work on the connection inside the open transaction, for tables beside the keyed
  // files that must commit or roll back with them; work sends its own statements and leaves
  // the transaction open. Its failure fails the transaction and is returned. Invalid outside
  // a transaction; a failed transaction's error at once.
  Status within(const std::function<Status(pg_conn*)>& work);
  // Adds rec to file (one opened on this Database) inside the open transaction without
  // waiting for its position, for copying records in bulk: it goes out with the ones after
  // it, a thousand to a round, and leaves the file without a current record. Its refusal
  // fails the transaction no later than commit, named as the file's insert. Invalid outside
  // a transaction or for another Database's file; a failed transaction's error at once.
  Status append(KeyedFile& file, const void* rec);

  // The hosts running on this database, a row each (qorzl_hosts: name, pid, start time).
  // host_started puts this host's row, *clean_before telling whether none of that name was
  // left by a run that never reached host_stopped, which removes it. Each is a transaction
  // of its own: Invalid while the files' transaction is open.
  Status host_started(const std::string& host, int pid, bool* clean_before);
  Status host_stopped(const std::string& host);
  std::chrono::milliseconds retry_after() const;  // 0: the next begin() may try at once

 private:
  explicit Database(std::shared_ptr<Session> s);
  std::shared_ptr<Session> s_;
};

}  // namespace qorzl::btv::pg
