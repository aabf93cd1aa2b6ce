// The end-to-end harness (see harness.h).
#include "tests/net/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "btv/btv.h"
#include "btv/pg.h"
#include "frame/records.h"
#include "host/accounts.h"
#include "host/config.h"

// Runs a real host process in a temporary directory, talks to it over loopback sockets, and reads
// or writes its data files directly. The server's constructor prepares the directory, starts the
// process and waits for its ports; a thread then gathers its output into a list shared under a
// mutex, where tests search and wait. Clients decode the telnet stream into one growing buffer,
// and a cursor in it moves past each match, so expectations are met in order. Messages are marked
// with their numbers, so tests match the number instead of the wording. Fixtures write records
// inside a transaction that ends when the fixture is destroyed, so they must be gone before anyone
// else is to see their records.
extern char** environ;

namespace qorzl::nettest {

namespace fs = std::filesystem;

// The same mark that mark_messages puts into the message file. The closing @ keeps numbers apart:
// "@1@" is not found inside "@11@".
std::string msg(int n) { return "@" + std::to_string(n) + "@"; }

std::string text(HostText t) {
  static const host::HostTexts texts;
  return texts.text(t, false);
}

// padded(7, 3) is "007". A number with more digits than asked for is kept whole, so padded(1234,
// 3) is "1234".
std::string padded(int i, int digits) {
  std::string s = std::to_string(i);
  const auto want = static_cast<std::size_t>(digits);
  if (s.size() < want) s.insert(0, want - s.size(), '0');
  return s;
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The needle must not be empty,
// since the search moves on by its length.
int count(std::string_view text, std::string_view needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

namespace {

// Runs the qorzl binary with args, stdin from `input`; returns its exit status.
int run_qorzl(const std::vector<std::string>& args, const std::string& input = "") {
  int in[2];
  if (pipe(in) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // The child must not keep a write end of its own stdin pipe, or it would not see the end of its
  // input when the parent closes its end.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  std::string bin = QORZL_BINARY;
  argv.push_back(bin.data());
  // argv needs writable char pointers, so the arguments are copied into strings that live until
  // the spawn. The vector must not grow once pointers into it have been taken.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    return -1;
  }
  (void)!write(in[1], input.data(), input.size());
  // Closed before the wait: a child that reads stdin to its end would otherwise wait for more
  // while the parent waits for it.
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives every message text of the source a leading "@N@" (the key settings 2 and 3 excepted:
// their whole text is a key name).
std::string mark_messages(const std::string& source) {
  static const std::regex header(R"(^(\d+) ([A-Z0-9_]+) \{)");
  std::istringstream in(source);
  std::string out, line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, header) && m[1] != "2" && m[1] != "3") {
      // The pattern is anchored at the start of the line, so the match length is also the position
      // just after the brace: "10 NAME {Hello" becomes "10 NAME {@10@Hello".
      line.insert(static_cast<std::size_t>(m.length(0)), "@" + m[1].str() + "@");
    }
    out += line + "\n";
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Fills a fixed-size record field: zeros throughout, then at most size - 1 bytes, so the field
// ends in a NUL. "abcdef" in a field of 4 is stored as "abc".
void text(char* dst, const std::string& s, std::size_t size) {
  std::memset(dst, 0, size);
  std::memcpy(dst, s.data(), std::min(s.size(), size - 1));
}

// The key that ties added lines to their entry; entry() and lines() must build it alike. Each part
// is cut to 30 bytes, so two titles of one category that agree in their first 30 share a key.
std::string dupkey(const std::string& cat, const std::string& title) {
  return cat.substr(0, 30) + kJoint + title.substr(0, 30);
}

}  // namespace

// ---- Server -----------------------------------------------------------------------------

Server::Server(Setup setup) {
  char tmpl[] = "/tmp/qorzl-net-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  // The data directory lies one level below the temporary one, which leaves room beside it for
  // logs. The destructor removes the parent, and so both.
  dir_ = fs::path(tmpl) / "data";
  std::vector<std::string> init = {"init", "--dir", dir_.string()};
  if (!setup.database.empty()) {
    for (const char* a : {"--backend", "postgresql", "--db"}) init.push_back(a);
    init.push_back(setup.database);
    if (setup.join) init.push_back("--join");
  }
  if (run_qorzl(init) != 0) throw std::runtime_error("qorzl init failed");
  // Done after init, since it rewrites a file that must already be there, and before the host
  // starts.
  write_file(dir_ / "qorzl.msg", mark_messages(read_file(dir_ / "qorzl.msg")));
  // Tests commit thousands of walk cycles; durability is not what they test.
  set_config(dir_, "durability", "\"NORMAL\"");
  // Applied after the default above, so a test can override it: the crash test passes durability
  // "FULL" and gets it.
  for (const auto& [name, value] : setup.config) set_config(dir_, name, value);
  {
    // This block ends the account database's lifetime before setup.before and the host get to work
    // on the same directory.
    std::unique_ptr<host::AccountDb> db;
    host::PreferenceChange paging;
    paging.paging = setup.sysop_pages;
    Status s = setup.database.empty() ? host::AccountDb::open(dir_ / host::kAccountsFile, {}, &db)
                                      : host::AccountDb::open_pg(setup.database, {}, &db);
    if (s.ok()) s = db->set_preferences(host::kFirstSysop, paging, nullptr);
    if (!s.ok()) throw std::runtime_error("sysop paging: " + s.message());
  }
  // Runs last before the start: the hook sees the directory initialised and configured, and may
  // change its files while no host is running on it.
  if (setup.before) setup.before(dir_);

  int out[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; one holding the write
  // end would delay the end of output for the reader. The dup2 onto descriptor 1 does not carry
  // the flag over, so the host keeps its stdout.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=";
  for (char** e = environ; *e; ++e) {
    // The sanitizer options are held back so that more can be appended to the inherited ones.
    // Inherited QORZL_ variables are dropped, so the settings of the shell that runs the tests do
    // not reach the host.
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
      asan = *e;
    } else if (std::strncmp(*e, "QORZL_", 6) != 0) {
      env.emplace_back(*e);
    }
  }
  // AddressSanitizer keeps freed memory in a quarantine for a while, which would count as resident
  // memory in rss_kib().
  if (setup.measures_memory) asan += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  env.push_back(asan);
  if (setup.minute_seconds > 0) {
    env.push_back("QORZL_MINUTE_SECONDS=" + std::to_string(setup.minute_seconds));
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = QORZL_BINARY;
  // Port 0 lets the system choose a free port for each listener, so several servers can run at
  // once. The numbers chosen are read from the console below.
  std::vector<std::string> args = {bin,           "serve",       "--dir",  dir_.string(),
                                   "--telnet",    "127.0.0.1:0", "--ssh",  "127.0.0.1:0",
                                   "--web",       "127.0.0.1:0"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the write end; while it is open, read_console would not see
  // the end of output and joining the reader would hang.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start qorzl serve");
  }
  out_fd_ = out[0];
  reader_ = std::thread([this] { read_console(); });
  // Only the web line is waited for, so the loop below counts on the telnet and ssh lines having
  // been printed before it.
  if (!wait_console("listening on web 127.0.0.1:")) {
    throw std::runtime_error("qorzl serve did not start listening");
  }
  static const std::regex port(R"(listening on (telnet|ssh|web) 127\.0\.0\.1:(\d+))");
  for (const std::string& l : console()) {
    std::smatch m;
    if (!std::regex_search(l, m, port)) continue;
    (m[1] == "ssh" ? ssh_port_ : m[1] == "web" ? web_port_ : port_) = std::stoi(m[2]);
  }
}

Server::~Server() {
  if (!exited_) terminate();
  // The order matters: the reader ends once the host's output does, and the descriptor it reads
  // from may be closed only after it has been joined. The files go last, when the host is gone.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(dir_.parent_path(), ec);
}

void Server::read_console() {
  // Holds the start of a line whose end has not come yet, as a read can stop anywhere. Text
  // without a final newline when the output ends is not added to the lines.
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      // "2025-01-31T12:00:00Z text": the timestamp is checked here, once, for every line.
      static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
      std::smatch m;
      if (std::regex_search(line, m, stamp)) {
        line = line.substr(static_cast<std::size_t>(m.length(0)));
      } else {
        // The line is kept, under a prefix a test can search for, so a missing timestamp shows up
        // without stopping the reader.
        line = "UNSTAMPED " + line;
      }
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    }
  }
  // The end is flagged under the mutex and announced, so that wait_console gives up when the host
  // has exited instead of sitting out its timeout.
  std::lock_guard<std::mutex> lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::vector<std::string> Server::console() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

int Server::console_count(std::string_view needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  // Counts lines, not occurrences: a line holding the needle twice adds 1.
  for (const std::string& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

bool Server::wait_console(std::string_view needle, int n, std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  auto enough = [&] {
    int k = 0;
    for (const std::string& l : lines_) k += l.find(needle) != std::string::npos;
    return k >= n;
  };
  // The wait also ends with the output, so the count is taken once more for the result. With n = 2
  // and one matching line when the host exits, this returns false at once.
  return cv_.wait_for(lock, timeout, [&] { return enough() || eof_; }) && enough();
}

std::string Server::sysop_password() const {
  std::string pw = read_file(dir_ / "sysop-password");
  while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
  return pw;
}

long Server::rss_kib() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmRSS:   12345 kB" stol skips the blanks and stops at the unit, giving 12345. Without
    // such a line, as when the process is gone, the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Asks the host to stop, reaps it and joins the reader, so afterwards console() holds every
// complete line it printed. Returns the exit status, or -1 if a signal ended the process, as the
// crash test expects after SIGKILL. A second call returns -1 and sends nothing, since the pid may
// by then belong to another process.
int Server::terminate() {
  if (exited_) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  exited_ = true;
  if (reader_.joinable()) reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- Files ------------------------------------------------------------------------------

void set_config(const fs::path& dir, const std::string& name, const std::string& value) {
  const fs::path p = dir / "qorzl.conf";
  std::string conf = read_file(p);
  // The name must start a line, so "minutes" does not match within "login_minutes". Name and value
  // become part of a pattern and a replacement, so neither may contain characters with a special
  // meaning there.
  const std::regex line("(^|\n)" + name + " = [^\n]*");
  std::string edited = std::regex_replace(conf, line, "$1" + name + " = " + value);
  // Unchanged text can mean that the setting already had this value or that it does not exist;
  // only the second is an error.
  if (edited == conf && conf.find(name + " = " + value) == std::string::npos) {
    throw std::runtime_error("qorzl.conf has no setting " + name);
  }
  write_file(p, edited);
}

// Opens the accounts file in the directory itself, so it serves hosts whose accounts are kept
// there and not in a PostgreSQL database.
void add_user(const fs::path& dir, const std::string& name, const std::vector<std::string>& keys,
              const std::string& password, const host::Preferences& prefs) {
  std::unique_ptr<host::AccountDb> db;
  Status s = host::AccountDb::open(dir / host::kAccountsFile, {}, &db);
  if (s.ok()) s = db->add(name, keys, password);
  if (s.ok()) s = db->set_preferences(name, host::PreferenceChange::all(prefs), nullptr);
  if (!s.ok()) throw std::runtime_error("add_user: " + s.message());
}

int run_logged(const std::vector<std::string>& args, const fs::path& log_path, std::string* log) {
  const std::string out = log_path.string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Stderr is duplicated from the opened log instead of opening it again: both then share one file
  // position, and neither overwrites the other's output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The p variant searches PATH, so args[0] may be a bare command name, but there must be one. If
  // the start fails, the log receives the reason.
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    *log = "cannot run " + args[0] + ": " + std::strerror(rc);
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *log = read_file(log_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void plumbers(const fs::path& dir) {
  Fixture f(dir);
  f.category("Plumbers");
  f.entry("Plumbers", "Joe's Pipes", "555-0100", "24 hours");
  f.entry("Plumbers", "Drain Masters", "555-0101", "weekdays");
}

Ran qorzl(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> prefix) {
  // The prefix comes before the binary, so a test can run it under another command.
  std::vector<std::string> all = std::move(prefix);
  all.push_back(QORZL_BINARY);
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("--dir");
  all.push_back(dir.string());
  Ran r;
  // The process id keeps test processes running side by side apart. Calls within one process share
  // the name, so they must not overlap.
  const fs::path log =
      fs::temp_directory_path() / ("qorzl-run-" + std::to_string(getpid()) + ".log");
  r.rc = run_logged(all, log, &r.out);
  fs::remove(log);
  return r;
}

// Members are destroyed in reverse order, so the files go before the database that opened them. A
// null db means plain files, and the destructor decides by it how to commit.
struct Fixture::Files {
  std::unique_ptr<btv::pg::Database> db;  // when the directory's files are tables of a database
  std::unique_ptr<btv::KeyedFile> cat, rec, add;
};

// The three tables of a database in one transaction.
Status Fixture::open_tables(const std::string& conninfo, Files& files) {
  Status s = btv::pg::Database::open(conninfo, {}, &files.db);
  // Must stand in the order of kDataFiles, as the loop pairs the two by index. The transaction
  // begins only after all three tables are open, and the first failure skips the rest.
  std::unique_ptr<btv::KeyedFile>* out[] = {&files.cat, &files.rec, &files.add};
  for (std::size_t i = 0; i < 3 && s.ok(); ++i) {
    const filedef& f = kDataFiles[i];
    s = files.db->open_file(btv::pg::table_for(f.name), f.reclen, {}, out[i]);
  }
  if (s.ok()) s = files.db->begin();
  return s;
}

Fixture::Fixture(const fs::path& dir) : files_(std::make_unique<Files>()) {
  host::Config config;
  Status s = host::load_config(dir / host::kConfigFile, &config);
  // False also when the configuration cannot be loaded; the directory is then taken to hold plain
  // files, and the status is reset below.
  const bool on_db = s.ok() && config.backend == host::Backend::postgresql;
  std::unique_ptr<btv::KeyedFile>* files[] = {&files_->cat, &files_->rec, &files_->add};
  if (on_db) {
    std::string conninfo;
    s = host::database_conninfo(dir, config, &conninfo);
    if (s.ok()) s = open_tables(conninfo, *files_);
  } else {
    s = Status::Ok();
    for (std::size_t i = 0; i < 3 && s.ok(); ++i) {
      std::unique_ptr<btv::File> f;
      s = btv::File::open(dir / kDataFiles[i].name, kDataFiles[i].reclen, {}, &f);
      // Each plain file gets a transaction of its own, which is why the destructor commits three
      // times here and only once for a database.
      if (s.ok()) s = f->begin();
      *files[i] = std::move(f);
    }
  }
  if (!s.ok()) throw std::runtime_error("fixture: " + s.message());
}

Fixture::Fixture(const std::string& conninfo) : files_(std::make_unique<Files>()) {
  Status s = open_tables(conninfo, *files_);
  if (!s.ok()) throw std::runtime_error("fixture: " + s.message());
}

// What the fixture inserted is committed here. A failed commit is recorded as a test failure and
// not thrown, since this is a destructor.
Fixture::~Fixture() {
  if (files_->db) {
    Status s = files_->db->commit();
    EXPECT_TRUE(s.ok()) << s.message();
    return;
  }
  for (auto* f : {files_->cat.get(), files_->rec.get(), files_->add.get()}) {
    Status s = f->commit();
    EXPECT_TRUE(s.ok()) << s.message();
  }
}

void Fixture::category(const std::string& name, const std::string& see, const std::string& use,
                       const std::string& mod, int allowad) {
  catnfo c{};
  text(c.catnam, name, sizeof c.catnam);
  text(c.key2see, see, sizeof c.key2see);
  text(c.key2use, use, sizeof c.key2use);
  text(c.key2mod, mod, sizeof c.key2mod);
  text(c.modnam, "Moderator", sizeof c.modnam);
  c.allowad = static_cast<int16_t>(allowad);
  ASSERT_TRUE(files_->cat->insert(&c)) << files_->cat->last_error().message();
}

void Fixture::entry(const std::string& cat, const std::string& title, const std::string& phone,
                    const std::string& note) {
  // Nothing checks that the category exists, and the crash test relies on that to create orphans.
  // The category field takes the name up to its own size, while the key holds at most 30 bytes of
  // it.
  recnfo r{};
  text(r.recnam, cat, sizeof r.recnam);
  text(r.dupkey, dupkey(cat, title), sizeof r.dupkey);
  text(r.title, title, sizeof r.title);
  text(r.phone, phone, sizeof r.phone);
  text(r.notemsg, note, sizeof r.notemsg);
  ASSERT_TRUE(files_->rec->insert(&r)) << files_->rec->last_error().message();
}

void Fixture::lines(const std::string& cat, const std::string& title, const std::string& l1) {
  addnfo a{};
  text(a.dupkey, dupkey(cat, title), sizeof a.dupkey);
  text(a.infol1, l1, sizeof a.infol1);
  ASSERT_TRUE(files_->add->insert(&a)) << files_->add->last_error().message();
}

Contents read_contents(const fs::path& dir) {
  Contents c;
  std::unique_ptr<btv::File> cat, rec, add;
  Status s = btv::File::open(dir / kCategoryFile.name, kCategoryFile.reclen, {}, &cat);
  if (s.ok()) s = btv::File::open(dir / kEntryFile.name, kEntryFile.reclen, {}, &rec);
  if (s.ok()) s = btv::File::open(dir / kAddFile.name, kAddFile.reclen, {}, &add);
  EXPECT_TRUE(s.ok()) << s.message();
  // A failed open has already failed the test; the empty contents let the caller carry on.
  if (!s.ok()) return c;
  cat->scan(0, [&](int32_t, const char* r) {
    c.categories.emplace_back(reinterpret_cast<const catnfo*>(r)->catnam);
  });
  rec->scan(0, [&](int32_t, const char* r) {
    const recnfo* e = reinterpret_cast<const recnfo*>(r);
    ++c.entries_per_category[e->recnam];
    c.titles.emplace_back(e->title);
  });
  add->scan(0, [&](int32_t, const char* r) {
    std::string key = reinterpret_cast<const addnfo*>(r)->dupkey;
    // The category is the part of the key before the joint, so the lines of "Old Friend" in "Kept"
    // count under "Kept". A name longer than 30 bytes would count here under its cut form, but
    // under recnam for its entries.
    ++c.lines_per_category[key.substr(0, key.find(kJoint))];
  });
  return c;
}

// ---- Client -----------------------------------------------------------------------------

int connect_loopback(int port, int receive_buffer) {
  // Close-on-exec, so that a host started later does not inherit the socket and hold the
  // connection open after the client has closed it.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (receive_buffer > 0) {
    // Set before connecting, because TCP settles its window scaling during the handshake.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, as close may change errno before the message is built.
    const int e = errno;
    close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(e));
  }
  return fd;
}

namespace {
constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                        SE = 240;
constexpr unsigned char kEcho = 1, kSga = 3, kBinary = 0, kTtype = 24, kNaws = 31;

// Each size goes out as two bytes, high byte first: a width of 300 is sent as 1, 44.
std::string naws_report(std::uint16_t w, std::uint16_t h) {
  const unsigned char naws[] = {IAC, SB, kNaws, static_cast<unsigned char>(w >> 8),
                                static_cast<unsigned char>(w), static_cast<unsigned char>(h >> 8),
                                static_cast<unsigned char>(h), IAC, SE};
  return std::string(reinterpret_cast<const char*>(naws), sizeof naws);
}
}  // namespace

void send_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error; SIGPIPE would end the whole test program.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "send failed: " << std::strerror(errno);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

LineClient::~LineClient() {
  if (fd_ >= 0) close(fd_);
}

void LineClient::send_wire(std::string_view bytes) { send_all(fd_, bytes); }

// Sends bytes in pieces while reading whatever comes back, and returns how many input bytes went
// out in complete pieces. 40000 bytes go as 16384, 16384 and 7232; if the server closes during the
// second piece, the result is 16384. The count is of input, as data_wire may change a piece's
// length.
std::size_t LineClient::flood(std::string_view bytes, std::chrono::seconds timeout,
                              bool as_data) {
  constexpr std::size_t kPiece = 16384;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t taken = 0;  // bytes whose pieces went out whole
  std::size_t next = 0;   // bytes put on the wire so far
  std::string wire;
  std::size_t wire_at = 0;
  // From here reply() stores automatic answers in held_. Sent at once, one could land in the
  // middle of a partly sent piece; they follow after the loop.
  flooding_ = true;
  while (!closed_ && std::chrono::steady_clock::now() < deadline) {
    if (wire_at == wire.size()) {
      taken = next;
      if (next == bytes.size()) break;
      const std::string_view piece = bytes.substr(next, kPiece);
      wire = as_data ? data_wire(piece) : std::string(piece);
      wire_at = 0;
      next += piece.size();
    }
    // Reading while sending: a server that answers as it reads must never stall the flood.
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) read_more(0ms);
    if (closed_ || !(p.revents & POLLOUT)) continue;
    // POLLOUT promises some room, not enough for the rest of the piece. A blocking send could wait
    // on a server that is itself waiting for its output to be read.
    const ssize_t n = ::send(fd_, wire.data() + wire_at, wire.size() - wire_at,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      wire_at += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      read_more(0ms);  // the server reset the connection: see what it said
      break;
    }
  }
  flooding_ = false;
  if (!held_.empty() && fd_ >= 0) {
    const ssize_t n = ::send(fd_, held_.data(), held_.size(), MSG_NOSIGNAL);
    (void)n;  // a server that closed on the flood never reads it, and need not
  }
  held_.clear();
  return taken;
}

Client::Client(int port, ClientOptions options) : options_(std::move(options)) {
  fd_ = connect_loopback(port, options_.receive_buffer);
}

void Client::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Client::resize(std::uint16_t w, std::uint16_t h) {
  options_.width = w;
  // The new size also becomes the limit for the cursor tracked in draw().
  options_.height = h;
  send_raw(naws_report(w, h));
}

// Returns true when bytes were read and decoded. False means either that nothing came in time or
// that the host closed, so callers look at closed_. Decoding may also send, as telnet requests and
// cursor queries are answered there.
bool Client::read_more(std::chrono::milliseconds wait) {
  if (closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  unsigned char buf[16384];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;  // and close, as terminal programs do when the host closes
    close(fd_);
    fd_ = -1;
    return false;
  }
  decode(buf, static_cast<std::size_t>(n));
  return true;
}

// Waits once for the first bytes, then takes what else has already arrived without waiting.
void LineClient::poll(std::chrono::milliseconds wait) {
  if (read_more(wait)) {
    while (read_more(0ms)) {
    }
  }
}

std::string LineClient::expect(std::string_view needle, std::chrono::seconds timeout) {
  std::string got;
  expect_first({needle}, &got, timeout);
  return got;
}

std::size_t LineClient::expect_first(const std::vector<std::string_view>& needles, std::string* got,
                                 std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t first = needles.size(), at = std::string::npos;
    for (std::size_t i = 0; i < needles.size(); ++i) {
      const std::size_t a = data_.find(needles[i], cursor_);
      // The match nearest the cursor wins, whatever the order of the needles; for two at the same
      // place the one listed first does. A needle not found gives npos, the largest value, and so
      // cannot win.
      if (a < at) {
        at = a;
        first = i;
      }
    }
    if (first < needles.size()) {
      const std::size_t end = at + needles[first].size();
      *got = data_.substr(cursor_, end - cursor_);
      // The next search starts after this match: once "Name" has matched in "Name: ", a search for
      // ": " begins at the colon.
      cursor_ = end;
      return first;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (closed_ || left <= 0ms) {
      std::string wanted;
      for (std::string_view n : needles) wanted += (wanted.empty() ? "\"" : " or \"") + std::string(n) + "\"";
      ADD_FAILURE() << (closed_ ? "closed" : "timed out") << " waiting for " << wanted
                    << "; got after the last match: \"" << data_.substr(cursor_) << "\"";
      *got = data_.substr(cursor_);
      // After a failure the unmatched text is skipped, so the next expectation starts with new
      // output. The index returned belongs to no needle.
      cursor_ = data_.size();
      return needles.size();
    }
    read_more(std::min(left, std::chrono::milliseconds(1000)));
  }
}

std::string LineClient::until_closed(std::chrono::seconds timeout, bool* closed) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && std::chrono::steady_clock::now() < deadline) read_more(200ms);
  // Running out of time is no test failure here; a caller that cares passes closed and checks it.
  if (closed) *closed = closed_;
  std::string rest = data_.substr(cursor_);
  cursor_ = data_.size();
  return rest;
}

void LineClient::login(std::string_view name, std::string_view password) {
  expect("Name");
  expect(": ");
  send_line(name);
  expect("Password: ");
  send_line(password);
  std::string got;
  expect_first({msg(10), msg(11)}, &got);  // the top prompt; 11 for an operator
}

void Client::reply(std::string_view bytes) {
  if (flooding_) {
    held_ += bytes;
    return;
  }
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The host may close while an automatic answer is on its way; that is no failure, unlike in
    // send_all, which sends what the test itself asked for.
    if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) return;
    if (n <= 0) {
      ADD_FAILURE() << "send failed: " << std::strerror(errno);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void Client::answer(unsigned char verb, unsigned char opt) {
  for (auto& a : answered_) {
    if (a.first == verb && a.second == opt) return;  // one answer per request, no loops
  }
  answered_.emplace_back(verb, opt);
  unsigned char reply = 0;
  bool naws = false;
  // A DO for an option is answered with WILL or WONT, a WILL with DO or DONT. A DO for kNaws is
  // refused when the width is 0, and one for kTtype when no terminal name is set.
  if (verb == DO) {
    const bool yes = opt == kSga || opt == kBinary ||
                     (opt == kNaws && options_.naws && options_.width > 0) ||
                     (opt == kTtype && !options_.terminal.empty());
    reply = yes ? WILL : WONT;
    naws = yes && opt == kNaws;
  } else if (verb == WILL) {
    const bool yes = opt == kSga || opt == kBinary || (opt == kEcho && options_.agree_echo);
    reply = yes ? DO : DONT;
  } else {
    return;  // WONT and DONT need no answer
  }
  const unsigned char r[] = {IAC, reply, opt};
  this->reply(std::string_view(reinterpret_cast<const char*>(r), 3));
  // The size follows the WILL, because an option's details may be sent only after the option has
  // been agreed.
  if (naws) this->reply(naws_report(options_.width, options_.height));
}

void Client::subnegotiation() {
  // Only a request for the terminal type is answered: the option byte followed by 1. The answer
  // carries 0 in that place, then the name.
  if (sb_.size() >= 2 && static_cast<unsigned char>(sb_[0]) == kTtype && sb_[1] == 1) {
    std::string is = {static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(kTtype), 0};
    is += options_.terminal;
    is += {static_cast<char>(IAC), static_cast<char>(SE)};
    reply(is);
  }
}

// Tracks the cursor alone, not the characters shown, so that the host's question for its position
// gets a true answer. escape_ is 0 in text, 1 after ESC and 2 within a sequence opened by ESC [;
// it outlasts the call, as bytes come singly.
void Client::draw(unsigned char c) {
  if (options_.screen == ClientOptions::Screen::silent) return;
  if (escape_ == 1) {
    escape_ = c == '[' ? 2 : 0;
    params_.clear();
    if (c == '7') {
      saved_row_ = row_;
      saved_column_ = column_;
    } else if (c == '8') {
      row_ = saved_row_;
      column_ = saved_column_;
    }
    return;
  }
  if (escape_ == 2) {
    // Digits, semicolons and the like are collected; the first byte outside this range ends the
    // sequence and names its command.
    if (c >= 0x20 && c <= 0x3F) {
      params_ += static_cast<char>(c);
      return;
    }
    escape_ = 0;
    if (c == 'n' && params_ == "6") {
      // Positions are counted from 0 here and from 1 on the wire: row_ 0 and column_ 9 are
      // reported as 1;10.
      reply("\x1b[" + std::to_string(row_ + 1) + ";" + std::to_string(column_ + 1) + "R");
    } else if (c == 'H') {
      // Cursor position: row;column, each at most the screen's.
      const std::size_t semi = params_.find(';');
      const int r = semi == std::string::npos ? 1 : std::atoi(params_.substr(0, semi).c_str());
      const int col = semi == std::string::npos ? 1 : std::atoi(params_.substr(semi + 1).c_str());
      // A host can learn the screen size by moving too far and asking: on 80 by 24, a move to
      // 999;999 gives row_ 23 and column_ 79, reported as 24;80. An omitted number reads as 0 and
      // is raised to 1.
      row_ = std::clamp(r, 1, static_cast<int>(options_.height)) - 1;
      column_ = std::clamp(col, 1, static_cast<int>(options_.width)) - 1;
    }
    return;
  }
  if (c == 0x1B) {
    escape_ = 1;
  } else if (c == '\r') {
    column_ = 0;
  } else if (c == '\n') {
    // On the bottom row a line feed scrolls, so the row stays the same.
    row_ = std::min(row_ + 1, static_cast<int>(options_.height) - 1);
  } else if (c == '\b') {
    column_ = column_ > 0 ? column_ - 1 : 0;
  } else if (c >= 0x20 && c != 0x7F) {
    // In UTF-8 a character's further bytes have the form 10xxxxxx and take no column: a two-byte
    // letter moves the cursor by one. In cp437 each byte is a character of its own.
    const bool continuation = (c & 0xC0) == 0x80;
    if (options_.screen == ClientOptions::Screen::cp437 || !continuation) ++column_;
  }
}

// Separates telnet commands from text. The state is kept between calls, because a command may be
// split across two reads.
void Client::decode(const unsigned char* p, std::size_t n) {
  // 0 data, 1 after IAC, 2 after a verb, 3 in SB, 4 IAC in SB
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    switch (state_) {
      case 0:
        if (c == IAC) {
          state_ = 1;
        } else {
          data_ += static_cast<char>(c);
          draw(c);
        }
        break;
      case 1:
        if (c == IAC) {
          // A doubled IAC stands for one data byte of 255.
          data_ += static_cast<char>(c);
          state_ = 0;
        } else if (c >= WILL && c <= DONT) {
          // The four verbs have neighbouring codes, 251 to 254, and each is followed by an option
          // byte, so the verb is kept until that comes.
          verb_ = c;
          state_ = 2;
        } else if (c == SB) {
          sb_.clear();
          state_ = 3;
        } else {
          state_ = 0;
        }
        break;
      case 2:
        answer(verb_, c);
        state_ = 0;
        break;
      case 3:
        if (c == IAC) {
          state_ = 4;
        } else {
          sb_ += static_cast<char>(c);
        }
        break;
      case 4:
        if (c == SE) {
          subnegotiation();
          state_ = 0;
        } else {
          sb_ += static_cast<char>(c);
          state_ = 3;
        }
        break;
    }
  }
}

}  // namespace qorzl::nettest
