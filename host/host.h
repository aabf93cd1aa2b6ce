// The in-process host: the module's registration, the data directory and its files, users
// with their keys, substates, work areas and output, the status queue, and one transaction per
// call into the module. One thread; one call at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "btv/btv.h"
#include "btv/keyed.h"
#include "base/status.h"
#include "frame/host.h"

namespace qorzl::btv::pg {
class Database;
}

namespace qorzl::host {

inline constexpr int kStatusCycle = 240;  // the module's own status code
inline constexpr int kMaxLine = 255;      // bytes kept of a typed line
// Calls held at most before their group is committed, so a long batch of silent calls does
// not grow one transaction without end. A deletion walk's cycle costs about 20 us (bench/walk),
// so the server's 2 ms batch holds about 100: the bound cuts only far cheaper calls, and keeps a
// group's pages well inside SQLite's page cache, which would otherwise spill them into the log.
inline constexpr int kHoldBound = 512;
inline constexpr char kRunningMarker[] = ".qorzl.running";  // present while a host runs

// The name of a host's row among those running on a shared database, in place of the marker
// file: the machine's name and the data directory's absolute path ("bbs1:/srv/qorzl").
std::string running_name(const std::filesystem::path& dir);

struct Account {
  std::string name;
  std::vector<std::string> keys;  // upper case
};

// One printed message, or a host notice (msgno 0).
struct Printed {
  int msgno = 0;
  std::vector<std::string> values;  // integers in decimal
  std::string text;                 // rendered, CR LF line ends
};

// Where a user's output goes once the call that made it has committed.
using Sink = std::function<void(const Printed&)>;

struct Options {
  std::filesystem::path dir;
  btv::Options files;
  // A libpq connection string (it may hold the password: never shown): the data files are
  // tables of that database. Empty: SQLite files in dir.
  std::string database;
  bool colour = false;  // render messages for a colour terminal by default
  // Console lines; default: stdout with a timestamp.
  std::function<void(std::string_view)> console;
};

class Host {
 public:
  using ModuleInit = void (*)();

  // Locks DIR, compiles its message source when newer, runs the module's start-up routine.
  // Refuses (and releases everything) when DIR is locked by another host, or a file the
  // module opens is missing, not of its kind, or of another record length.
  static Status start(const Options& options, ModuleInit init, std::unique_ptr<Host>* out);
  ~Host();  // stop() when not yet stopped
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Drops every queued line, finishes the status walks in progress (at most max_cycles
  // cycles in all), then calls the module's shutdown routine and closes the files.
  Status stop(int max_cycles = 1000000);

  // Users. A user's number stays valid until remove_user.
  int add_user(Account account, Sink sink);
  void set_colour(int unum, bool colour);
  // The visit begins: substate 0, then the input routine with an empty line.
  // Returns true when the user stays in the module.
  bool enter(int unum);
  // One typed line, handled now: control characters dropped, trimmed, at most kMaxLine
  // bytes. Returns true when the user stays in the module.
  bool line(int unum, std::string_view text);
  // Queues a typed line behind the user's queued status events and lines: it is handled in
  // its turn by deliver(), in the substate the user is in by then.
  void type(int unum, std::string_view text);
  // What deliver() would hand the module next for the user.
  enum class Next : std::uint8_t { nothing, status, line };
  Next next(int unum) const;
  // Delivers the user's next queued status event or line; false when nothing is queued. A
  // line that makes the module hand the user back leaves in_module() false.
  bool deliver(int unum);
  // Delivers one status event with this code now (host events).
  void deliver_status(int unum, int code);
  // Forgets the user's queued lines, never handled; his status events stay queued.
  void drop_lines(int unum);
  // The connection is gone: queued lines are dropped, output is discarded from now on,
  // queued walks still run.
  void hang_up(int unum);
  // The user holds these keys from his next call on (folded as add_user folds them).
  // Unknown user: nothing happens.
  void set_keys(int unum, std::vector<std::string> keys);
  // Forgets the user (only when no status event is queued for him).
  void remove_user(int unum);

  // Delivers the next queued event of the next user in turn (round-robin); false when
  // nothing is queued for anyone.
  bool deliver_next();

  // Group commit, for a front end that runs its calls in rounds. After hold_calls() a call
  // makes no commit of its own: its writes are held in the files' open transactions and what
  // it printed waits in the user's queue, so that many calls share one commit and one sync.
  // A failing call undoes only itself, as before. Nothing a held call printed leaves before
  // the group is committed full and every file synced; a failed group commit undoes every
  // call in it (a console line counts them) and each user whose output waited is told before
  // it. The group is committed on its own when a user leaves the module (his output goes at
  // once), at stop(), and once kHoldBound calls are held. Without hold_calls() (the
  // in-process host by default) every call commits on its own. On PostgreSQL files nothing is
  // held: each call's one transaction commits before its output leaves, and this does nothing.
  void hold_calls();
  // When output waits: the group is committed full, every file synced, and the output sent;
  // calls stay held. Otherwise nothing happens.
  void release_output();
  // Commits the held calls (as release_output when output waits, else without waiting for
  // the disk) and ends the holding: from now on each call commits on its own again.
  void commit_held();
  bool holding() const;

  int queued(int unum) const;      // status events queued: a walk runs
  bool line_queued(int unum) const;
  int defaults(int unum) const;  // status events given the host's default handling
  bool in_module(int unum) const;
  bool hung_up(int unum) const;
  int16_t substate(int unum) const;
  void* work_area(int unum);
  std::vector<int> users() const;

  // Since start: calls into the module (start-up, lines, status events, shutdown), and those
  // whose writes were rolled back.
  struct Counts {
    std::uint64_t calls = 0;
    std::uint64_t failed_writes = 0;
  };
  Counts counts() const;
  // Reads the source of every open message file again. A source with faults changes nothing
  // and the status (Invalid) names every fault, a line each; else the new texts are used from
  // the next call on and the compiled files are rewritten. The module's settings (key names)
  // it read at start-up stay as they were until a restart.
  Status reload_messages();

  // Start-up and shutdown calls the module made, in order ("opnbtv(qorzlcat.dat,200)").
  const std::vector<std::string>& calls() const { return calls_; }
  const std::string& display_name() const { return display_name_; }
  // False when the host before this one stopped without shutting down.
  bool previous_shutdown_clean() const { return clean_before_; }
  // The name of the message file message numbers refer to now; "" when none.
  std::string current_message_file() const;
  const std::filesystem::path& dir() const { return options_.dir; }
  // The open data file by name, for tools and tests (nullptr when not open, or not SQLite's).
  btv::File* file(std::string_view name);
  // The open data file by name on either back end (nullptr when not open).
  btv::KeyedFile* keyed(std::string_view name);
  // The database the data files are tables of, for tools between two calls, and its
  // connection string (it may hold the password: never shown); null and "" on SQLite.
  btv::pg::Database* database();
  const std::string& conninfo() const { return options_.database; }

  struct Impl;  // the state behind the module-facing services

 private:
  Host();
  std::unique_ptr<Impl> impl_;
  Options options_;
  std::vector<std::string> calls_;
  std::string display_name_;
  bool clean_before_ = true;
};

}  // namespace qorzl::host
