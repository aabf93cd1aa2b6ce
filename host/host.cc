// The in-process host: start-up and shutdown of the module, users, one transaction per call,
// output released after commit, and the status queue.
#include "host/host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "base/private_files.h"
#include "host/state.h"
#include "host/text.h"

namespace qorzl::host {

Host::Impl* g_host = nullptr;

namespace {

// The marker that a host runs: a line for people, private as every file of the directory.
// Nothing depends on its text, so a failed write is let be.
void put_marker(const std::filesystem::path& marker) {
  const int fd = open_private(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return;
  constexpr std::string_view kText = "a qorzl host runs on this directory\n";
  [[maybe_unused]] ssize_t n = ::write(fd, kText.data(), kText.size());
  ::close(fd);
}

}  // namespace

std::string running_name(const std::filesystem::path& dir) {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec).lexically_normal();
  return std::string(name) + ":" + (ec ? dir : absolute).string();
}

namespace {

// The module keeps its handles and record buffers in its own statics, so one host at a time
// may run it in a process.
bool g_module_running = false;

// Points the module's "current user" globals at one user for the length of a call.
class CallScope {
 public:
  CallScope(Host::Impl* h, User* u, int status_code) {
    g_host = h;
    h->current = u;
    qorzl::status = status_code;
    if (u) {
      qorzl::usrptr = &u->rec;
      qorzl::usrnum = u->unum;
      qorzl::vdaptr = u->area.data();
      qorzl::margc = u->argc;
      qorzl::margv = u->argv.data();
      qorzl::input = u->inbuf.data();
    }
  }
  ~CallScope() {
    g_host->current = nullptr;
    g_host = nullptr;
    qorzl::usrptr = nullptr;
    qorzl::usrnum = -1;
    qorzl::vdaptr = nullptr;
    qorzl::status = 0;
    qorzl::margc = 0;
    qorzl::margv = nullptr;
    qorzl::input = nullptr;
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

const char kNotSaved[] = "*** The host could not save that change; nothing of it was kept.";
const char kNotSafe[] =
    "*** The host could not make the directory's latest changes safe on disk; the operator is "
    "told.";
const char kNotRead[] =
    "*** The host could not read part of the directory; the operator is told, and nothing of "
    "that step was kept.";

}  // namespace

void Host::Impl::console(std::string_view line) const {
  if (options.console) {
    options.console(line);
  } else {
    std::printf("%s %.*s\n", timestamp().c_str(), static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
  }
}

User* Host::Impl::find(int unum) const {
  auto it = users.find(unum);
  return it == users.end() ? nullptr : it->second.get();
}

bool Host::Impl::begin_all() {
  if (db) {
    // One transaction over every table of the database, begun once.
    Status s = db->begin();
    if (!s.ok()) {
      if (!db_lost) console("cannot reach the database: " + s.message());
      db_lost = true;
      return false;
    }
    if (db_lost) console("connected to " + db->name() + " again");
    db_lost = false;
    return true;
  }
  for (auto& bb : files) {
    Status s = bb->file->begin();
    if (!s.ok()) console("write failed: " + s.message());
  }
  return true;
}

bool Host::Impl::commit_all(btv::Durability durability, std::string* failure, bool* reading) {
  bool failed = false;
  for (auto& bb : files) {
    if (bb->file->failed()) {
      failed = true;
      *failure = bb->file->last_error().message();
      *reading = bb->file->failed_reading();
    }
  }
  if (failed) {
    for (auto& bb : files) bb->file->rollback();
    return false;
  }
  for (auto& bb : files) {
    Status s = bb->file->commit(durability);
    if (!s.ok()) {
      // The files committed before this one keep their writes; the rest are rolled back.
      *failure = s.message();
      failed = true;
      for (auto& rest : files) rest->file->rollback();
      break;
    }
  }
  return !failed;
}

bool Host::Impl::sync_all(std::string* failure) {
  bool synced = true;
  for (auto& bb : files) {
    Status s = bb->file->sync();
    if (!s.ok()) {
      *failure = s.message();
      synced = false;
    }
  }
  return synced;
}

namespace {

// A host notice for the user, released with what the call printed; first: before all the
// output that waits for him (a group's).
void notify(User& u, const char* notice, bool first = false) {
  Printed p;
  p.msgno = 0;
  p.values = {notice};
  p.text = std::string("\r\n") + notice + "\r\n";
  u.pending.insert(u.pending.begin() + static_cast<long>(first ? 0 : u.ready), std::move(p));
  ++u.ready;
}

// Whether anything the user was shown will leave the host: the printed output of a call (also
// what flush keeps back until he leaves), unless he hung up. Start-up and shutdown count as
// shown.
bool shows(const User* u) { return !u || (!u->hung_up && u->sink && !u->pending.empty()); }

}  // namespace

// A call that shows nobody anything tells nobody anything, so its commit need not wait for the
// disk. Before anything a call shows leaves, its own commit and every earlier one of every file
// are made durable, so whatever someone was shown survives a power loss.
void Host::Impl::call(User* u, int status_code, const std::function<void()>& fn) {
  if (!begin_all()) {
    // Nothing of the call runs, so nothing is half done; the user is told at once.
    ++counts.calls;
    if (u) {
      notify(*u, kNotRead);
      flush(*u, !u->in_module);
    }
    return;
  }
  audit.begin();
  {
    CallScope scope(this, u, status_code);
    fn();
  }
  std::string failure;
  bool reading = false;
  const btv::Durability durability = holding    ? btv::Durability::held
                                     : shows(u) ? btv::Durability::full
                                                : btv::Durability::normal;
  ++counts.calls;
  if (!commit_all(durability, &failure, &reading)) {
    if (!reading) ++counts.failed_writes;
    if (!db_lost) console((reading ? "read failed: " : "write failed: ") + failure);
    if (db && !db->connected()) db_lost = true;  // the calls until it is back say nothing more
    if (u) notify(*u, reading ? kNotRead : kNotSaved);
    audit.undone();
    if (holding && std::any_of(files.begin(), files.end(),
                               [](const auto& bb) { return bb->sqlite && bb->sqlite->lost_held(); })) {
      group_lost();
    }
  } else if (holding) {
    ++held_calls;
  }
  const std::string who = u ? u->account.name : std::string("the host");
  for (std::string& line : audit.ended(u ? u->unum : -1, who, status_code == kStatusCycle,
                                       u && u->count(false) > 0)) {
    if (holding) {
      held_audit.push_back(std::move(line));
    } else {
      console(line);
    }
  }
  if (holding) {
    if (u && shows(u) && std::find(waiting.begin(), waiting.end(), u->unum) == waiting.end()) {
      waiting.push_back(u->unum);
    }
    if (held_calls >= kHoldBound) commit_group();
    return;
  }
  if (shows(u) && !sync_all(&failure)) {
    console("sync failed: " + failure);
    if (u) notify(*u, kNotSafe);
  }
  if (u) flush(*u, !u->in_module);
}

void Host::Impl::group_lost() {
  for (auto& bb : files) {
    if (bb->sqlite) bb->sqlite->rollback_held();
  }
  console("write failed: the " + std::to_string(held_calls) +
          " calls held before it were undone with it");
  counts.failed_writes += static_cast<std::uint64_t>(held_calls);
  held_calls = 0;
  held_audit.clear();
  for (int unum : waiting) {
    if (User* w = find(unum)) notify(*w, kNotSaved, true);
  }
}

void Host::Impl::commit_group() {
  if (held_calls == 0 && waiting.empty()) return;
  const bool shown = std::any_of(waiting.begin(), waiting.end(),
                                 [this](int unum) {
                                   const User* w = find(unum);
                                   return w && shows(w);
                                 });
  const btv::Durability durability = shown ? btv::Durability::full : btv::Durability::normal;
  std::string failure;
  bool committed = true;
  for (auto& bb : files) {
    Status s = bb->file->commit(durability);
    if (!s.ok()) {
      // The files committed before this one keep their writes; the rest are rolled back.
      failure = s.message();
      committed = false;
      for (auto& rest : files) {
        if (rest->sqlite) rest->sqlite->rollback_held();
      }
      break;
    }
  }
  if (committed) {
    for (const std::string& line : held_audit) console(line);
  } else {
    console("write failed: " + failure + "; the " + std::to_string(held_calls) +
            " calls of its group were undone");
    counts.failed_writes += static_cast<std::uint64_t>(held_calls);
  }
  held_calls = 0;
  held_audit.clear();
  const bool synced = !shown || sync_all(&failure);
  if (!synced) console("sync failed: " + failure);
  for (int unum : waiting) {
    User* w = find(unum);
    if (!w) continue;
    if (!committed) {
      notify(*w, kNotSaved, true);
    } else if (!synced) {
      notify(*w, kNotSafe, true);
    }
    flush(*w, !w->in_module);
  }
  waiting.clear();
}

void Host::Impl::flush(User& u, bool everything) {
  std::size_t n = everything ? u.pending.size() : u.ready;
  if (n == 0) return;
  if (!u.hung_up && u.sink) {
    for (std::size_t i = 0; i < n; ++i) u.sink(u.pending[i]);
  }
  u.pending.erase(u.pending.begin(), u.pending.begin() + static_cast<long>(n));
  u.ready = 0;
}

void Host::Impl::set_line(User& u, std::string_view raw) {
  u.line = text::clean_line(raw, kMaxLine);
  u.inbuf.assign(u.line.begin(), u.line.end());
  u.inbuf.push_back('\0');
  u.argv.clear();
  char* p = u.inbuf.data();
  for (std::size_t i = 0; i < u.line.size();) {
    while (i < u.line.size() && p[i] == ' ') p[i++] = '\0';
    if (i >= u.line.size()) break;
    u.argv.push_back(p + i);
    while (i < u.line.size() && p[i] != ' ') ++i;
  }
  u.argc = static_cast<int>(u.argv.size());
  if (u.argv.empty()) u.argv.push_back(p);  // margv[0] is "" for an empty line
  u.argv.push_back(nullptr);
}

Host::Host() : impl_(std::make_unique<Impl>()) {}

Host::~Host() {
  if (!impl_->stopped) stop();
}

Status Host::start(const Options& options, ModuleInit init, std::unique_ptr<Host>* out) {
  std::unique_ptr<Host> h(new Host());
  h->options_ = options;
  Impl& im = *h->impl_;
  im.options = options;
  im.calls = &h->calls_;

  std::error_code ec;
  if (!std::filesystem::is_directory(options.dir, ec)) {
    im.stopped = true;
    return Status::NotFound(options.dir.string() + ": no such data directory (make one with "
                            "\"qorzl init --dir " + options.dir.string() + "\")");
  }
  if (g_module_running) {
    im.stopped = true;
    return Status::Busy("another host in this process runs the module; stop it first");
  }
  Status locked = DirLock::acquire(options.dir, &im.lock);
  if (!locked.ok()) {
    im.stopped = true;
    return locked;
  }
  if (!options.database.empty()) {
    Status s = btv::pg::Database::open(options.database, options.files, &im.db);
    if (!s.ok()) {
      im.stopped = true;
      im.lock.release();
      return s;
    }
  }

  // A marker that lives while the host runs: finding it at start-up means the last host
  // stopped without shutting down (a crash, a kill).
  // On a database several hosts share, the marker is this host's row there.
  const std::filesystem::path marker = options.dir / kRunningMarker;
  h->clean_before_ = !std::filesystem::exists(marker, ec);
  if (im.db) {
    Status s = im.db->host_started(running_name(options.dir), static_cast<int>(getpid()),
                                   &h->clean_before_);
    if (!s.ok()) {
      im.db.reset();
      im.stopped = true;
      im.lock.release();
      return s;
    }
  }

  {
    CallScope scope(&im, nullptr, 0);
    init();
  }
  if (im.mod) {
    h->display_name_ = im.mod->descrp;
  }
  if (!im.start_errors.empty() || !im.mod) {
    std::string msg;
    for (const std::string& e : im.start_errors) msg += (msg.empty() ? "" : "\n") + e;
    if (!im.mod) msg += (msg.empty() ? "" : "\n") + std::string("the module did not register");
    im.files.clear();
    im.msgfiles.clear();
    if (im.db) (void)im.db->host_stopped(running_name(options.dir));
    im.db.reset();
    im.stopped = true;
    return Status::Invalid(msg);
  }
  if (!im.db) put_marker(marker);
  im.calls = nullptr;
  g_module_running = true;
  *out = std::move(h);
  return Status::Ok();
}

Status Host::stop(int max_cycles) {
  Impl& im = *impl_;
  if (im.stopped) return Status::Ok();
  commit_held();
  // Walks in progress run to their end, so no deletion is left half done; what was typed
  // meanwhile is never acted on.
  for (auto& [unum, u] : im.users) drop_lines(unum);
  int budget = max_cycles;
  while (budget > 0 && deliver_next()) --budget;
  for (const std::string& line : im.audit.cut_short()) im.console(line);
  im.calls = &calls_;
  if (im.mod && im.mod->finrou) {
    im.call(nullptr, 0, [&] { im.mod->finrou(); });
  }
  im.files.clear();
  im.msgfiles.clear();
  if (im.db) {
    Status s = im.db->host_stopped(running_name(options_.dir));
    if (!s.ok()) im.console("shutdown: " + s.message());
  }
  im.db.reset();
  im.stopped = true;
  std::error_code ec;
  std::filesystem::remove(options_.dir / kRunningMarker, ec);
  im.lock.release();
  g_module_running = false;
  return budget > 0 ? Status::Ok()
                    : Status::Busy("shutdown: walks were still running when the bound was reached");
}

int Host::add_user(Account account, Sink sink) {
  Impl& im = *impl_;
  auto u = std::make_unique<User>();
  u->unum = im.next_unum++;
  for (std::string& k : account.keys) {
    for (char& c : k) c = text::fold(c);
  }
  u->account = std::move(account);
  u->sink = std::move(sink);
  u->colour = options_.colour;
  u->area.assign(static_cast<std::size_t>(im.vda_size > 0 ? im.vda_size : 1), '\0');
  im.set_line(*u, "");
  int n = u->unum;
  im.users.emplace(n, std::move(u));
  return n;
}

void Host::set_keys(int unum, std::vector<std::string> keys) {
  User* u = impl_->find(unum);
  if (!u) return;
  for (std::string& k : keys) {
    for (char& c : k) c = text::fold(c);
  }
  u->account.keys = std::move(keys);
}

Host::Counts Host::counts() const { return impl_->counts; }

void Host::hold_calls() { impl_->holding = !impl_->db; }

void Host::release_output() {
  if (!impl_->waiting.empty()) impl_->commit_group();
}

void Host::commit_held() {
  impl_->commit_group();
  impl_->holding = false;
}

bool Host::holding() const { return impl_->holding; }

Status Host::reload_messages() {
  // All checked before any is replaced, so a fault in one leaves every file as it was.
  std::vector<Catalog> fresh(impl_->msgfiles.size());
  std::string faults;
  for (std::size_t i = 0; i < impl_->msgfiles.size(); ++i) {
    std::filesystem::path src = options_.dir / impl_->msgfiles[i]->name;
    src.replace_extension(".msg");
    Status s = Catalog::from_file(src, &fresh[i]);
    if (!s.ok()) faults += (faults.empty() ? "" : "\n") + s.message();
  }
  if (!faults.empty()) return Status::Invalid(faults);
  for (std::size_t i = 0; i < impl_->msgfiles.size(); ++i) {
    msgfile& mf = *impl_->msgfiles[i];
    std::filesystem::path src = options_.dir / mf.name;
    src.replace_extension(".msg");
    Status s = Catalog::compile(src, options_.dir / mf.name);
    if (!s.ok()) impl_->console("reload: " + s.message());
    mf.catalog = std::move(fresh[i]);
  }
  return Status::Ok();
}

void Host::set_colour(int unum, bool colour) {
  if (User* u = impl_->find(unum)) u->colour = colour;
}

bool Host::enter(int unum) {
  User* u = impl_->find(unum);
  if (!u) return false;
  u->rec.substt = 0;
  u->in_module = true;
  return line(unum, "");
}

bool Host::line(int unum, std::string_view raw) {
  Impl& im = *impl_;
  User* u = im.find(unum);
  if (!u || !u->in_module || !im.mod || !im.mod->sttrou) return false;
  im.set_line(*u, raw);
  int stay = 1;
  im.call(u, 0, [&] { stay = im.mod->sttrou(); });
  if (!stay) {
    u->in_module = false;
    im.commit_group();   // what he was shown leaves now, so the group's commit is now
    im.flush(*u, true);  // the host delivers what the module left pending
  }
  return stay != 0;
}

void Host::type(int unum, std::string_view text) {
  if (User* u = impl_->find(unum)) {
    u->queue.push_back({true, 0, std::string(text)});
  }
}

Host::Next Host::next(int unum) const {
  const User* u = impl_->find(unum);
  if (!u || u->queue.empty()) return Next::nothing;
  return u->queue.front().is_line ? Next::line : Next::status;
}

bool Host::deliver(int unum) {
  Impl& im = *impl_;
  User* u = im.find(unum);
  if (!u || u->queue.empty()) return false;
  User::Queued q = std::move(u->queue.front());
  u->queue.pop_front();
  if (q.is_line) {
    line(unum, q.line);
  } else {
    deliver_status(unum, q.code);
  }
  return true;
}

void Host::drop_lines(int unum) {
  if (User* u = impl_->find(unum)) {
    std::erase_if(u->queue, [](const User::Queued& q) { return q.is_line; });
  }
}

void Host::deliver_status(int unum, int code) {
  Impl& im = *impl_;
  User* u = im.find(unum);
  if (!u || !im.mod || !im.mod->stsrou) return;
  if (!u->in_module) {
    ++u->defaults;
    return;
  }
  im.call(u, code, [&] { im.mod->stsrou(); });
}

bool Host::deliver_next() {
  Impl& im = *impl_;
  if (im.users.empty()) return false;
  auto it = im.users.upper_bound(im.rr_cursor);
  for (std::size_t n = 0; n < im.users.size(); ++n) {
    if (it == im.users.end()) it = im.users.begin();
    if (!it->second->queue.empty()) {
      im.rr_cursor = it->first;
      deliver(it->first);
      return true;
    }
    ++it;
  }
  return false;
}

void Host::hang_up(int unum) {
  drop_lines(unum);
  if (User* u = impl_->find(unum)) {
    u->hung_up = true;
    u->pending.clear();
    u->ready = 0;
  }
}

void Host::remove_user(int unum) {
  User* u = impl_->find(unum);
  if (u && u->count(false) == 0) impl_->users.erase(unum);
}

int Host::queued(int unum) const {
  const User* u = impl_->find(unum);
  return u ? u->count(false) : 0;
}

bool Host::line_queued(int unum) const {
  const User* u = impl_->find(unum);
  return u && u->count(true) > 0;
}

bool Host::in_module(int unum) const {
  const User* u = impl_->find(unum);
  return u && u->in_module;
}

bool Host::hung_up(int unum) const {
  const User* u = impl_->find(unum);
  return u && u->hung_up;
}

int Host::defaults(int unum) const {
  const User* u = impl_->find(unum);
  return u ? u->defaults : 0;
}

int16_t Host::substate(int unum) const {
  const User* u = impl_->find(unum);
  return u ? u->rec.substt : 0;
}

void* Host::work_area(int unum) {
  User* u = impl_->find(unum);
  return u ? u->area.data() : nullptr;
}

std::vector<int> Host::users() const {
  std::vector<int> v;
  for (const auto& [n, u] : impl_->users) v.push_back(n);
  return v;
}

std::string Host::current_message_file() const {
  return impl_->cur_msg ? impl_->cur_msg->name : std::string();
}

btv::File* Host::file(std::string_view name) {
  for (auto& bb : impl_->files) {
    if (bb->name == name) return bb->sqlite;
  }
  return nullptr;
}

btv::KeyedFile* Host::keyed(std::string_view name) {
  for (auto& bb : impl_->files) {
    if (bb->name == name) return bb->file.get();
  }
  return nullptr;
}

btv::pg::Database* Host::database() { return impl_->db.get(); }

}  // namespace qorzl::host
