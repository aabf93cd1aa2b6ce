// Keyed record files over SQLite: one database per file, fixed-length records, text keys that
// compare up to the first NUL by their fold (fold.h: letter case ignored, Unicode and all),
// duplicates in insertion order, and absolute positions that are never reused.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "btv/keyed.h"

namespace qorzl::btv {

// One key of a file: the key field's place in the record and whether records may share a
// value. SQLite files store dups for tools such as `qorzl check` and never refuse a duplicate;
// a PostgreSQL file holds a unique index on each key without dups, and refuses the write that
// would make one.
struct KeySpec {
  int offset = 0;
  int length = 0;
  bool dups = false;
};

// A field of the record that holds a NUL-terminated text; name is for messages.
struct TextSpec {
  std::string name;
  int offset = 0;
  int length = 0;
};

struct Options {
  // The operator's choice: full keeps every commit durable that asks to be; normal lets none
  // wait for the disk (full commits and sync() then sync nothing).
  Durability durability = Durability::full;
  // Fault seam: called before every write (op is "insert", "update", "delete"), before the
  // BEGIN that opens SQLite's transaction ("begin"), before the commit of a transaction that
  // wrote ("commit"), before each sync of the log ("sync": after a full commit's "commit", and
  // in sync()) and before the commit of a refold at open ("refold"); a non-ok status makes that
  // step fail as if SQLite had refused it, with the status's message as the reason (a refused
  // "begin" fails the read or write that asked for it). A test may also record the calls: they
  // trace what reaches the disk.
  std::function<Status(std::string_view file, std::string_view op)> fault;
  // Observer: called after each insert, update and delete that succeeded (op as for fault),
  // with the record written, or for a delete the record removed (reclen bytes, valid during
  // the call only). A write that its transaction's later failure undoes was still told: the
  // caller that commits decides what stands. Rekeys are not told.
  std::function<void(std::string_view file, std::string_view op, std::string_view rec)> written;
  // How long a write waits for a lock held by another connection (a reading tool) before it
  // fails as busy.
  std::chrono::milliseconds busy_timeout{5000};
  // PostgreSQL files only: the longest any one wait for the server may last (connecting, or
  // a round of statements). Past it the connection is dropped and the transaction fails as
  // on a lost connection; the server's own statement and lock timeouts end before it.
  std::chrono::milliseconds statement_deadline{60000};
  // PostgreSQL files only: how long one begin() waits for a new connection being made after
  // one was lost; past it the begin fails at once and the making goes on at the next, within
  // statement_deadline in all. Zero: the whole deadline at once. The host's loop keeps it
  // short, so a server that does not answer holds up no caller for long.
  std::chrono::milliseconds reconnect_wait{0};
  // The record's text fields (each inside the record). A record read whose text field has no
  // NUL within it is damaged, as is one of another length than the file's, or one whose key
  // columns are not the fold of its key fields: see File::get.
  std::vector<TextSpec> texts;
};

// Creates a new file with its record length and keys (at most 8, each inside the record).
// Refuses an existing path (Code::exists) and bad arguments (Code::invalid); on any failure
// no file is left behind. Never opens the file for use: call File::open afterwards.
Status create(const std::filesystem::path& path, int reclen, const std::vector<KeySpec>& keys);

// One open keyed file. Not copyable; closes its database when destroyed, rolling back an
// uncommitted transaction. Holds its own current record and key order. Its public functions
// are KeyedFile's (keyed.h), which the other back ends keep to the letter of this header.
class File final : public KeyedFile {
 public:
  // Opens an existing file; refuses a missing file, a file that is not such a database, one
  // of a newer version, one whose record length differs from reclen, or options.texts with
  // a field outside the record, with a status naming the path and the reason. Never creates a file. A file whose key columns an older fold
  // made (an older version, or other Unicode data) is refolded first, in one transaction (see
  // refold.h), and refolded() tells of it; when that fails the open fails and the file is as
  // it was. For a file already folded so, opening costs the same whatever its size.
  // On success *out owns the file; on failure *out is untouched.
  static Status open(const std::filesystem::path& path, int reclen, const Options& options,
                     std::unique_ptr<File>* out);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& name() const;  // the path as opened, for messages
  // The console line of the refold that open did; empty when the file needed none.
  const std::string& refolded() const;
  int reclen() const;
  int nkeys() const;

  // The module's operations. Ops: 5 equal, 8 greater, 9 greater or equal, 12 first; 55 equal
  // and 62 first, key only. key is read up to its first NUL or the key's length, whichever
  // comes first (ignored for 12 and 62). A found record is read into buf (reclen bytes; never
  // for 55 and 62, where buf may be null) and made current with keynum the order; returns true.
  // Nothing found, an unknown op or keynum, or a null key where one is needed: false, buf
  // untouched, currency unchanged. Among equal keys the first inserted is found first.
  // A read that SQLite refuses (not a plain miss) returns false too; inside a transaction it
  // fails the transaction as a failed write does, so no write rests on a wrong answer.
  // A damaged record found (see Options::texts) is never read into buf: the read fails as
  // one that SQLite refuses, buf untouched and currency unchanged, and last_error() names
  // the file, the record's position and the damage. The key-only ops read no record and so
  // judge none.
  bool get(void* buf, const char* key, int keynum, int op);
  // Position of the current record; 0 when there is none.
  int32_t position() const;
  // Reads the record at pos and makes it current with keynum the order. No record there (or
  // a bad keynum): false, nothing read, and no current record. A damaged record there fails
  // as in get, with no current record and buf zero-filled, so a caller that does not test
  // the result never takes an earlier record for it.
  bool get_at(void* buf, int32_t pos, int keynum);
  // Next record in the current order, only if its key equals the current record's: read into
  // buf and made current, true. Otherwise (end of the run or of the file, or no current
  // record): false, buf untouched, currency unchanged. A damaged next record fails as in get.
  bool next_equal(void* buf);
  // Writes: false when the write failed (the reason is in last_error()). Inside a transaction
  // a failed write rolls back everything the transaction wrote at once, leaves no current
  // record, marks the transaction failed and refuses its later writes. Outside a transaction
  // each write commits on its own. insert makes the new record current in the current order
  // (key 0 when there was none); its position is above every position ever used, and an insert
  // that would pass 2^31-1 fails.
  bool insert(const void* buf);
  bool update(const void* buf);  // the current record; it stays current; fails if none
  bool erase();                  // the current record; afterwards there is none; fails if none
  // For repairs: files the record at pos again under the fold of its key fields, as insert
  // filed it, its bytes unchanged; the record need not pass a read's checks. A write (op
  // "rekey") that fails, as the others do, when no record of the file's length is at pos.
  // Afterwards no record is current.
  bool rekey(int32_t pos);

  // Transactions: the host brackets each call into the module with begin() and commit() or
  // rollback(). begin() refuses while a transaction is open, and touches no database: SQLite's
  // transaction opens at the first read (a snapshot that the first write makes a write
  // transaction) or the first write (which takes the write lock at once, waiting up to
  // busy_timeout), so commit() and rollback() of a file the call never touched cost nothing.
  // A write after a read does not wait for a lock held elsewhere: it fails as busy at once.
  // commit() of a failed transaction returns the write's error (its writes are already
  // undone); commit() that SQLite or the fault seam refuses rolls back and returns that error.
  // commit() with no transaction open, or of one that only read, succeeds and asks the seam
  // nothing. rollback() undoes the transaction's writes; if there were any, no record is
  // current afterwards. A full commit whose sync fails returns that error with the writes
  // committed (others read them) but not known to be on the disk: unsynced() stays true. A
  // write outside a transaction commits full.
  //
  // Held calls: commit(held) ends the call but keeps its writes in SQLite's transaction, which
  // stays open (with the write lock) so that many calls share one commit. Readers on other
  // connections see none of them until then. While calls are held, a call's first read or
  // write opens a savepoint inside that transaction (asking the seam "begin" as a BEGIN does);
  // its rollback() or failed write undoes that savepoint alone, and the held calls stay. A
  // commit(full or normal), inside a call or outside one (no begin() needed), commits the held
  // calls with the call's own writes, asking the seam as any commit does; when it fails all of
  // them are rolled back. A write outside a transaction commits the held calls with it.
  // SQLite itself may roll back the whole transaction after an error (disk full, I/O error,
  // out of memory, busy): the held calls are then lost with the failing call, lost_held() says
  // so until the next begin(), and last_error() adds it to the reason. commit(held) of a call
  // that only read keeps nothing and ends its snapshot when none are held.
  Status begin();
  Status commit(Durability durability = Durability::full);
  void rollback();
  // For a tool that reads the file with its own SQL inside the transaction (the repair's
  // check): opens SQLite's transaction now with the write lock, as a first write would (the
  // seam is asked "begin"), and gives the connection, whose reads then see the transaction's
  // writes. The file keeps the connection; never write through it or end its transaction.
  // Invalid outside a transaction; a failed BEGIN fails the transaction and is returned.
  Status connection(sqlite3** out);
  // Undoes the held calls, and the open call's writes with them; the file holds nothing after.
  // Closing the file does the same.
  void rollback_held();
  bool holding() const;   // calls' writes are held, uncommitted
  bool lost_held() const;  // since begin(): SQLite's own rollback took the held calls too
  // Makes every commit of the file durable: syncs the log when a commit since the last sync
  // did not wait for the disk; otherwise does nothing. Error: the sync's, naming the file;
  // unsynced() then stays true. Never inside a transaction that wrote, nor while calls are
  // held (Code::invalid).
  Status sync();
  bool unsynced() const;  // a commit since the last sync may yet be lost with the power
  bool failed() const;                    // a write or a read failed since begin()
  bool failed_reading() const;            // ... and the first to fail was a read
  const Status& last_error() const;       // names the file, the operation and the reason

  // For tools and tests: every record in key order (equal keys by position), with positions,
  // damaged ones too, each cut or zero-filled to the file's length. rec is valid only during
  // the call of each; each must not write to this file. Leaves the currency alone.
  Status scan(int keynum, const std::function<void(int32_t pos, const char* rec)>& each);
  int64_t count();  // number of records; -1 when SQLite refuses

 private:
  struct Impl;
  explicit File(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorzl::btv
