// The keyed record file as its callers see it, whichever back end holds it: SQLite (File, in
// btv.h) or PostgreSQL (pg::File, in pg.h). Each function keeps the contract that btv.h states
// for File: ops, currency, positions never reused, damage refused on read, and transactions
// that begin touching nothing, where btv.h's "SQLite" reads as the back end's server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/status.h"

namespace qorzl::btv {

// How a commit stands on the disk. full: the file's log is synced before the commit returns,
// so it survives a power loss, and so does every earlier commit of the file. normal: written
// to the log without waiting for the disk (SQLite's synchronous=NORMAL in WAL mode); a power
// loss may take it, and the commits after it, until the next full commit or sync() of the file.
// held: nothing is committed; the call's writes stay in the open transaction (see
// File::commit) until a later full or normal commit takes them with its own. SQLite files
// only: a PostgreSQL file refuses it.
enum class Durability { full, normal, held };

class KeyedFile {
 public:
  virtual ~KeyedFile() = default;

  virtual const std::string& name() const = 0;  // for messages; never a password
  virtual int reclen() const = 0;
  virtual int nkeys() const = 0;

  virtual bool get(void* buf, const char* key, int keynum, int op) = 0;
  virtual int32_t position() const = 0;
  virtual bool get_at(void* buf, int32_t pos, int keynum) = 0;
  virtual bool next_equal(void* buf) = 0;
  virtual bool insert(const void* buf) = 0;
  virtual bool update(const void* buf) = 0;
  virtual bool erase() = 0;
  virtual bool rekey(int32_t pos) = 0;

  virtual Status begin() = 0;
  virtual Status commit(Durability durability = Durability::full) = 0;
  virtual void rollback() = 0;
  virtual Status sync() = 0;
  virtual bool unsynced() const = 0;
  virtual bool failed() const = 0;
  virtual bool failed_reading() const = 0;
  virtual const Status& last_error() const = 0;

  virtual Status scan(int keynum, const std::function<void(int32_t pos, const char* rec)>& each) = 0;
  virtual int64_t count() = 0;
};

}  // namespace qorzl::btv
