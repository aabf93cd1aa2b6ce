// The host's state behind the module-facing services: users, open files and message files,
// the current file and message file, the status queue, and the call in progress.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "btv/btv.h"
#include "btv/keyed.h"
#include "btv/pg.h"
#include "frame/host.h"
#include "host/audit.h"
#include "host/catalog.h"
#include "host/dirlock.h"
#include "host/host.h"

namespace qorzl {

// The module's handle of an open keyed file.
struct btvblk {
  std::string name;
  std::unique_ptr<btv::KeyedFile> file;
  btv::File* sqlite = nullptr;  // the same file when SQLite holds it: held calls and tools
};

// The module's handle of an open message file.
struct msgfile {
  std::string name;
  host::Catalog catalog;
};

}  // namespace qorzl

namespace qorzl::host {

struct User {
  int unum = 0;
  Account account;
  Sink sink;
  bool colour = false;
  user rec{0};
  std::vector<char> area;
  std::vector<Printed> pending;  // printed, not yet sent
  std::size_t ready = 0;         // how many of pending outprf released
  // Queued status events and typed lines, in the order they arose.
  struct Queued {
    bool is_line = false;
    int code = 0;      // a status event's code
    std::string line;  // a line's raw text
  };
  std::deque<Queued> queue;      // a few at most: a walk posts one status event at a time
  int count(bool lines) const {
    int n = 0;
    for (const Queued& q : queue) n += q.is_line == lines;
    return n;
  }
  bool in_module = false;
  bool hung_up = false;
  int defaults = 0;              // status events given the default handling
  std::string line;              // the typed line, whole
  std::vector<char> inbuf;       // the line split into words, NUL between them
  std::vector<char*> argv;
  int argc = 0;
};

struct Host::Impl {
  Options options;
  std::vector<std::string>* calls = nullptr;  // start-up and shutdown trace, while recording
  DirLock lock;

  // The database the data files are tables of (Options::database); null for SQLite files.
  std::unique_ptr<btv::pg::Database> db;
  bool db_lost = false;  // told on the console once, until a call connects again

  module* mod = nullptr;
  int vda_size = 0;
  std::vector<std::unique_ptr<btvblk>> files;
  std::vector<std::unique_ptr<msgfile>> msgfiles;
  btvblk* cur_file = nullptr;
  btvblk* prev_file = nullptr;
  msgfile* cur_msg = nullptr;
  msgfile* prev_msg = nullptr;
  std::vector<std::string> start_errors;

  std::map<int, std::unique_ptr<User>> users;
  int next_unum = 0;
  int rr_cursor = -1;  // last user served a status event
  Host::Counts counts;
  User* current = nullptr;
  bool stopped = false;
  Audit audit;  // the writes of the call in progress, and the removal walks under way
  // The group of held calls (Host::hold_calls): their count, the users whose output waits for
  // the group's commit, and the console lines of the held calls' writes, told once it stands.
  bool holding = false;
  int held_calls = 0;
  std::vector<int> waiting;
  std::vector<std::string> held_audit;

  void console(std::string_view line) const;
  void trace(std::string entry) const {
    if (calls) calls->push_back(std::move(entry));
  }
  User* find(int unum) const;
  // Runs fn as one call into the module for u (nullptr: start-up or shutdown): one
  // transaction over every open file, committed before the call's output is sent.
  void call(User* u, int status_code, const std::function<void()>& fn);
  // False when the files' database cannot be reached: the call cannot run.
  bool begin_all();
  // Commits every file with this durability. False when a file failed: *failure names it,
  // *reading tells a failed read from a write.
  bool commit_all(btv::Durability durability, std::string* failure, bool* reading);
  // Makes every file's commits durable (btv::File::sync); false when a sync failed, *failure
  // naming the file and the reason.
  bool sync_all(std::string* failure);
  // The held calls' end: committed (full and every file synced when output waits, else
  // without waiting for the disk), then the waiting output goes; on a failure every held call
  // is undone and each waiting user is told before his output.
  void commit_group();
  // A call's own write failed while calls were held, and SQLite's rollback took them too.
  void group_lost();
  void flush(User& u, bool everything);
  void set_line(User& u, std::string_view raw);
};

// The host whose services the module is calling now; set for the length of a call.
extern Host::Impl* g_host;

}  // namespace qorzl::host
