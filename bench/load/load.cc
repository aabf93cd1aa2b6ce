// The load generator: a real `qorzl serve` on a fresh data directory with a filled directory
// and N accounts, N sessions logged in over telnet, ssh and the websocket, each playing the
// mix of script.h; beside it, with the same client code, the floor: an echo server on our own
// reactor answering each line with a screen of the real answer's size. Prints one table.
// Run by hand (scripts/load.sh builds it and pins it): qorzl_load --help
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/load/phase.h"
#include "bench/load/procs.h"
#include "bench/quantile.h"
#include "host/accounts.h"
#include "host/hasher.h"
#include "tests/net/harness.h"

namespace qorzl::load {
namespace {

struct Options {
  std::vector<std::string> transports = {"telnet", "ssh", "web"};
  std::vector<int> users = {1, 10, 100, 1000};
  double seconds = 3, warmup = 1, think_ms = 0;
  Mix mix;
  std::string server_cores = "0-1", client_cores = "2-4";
  int threads = 0;  // 0: one per client core
  std::string durability = "FULL";
  std::string database;  // an empty PostgreSQL database for two more hosts; "": none
};

// Logins wait mostly: on the hashers, and over the websocket a second for the terminal's
// answer to the server's cursor probe, which the test client does not give.
constexpr int kLoginThreads = 48;

struct Row {
  Transport transport = Transport::telnet;
  std::string label;  // the transport's name, or kPgLabel
  int users = 0;
  double median = 0, p99 = 0, menu_median = 0, menu_p99 = 0, per_second = 0, cpu_per_command = 0;
  std::optional<double> kib_per_user;  // none for the floor
};

// The telnet sessions of two hosts sharing one PostgreSQL database, half on each.
constexpr const char* kPgLabel = "pg-telnet";

// Accounts written before the server starts: one hash made here, shared by every account,
// so making a thousand costs one argon2id hash and not a thousand. On the database when
// conninfo names one, else in dir.
void make_accounts(const std::filesystem::path& dir, const std::string& conninfo, int n) {
  std::unique_ptr<host::AccountDb> db;
  std::string hash;
  Status s = host::hash_password(kPassword, &hash);
  const host::AccountOptions options{.durability = btv::Durability::normal};
  if (s.ok()) {
    s = conninfo.empty() ? host::AccountDb::open(dir / host::kAccountsFile, options, &db)
                         : host::AccountDb::open_pg(conninfo, options, &db);
  }
  for (int i = 0; i < n && s.ok(); ++i) {
    s = db->add_hashed(account(i), {"DIRECTORY", kModeratorKey}, hash);
    if (s.ok()) {
      s = db->set_preferences(account(i), host::PreferenceChange::all(nettest::kUnpaged),
                              nullptr);
    }
  }
  if (!s.ok()) throw std::runtime_error("accounts: " + s.message());
}

// Sessions [have, want) of one transport, logged in from the client threads at once; session
// i on port_of(i).
void log_in(std::vector<std::unique_ptr<Conn>>& conns, Transport t,
            const std::function<int(int)>& port_of, int want, int threads) {
  const int have = static_cast<int>(conns.size());
  conns.resize(static_cast<std::size_t>(want));
  std::mutex mu;
  std::string error;
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) {
    pool.emplace_back([&, k] {
      for (int i = have + k; i < want; i += threads) {
        std::string why;
        conns[static_cast<std::size_t>(i)] = connect(t, port_of(i), i, &why);
        if (!conns[static_cast<std::size_t>(i)]) {
          std::lock_guard lock(mu);
          if (error.empty()) error = std::string(transport_name(t)) + " session " + std::to_string(i) + ": " + why;
          return;
        }
      }
    });
  }
  for (std::thread& th : pool) th.join();
  if (!error.empty()) throw std::runtime_error(error);
}

struct Measured {
  PhaseResult phase;
  double cpu = 0;  // µs of the servers' CPU over the measured window
};

double cpu_sum(const std::vector<pid_t>& servers) {
  double sum = 0;
  for (pid_t p : servers) sum += cpu_us(p);
  return sum;
}

Measured measure(std::vector<std::unique_ptr<Conn>>& conns, int n, const std::vector<pid_t>& servers,
                 const ScriptFn& script, const Options& o, const std::vector<int>& cores,
                 std::map<int, std::pair<long, std::size_t>>& where) {
  std::vector<Session> sessions;
  for (int i = 0; i < n; ++i) {
    const auto [rep, step] = where[i];
    sessions.push_back({conns[static_cast<std::size_t>(i)].get(), i, rep, step});
  }
  double open = 0, close = 0;
  PhaseOptions po{.warmup = std::chrono::milliseconds(static_cast<long>(o.warmup * 1000)),
                  .measure = std::chrono::milliseconds(static_cast<long>(o.seconds * 1000)),
                  .think = std::chrono::milliseconds(static_cast<long>(o.think_ms)),
                  .cores = cores,
                  .threads = o.threads > 0 ? o.threads : static_cast<int>(cores.size()),
                  .at_open = [&] { open = cpu_sum(servers); },
                  .at_close = [&] { close = cpu_sum(servers); }};
  Measured m{run_phase(sessions, script, po), 0};
  m.cpu = close - open;
  for (const Session& s : sessions) where[s.index] = {s.repetition, s.step};
  if (!m.phase.error.empty()) throw std::runtime_error(m.phase.error);
  return m;
}

Row row(Transport t, std::string label, int n, Measured& m, std::optional<double> kib_per_user) {
  Row r{t, std::move(label), n};
  r.median = bench::quantile(m.phase.ms, 0.5);
  r.p99 = bench::quantile(m.phase.ms, 0.99);
  r.menu_median = bench::quantile(m.phase.menu_ms, 0.5);
  r.menu_p99 = bench::quantile(m.phase.menu_ms, 0.99);
  r.per_second = static_cast<double>(m.phase.ms.size()) / m.phase.seconds;
  r.cpu_per_command = m.phase.ms.empty() ? 0 : m.cpu / static_cast<double>(m.phase.ms.size());
  r.kib_per_user = kib_per_user;
  return r;
}

std::string mix_text(const Mix& m) {
  if (m.menu_only) return "the top menu only";
  if (m.add_every <= 0) return "the mix without adds";
  return "the mix, an add every " + std::to_string(m.add_every) + " cycles";
}

void print(const std::vector<Row>& rows, const Options& o, const std::vector<int>& server_cores,
           const std::vector<int>& client_cores, int threads) {
  std::printf("qorzl load: cores %u on the machine; server on %s (%zu), clients on %s (%zu, %d "
              "threads); durability %s; think %g ms; %s; %g s measured a row after %g s\n",
              std::thread::hardware_concurrency(), cores_text(server_cores).c_str(),
              server_cores.size(), cores_text(client_cores).c_str(), client_cores.size(),
              threads, o.durability.c_str(), o.think_ms,
              mix_text(o.mix).c_str(),
              o.seconds, o.warmup);
  if (!o.database.empty()) {
    std::printf("%s: the N sessions split over two hosts on one PostgreSQL database (their CPU "
                "summed, the database server's not counted); telnet: one host on SQLite\n",
                kPgLabel);
  }
  std::printf("%-9s %5s %9s %9s %7s %9s %9s %7s %9s %11s %9s\n", "transport", "N", "median ms",
              "p99 ms", "xfloor", "menu med", "menu p99", "menu x", "cmds/s", "CPU us/cmd",
              "KiB/user");
  std::map<int, const Row*> floor;
  for (const Row& r : rows) {
    if (r.transport == Transport::floor) floor[r.users] = &r;
  }
  std::vector<Row> sorted = rows;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) {
    if (a.transport != b.transport) return a.transport < b.transport;
    return a.label != b.label ? a.label > b.label : a.users < b.users;
  });
  for (const Row& r : sorted) {
    const Row* f = floor.count(r.users) ? floor[r.users] : nullptr;
    char ratio[16] = "-", menu[16] = "-", kib[16] = "-";
    if (f && f->median > 0) std::snprintf(ratio, sizeof ratio, "%.2f", r.median / f->median);
    if (f && f->menu_median > 0) {
      std::snprintf(menu, sizeof menu, "%.2f", r.menu_median / f->menu_median);
    }
    if (r.kib_per_user) std::snprintf(kib, sizeof kib, "%.1f", *r.kib_per_user);
    std::printf("%-9s %5d %9.3f %9.3f %7s %9.3f %9.3f %7s %9.0f %11.1f %9s\n", r.label.c_str(),
                r.users, r.median, r.p99, ratio, r.menu_median, r.menu_p99, menu, r.per_second,
                r.cpu_per_command, kib);
  }
  std::fflush(stdout);
}

int run(const Options& o) {
  const std::vector<int> server_cores = parse_cores(o.server_cores);
  const std::vector<int> client_cores = parse_cores(o.client_cores);
  if (server_cores.empty() || client_cores.empty()) {
    throw std::runtime_error("a core list is malformed: give it as 0-1,4");
  }
  std::vector<Transport> transports;
  for (const std::string& t : o.transports) {
    transports.push_back(t == "telnet" ? Transport::telnet
                         : t == "ssh"  ? Transport::ssh
                         : t == "web"  ? Transport::web
                                       : throw std::runtime_error("no transport " + t));
  }
  std::vector<int> levels = o.users;
  std::sort(levels.begin(), levels.end());
  if (levels.empty() || levels.front() < 1 || levels.back() > 3000) {
    throw std::runtime_error("--users: between 1 and 3000 sessions a transport");
  }
  const int most = levels.back();
  const int threads = o.threads > 0 ? o.threads : static_cast<int>(client_cores.size());

  // Both servers inherit the server cores from this process; then its own threads move off.
  if (!pin_process(0, server_cores)) throw std::runtime_error("cannot pin to the server cores");
  const std::string connections = std::to_string(std::min(10000, 4 * most + 10));
  const std::map<std::string, std::string> config = {{"max_users", connections},
                                                     {"connections_per_address", connections},
                                                     {"durability", "\"" + o.durability + "\""}};
  nettest::Server server({.config = config,
                          .before = [&](const std::filesystem::path& dir) {
                            nettest::Fixture f(dir);
                            fill(f, o.mix);
                            make_accounts(dir, "", most + 1);
                          },
                          .measures_memory = true});
  EchoServer echo(QORZL_ECHO_BINARY);
  pin_process(server.pid(), server_cores);
  pin_process(echo.pid(), server_cores);
  // The first host makes the database's tables and fills them; the second joins it.
  std::vector<std::unique_ptr<nettest::Server>> pg;
  for (bool join : {false, true}) {
    if (o.database.empty()) break;
    nettest::Setup s{.config = config, .database = o.database, .join = join};
    if (!join) {
      s.before = [&](const std::filesystem::path& dir) {
        {
          nettest::Fixture f(o.database);
          fill(f, o.mix);
        }
        make_accounts(dir, o.database, most + 1);
      };
    }
    pg.push_back(std::make_unique<nettest::Server>(s));
    pin_process(pg.back()->pid(), server_cores);
  }
  std::vector<pid_t> pg_pids;
  for (const auto& h : pg) pg_pids.push_back(h->pid());
  const std::function<int(int)> pg_port = [&](int i) { return pg[static_cast<std::size_t>(i % 2)]->port(); };
  if (!pin_process(0, client_cores)) throw std::runtime_error("cannot pin to the client cores");
  std::fprintf(stderr, "server pid %d, echo server pid %d (for perf record -p)\n", server.pid(),
               echo.pid());

  // Each transport's sessions add under titles of their own.
  auto real = [&](Transport t) -> ScriptFn {
    return [&o, t](int s, long rep) { return script(o.mix, transport_name(t), s, rep); };
  };
  std::vector<std::size_t> sizes;  // the real answers' sizes, for the floor
  const ScriptFn floor = [&](int s, long rep) {
    return floor_script(script(o.mix, "", s, rep), sizes);
  };
  auto port = [&](Transport t) {
    return t == Transport::ssh ? server.ssh_port()
           : t == Transport::web ? server.web_port()
           : t == Transport::floor ? echo.port()
                                   : server.port();
  };

  std::map<Transport, std::vector<std::unique_ptr<Conn>>> conns;
  std::map<Transport, std::map<int, std::pair<long, std::size_t>>> where;
  std::vector<std::unique_ptr<Conn>> pg_conns;
  std::map<int, std::pair<long, std::size_t>> pg_where;
  std::map<Transport, long> rss_grown;  // KiB the server grew by while each logged in
  // One login and logoff on each transport before any is measured: what the first login of
  // a process sets up once (and what the start-up leaves to be freed) is no user's memory.
  for (Transport t : transports) {
    std::string why;
    if (!connect(t, port(t), most, &why)) throw std::runtime_error(why);
  }
  for (const auto& h : pg) {
    std::string why;
    if (!connect(Transport::telnet, h->port(), most, &why)) throw std::runtime_error(why);
  }
  std::vector<Row> rows;
  for (const int n : levels) {
    for (Transport t : transports) {
      const long before = server.rss_kib();
      log_in(conns[t], t, [&](int) { return port(t); }, n, kLoginThreads);
      rss_grown[t] += server.rss_kib() - before;
    }
    log_in(conns[Transport::floor], Transport::floor, [&](int) { return port(Transport::floor); }, n,
           kLoginThreads);
    if (!pg.empty()) log_in(pg_conns, Transport::telnet, pg_port, n, kLoginThreads);
    // The first transport's answers set the floor's screen sizes at this N.
    sizes.clear();
    for (Transport t : transports) {
      Measured m = measure(conns[t], n, {server.pid()}, real(t), o, client_cores, where[t]);
      if (sizes.empty()) {
        for (double b : m.phase.bytes) sizes.push_back(static_cast<std::size_t>(b + 0.5));
      }
      if (m.phase.rescued > 0) {
        std::fprintf(stderr, "%s N=%d: %ld answers were found only by polling\n",
                     transport_name(t), n, m.phase.rescued);
      }
      rows.push_back(row(t, transport_name(t), n, m, static_cast<double>(rss_grown[t]) / n));
    }
    if (!pg.empty()) {
      // Titles of their own: the SQLite host's telnet sessions added under "telnet".
      const ScriptFn pg_script = [&o](int s, long rep) { return script(o.mix, "pg", s, rep); };
      Measured m = measure(pg_conns, n, pg_pids, pg_script, o, client_cores, pg_where);
      rows.push_back(row(Transport::telnet, kPgLabel, n, m, std::nullopt));
    }
    Measured f = measure(conns[Transport::floor], n, {echo.pid()}, floor, o, client_cores,
                         where[Transport::floor]);
    rows.push_back(row(Transport::floor, transport_name(Transport::floor), n, f, std::nullopt));
    std::fprintf(stderr, "N=%d done\n", n);
  }
  print(rows, o, server_cores, client_cores, threads);
  return 0;
}

}  // namespace
}  // namespace qorzl::load

int main(int argc, char** argv) {
  qorzl::load::Options o;
  CLI::App app{"Load on a real qorzl serve beside the floor of an echo server"};
  app.add_option("--transports", o.transports, "telnet, ssh, web (the first sets the floor's sizes)")
      ->delimiter(',')
      ->capture_default_str();
  app.add_option("--users", o.users, "sessions a transport, each level in turn")
      ->delimiter(',')
      ->capture_default_str();
  app.add_option("--seconds", o.seconds, "measured time a row")->capture_default_str();
  app.add_option("--warmup", o.warmup, "seconds before a row's measuring")->capture_default_str();
  app.add_option("--think-ms", o.think_ms, "pause between an answer and the next line")
      ->capture_default_str();
  app.add_option("--add-every", o.mix.add_every, "browsing cycles per add; 0: none")
      ->capture_default_str();
  app.add_flag("--menu-only", o.mix.menu_only, "only the top menu, typed over and over");
  app.add_option("--server-cores", o.server_cores, "cores of the servers")->capture_default_str();
  app.add_option("--client-cores", o.client_cores, "cores of the client threads")
      ->capture_default_str();
  app.add_option("--threads", o.threads, "client threads; 0: one per client core")
      ->capture_default_str();
  app.add_option("--durability", o.durability, "the server's commits")
      ->check(CLI::IsMember({"FULL", "NORMAL"}))
      ->capture_default_str();
  app.add_option("--db", o.database,
                 "an empty PostgreSQL database (libpq conninfo): two hosts on it beside the "
                 "SQLite host, the sessions split between them, over telnet");
  CLI11_PARSE(app, argc, argv);
  try {
    return qorzl::load::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qorzl_load: %s\n", e.what());
    return 1;
  }
}
