// `qorzl serve`: settings, the host, the account database handed to the hasher's threads, the
// reactor with the front end and a signalfd; then the shutdown in order: network, walks,
// module, files.
#include "server/serve.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "frame/routines.h"
#include "host/accounts.h"
#include "host/config.h"
#include "host/hash_processes.h"
#include "host/hasher.h"
#include "host/host.h"
#include "host/host_texts.h"
#include "server/console.h"
#include "server/control.h"
#include "server/live.h"
#include "server/frontend.h"
#include "server/loop/inbox.h"
#include "server/loop/reactor.h"
#include "server/web/page.h"
#include "server/web/site.h"
#include "tools/dirtools.h"
#include "tools/host_key.h"

namespace qorzl::server {

namespace {

// After the network part of a shutdown, walks of users already gone run on without output
// for at most this long before the host stops.
constexpr auto kOfflineWalkBound = std::chrono::seconds(60);

int fail(const std::string& why) {
  std::fprintf(stderr, "qorzl: %s\n", why.c_str());
  return 1;
}

Duration minute_from_env() {
  const char* v = std::getenv("QORZL_MINUTE_SECONDS");
  if (v == nullptr || *v == '\0') return std::chrono::minutes(1);
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1 || n > 60) return std::chrono::minutes(1);
  return std::chrono::seconds(n);
}

// Blocks the stop signals and reads them from a signalfd, so they arrive as file events.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    fd_.reset(signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC));
  }
  ~StopSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const { return fd_.get(); }
  // The name of the next signal waiting; "" when none.
  std::string take() {
    signalfd_siginfo info{};
    if (::read(fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return "";
    return info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
  UniqueFd fd_;
};

// The host before this one stopped without shutting down (a crash, a kill): a category
// deletion may have been cut off. The check reads beside the running host (on a database, its
// three tables in one snapshot of their own) and repairs nothing, for other hosts may serve
// the same database; a normal start skips it, so start-up does not grow with the files.
void report_after_crash(const std::filesystem::path& dir, const std::string& database) {
  std::ostringstream report;
  tools::CheckCounts counts;
  Status s = database.empty() ? tools::check_directory(dir, false, report, &counts)
                              : tools::check_database(database, false, report, &counts);
  if (!s.ok()) {
    console_line("the last host did not shut down cleanly, and the check failed: " + s.message());
  } else if (counts.findings > 0) {
    console_line("the last host did not shut down cleanly: the check found " +
                 std::to_string(counts.findings) +
                 (counts.findings == 1 ? " inconsistency" : " inconsistencies") +
                 "; \"qorzl check --repair "
                 "--dir " + dir.string() + "\" mends them, through this host while it runs");
  }
}

// The ssh server of the directory: its host key, which must be there and readable by the
// host alone.
Status ssh_server_for(const std::filesystem::path& dir, const host::Config& config,
                      std::unique_ptr<SshServer>* out) {
  const std::filesystem::path path = host::host_key_path(dir, config);
  tools::SshKey key;
  Status s = tools::load_host_key(path, &key);
  if (s.code() == Status::Code::not_found) {
    return Status::NotFound("the ssh host key " + path.string() +
                            " is missing; make one with: qorzl init --host-key --dir " +
                            dir.string());
  }
  if (!s.ok()) return s;
  return SshServer::make(key.release(), config.ssh_legacy_algorithms, out);
}

// An address as the page names it: a wildcard host says only the port.
std::string reachable(const Endpoint& e) {
  if (e.host == "0.0.0.0" || e.host == "::" || e.host.empty()) {
    return "port " + std::to_string(e.port);
  }
  return e.to_string();
}

}  // namespace

std::shared_ptr<const WebSite> web_site(const host::Config& config, const std::string& name,
                                        const Endpoint& telnet, const Endpoint& ssh,
                                        const Endpoint& web) {
  WebSite::Settings settings;
  settings.origins.push_back("http://" + web.to_string());
  if (web.host == "127.0.0.1" || web.host == "::1") {
    settings.origins.push_back("http://localhost:" + std::to_string(web.port));
  }
  for (const std::string& o : config.web_origins) settings.origins.push_back(o);
  settings.trusted_proxies = config.web_trusted_proxies;
  return std::make_shared<const WebSite>(
      std::move(settings), page_assets({name, reachable(telnet), reachable(ssh)}));
}

int serve(const ServeOptions& options) {
  set_log_format(options.log_format);
  // Before any thread starts, so the hasher's workers inherit the mask.
  StopSignals signals;
  if (signals.fd() < 0) return fail(std::string("signalfd: ") + std::strerror(errno));
  ::signal(SIGPIPE, SIG_IGN);

  host::Config config;
  Status s = host::load_config(options.dir / host::kConfigFile, &config);
  if (!s.ok()) return fail(s.message());
  const std::string address = options.telnet.empty() ? config.telnet : options.telnet;
  Endpoint endpoint;
  s = parse_endpoint(address, endpoint);
  if (!s.ok()) return fail(s.message());
  Endpoint ssh_endpoint;
  s = parse_endpoint(options.ssh.empty() ? config.ssh : options.ssh, ssh_endpoint);
  if (!s.ok()) return fail(s.message());
  Endpoint web_endpoint;
  s = parse_endpoint(options.web.empty() ? config.web : options.web, web_endpoint);
  if (!s.ok()) return fail(s.message());
  // While this is the process's one thread, and before the host key or a file is read.
  const int hashers = host::hasher_threads(config, std::thread::hardware_concurrency());
  std::unique_ptr<host::HashProcesses> hash_processes;
  s = host::HashProcesses::start(hashers, &hash_processes);
  if (!s.ok()) console_line(s.message() + "; passwords are hashed in the host's own threads");
  std::unique_ptr<SshServer> ssh_server;
  s = ssh_server_for(options.dir, config, &ssh_server);
  if (!s.ok()) return fail(s.message());

  // The connection string holds the password from here on: it goes to libpq alone.
  std::string database;
  if (config.backend == host::Backend::postgresql) {
    s = host::database_conninfo(options.dir, config, &database);
    if (!s.ok()) return fail(s.message());
  }

  host::Options hopts;
  hopts.dir = options.dir;
  hopts.database = database;
  hopts.files.durability = config.durability;
  hopts.files.statement_deadline = std::chrono::seconds(config.statement_seconds);
  // Every caller waits on the loop: a reconnect to a server that does not answer is taken a
  // short step per call rather than the whole deadline in one.
  hopts.files.reconnect_wait = std::chrono::milliseconds(100);
  hopts.console = [](std::string_view line) { console_line(line); };
  std::unique_ptr<host::Host> host;
  s = host::Host::start(hopts, &qorzl::_INIT__QORZL, &host);
  if (!s.ok()) return fail(s.message());
  if (!host->previous_shutdown_clean()) report_after_crash(options.dir, database);

  host::AccountOptions aopts;
  aopts.durability = config.durability;
  // Waited out on a hasher's worker, never the loop's: long enough for a `qorzl user`
  // command to finish, short enough not to hold up the logins queued behind.
  aopts.busy_timeout_ms = 1000;
  std::unique_ptr<host::AccountDb> accounts;
  s = database.empty() ? host::AccountDb::open(options.dir / host::kAccountsFile, aopts, &accounts)
                       : host::AccountDb::open_pg(database, aopts, &accounts);
  if (!s.ok()) {
    (void)host->stop();
    return fail(s.message());
  }

  FrontendSettings fs;
  s = host::HostTexts::load(options.dir, &fs.texts);
  if (!s.ok()) {
    (void)host->stop();
    return fail(s.message());
  }
  fs.config = config;
  fs.minute = minute_from_env();
  fs.ssh_login_bound = std::chrono::seconds(config.ssh_login_seconds);
  if (!host->display_name().empty()) fs.display_name = host->display_name();

  {
    Reactor reactor;
    Inbox inbox(reactor);
    // From here only the hasher's workers use the account database.
    host::Hasher::Post post = [&inbox](host::Hasher::Task t) { inbox.post(std::move(t)); };
    host::Hasher hasher =
        hash_processes ? host::Hasher(post, std::move(accounts), host::HashParams::interactive(),
                                      std::move(hash_processes))
                       : host::Hasher(post, std::move(accounts), host::HashParams::interactive(),
                                      hashers);
    Frontend frontend(reactor, *host, hasher, fs);
    Token sig_token = 0;
    s = reactor.watch(
        signals.fd(),
        [&](Token, IoEvents) {
          for (std::string sig = signals.take(); !sig.empty(); sig = signals.take()) {
            frontend.shut_down(sig);
          }
        },
        sig_token);
    // Before the callers' listeners, so whoever sees "listening on" can send commands.
    LiveHost live{frontend, *host, options.dir, config};
    ControlServer control(reactor, [&live](const Request& r, const ProgressFn& progress) {
      return live_command(live, r, progress);
    });
    if (s.ok()) s = control.listen(options.dir / kControlSocket);
    if (s.ok()) s = frontend.listen(endpoint.to_string());
    if (s.ok()) s = frontend.listen_ssh(ssh_endpoint.to_string(), std::move(ssh_server));
    if (s.ok()) {
      s = frontend.listen_web(web_endpoint.to_string(), [&](const Endpoint& bound) {
        return web_site(config, fs.display_name, frontend.bound(), frontend.bound_ssh(), bound);
      });
    }
    if (!s.ok()) {
      hasher.shutdown();
      (void)host->stop();
      return fail(s.message());
    }
    console_line("connect with: telnet " + frontend.bound().host + " " +
                 std::to_string(frontend.bound().port) + ", ssh -p " +
                 std::to_string(frontend.bound_ssh().port) + " NAME@" +
                 frontend.bound_ssh().host + ", or a browser at http://" +
                 frontend.bound_web().to_string() + "/");
    s = reactor.run();
    hasher.shutdown();  // its last result is posted into the inbox and dropped with it
    if (!s.ok()) console_line("event loop: " + s.message());
  }

  // Walks of users already gone run on without output, so no deletion is left half done.
  const auto deadline = std::chrono::steady_clock::now() + kOfflineWalkBound;
  int cycles = 0;
  while (host->deliver_next()) {
    if (++cycles % 64 == 0 && std::chrono::steady_clock::now() > deadline) break;
  }
  int unfinished = 0;
  for (int unum : host->users()) {
    if (host->queued(unum) > 0) ++unfinished;
  }
  const bool walks_left = unfinished > 0;
  s = walks_left ? host->stop(0) : host->stop();
  if (walks_left) {
    console_line("shutdown: the walks of " + std::to_string(unfinished) +
                 " users were left unfinished (qorzl check --repair removes what they left)");
    return fail("shutdown: walks were left unfinished");
  }
  if (!s.ok()) {
    console_line("shutdown: " + s.message());
    return fail(s.message());
  }
  console_line("shutdown complete");
  return 0;
}

}  // namespace qorzl::server
