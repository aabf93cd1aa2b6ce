// A login over telnet beside one over ssh, from connect to the directory's first prompt,
// against one real `qorzl serve`; a login while callers sign up without pause; and the
// resident memory a logged-in user costs on each transport; and a storm of callers logging in
// at once, the server on four cores, beside a logged-in user's round trips meanwhile. Both
// logins check the same argon2id hash, which is most of either; the difference is the key
// exchange and the encryption. Run by hand: qorzl_login_bench
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/quantile.h"
#include "host/hasher.h"
#include "tests/net/harness.h"
#include "tests/net/ssh_client.h"

namespace qorzl::nettest {
namespace {

Server& server() {
  static Server s({.config = {{"max_users", "1100"},
                              {"connections_per_address", "1100"},
                              {"signups_per_address_per_hour", "1000"}},
                   .before = [](const std::filesystem::path& dir) {
                     add_user(dir, "Reader", {"DIRECTORY"}, "reader-password");
                   }});
  return s;
}

void BM_LoginTelnet(benchmark::State& state) {
  for (auto _ : state) {
    Client c(server().port());
    c.login("Reader", "reader-password");
  }
}

void BM_LoginSsh(benchmark::State& state) {
  for (auto _ : state) {
    SshClient c(server().ssh_port(), {.user = "Reader", .password = "reader-password"});
    c.expect(msg(10));
  }
}

// A telnet login while N callers sign up over and over, each a new account: the login's
// check goes ahead of the sign-up hashes queued on the hasher.
void BM_LoginDuringSignUps(benchmark::State& state) {
  static std::atomic<int> serial{0};
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < state.range(0); ++i) {
    flood.emplace_back([&] {
      while (!stop) {
        Client c(server().port());
        c.expect(text(HostText::name_prompt));
        c.send_line("new");
        c.expect(text(HostText::new_name));
        c.send_line("Flood " + std::to_string(++serial));
        c.expect(text(HostText::new_password));
        c.send_line("flood password");
        c.expect(text(HostText::new_again));
        c.send_line("flood password");
        c.expect(msg(10));
        ++made;
      }
    });
  }
  while (made < static_cast<int>(state.range(0))) {  // every caller under way
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int before = made;
  for (auto _ : state) {
    Client c(server().port());
    c.login("Reader", "reader-password");
  }
  const int during = made - before;
  stop = true;
  for (std::thread& t : flood) t.join();
  state.counters["sign_ups_during"] = during;
}

// Every thread of the server onto the first four cores this process may use (the rest are the
// clients'): the storm's goal is for a host on four cores. The hasher's workers exist from
// start-up, so no thread is made later on other cores.
void pin_server_to_four_cores() {
  static bool done = false;
  if (done) return;
  done = true;
  cpu_set_t mine, server_cores;
  CPU_ZERO(&server_cores);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &server_cores);
      CPU_CLR(cpu, &mine);
      ++taken;
    }
  }
  if (CPU_COUNT(&mine) == 0) return;  // too few cores to keep the two apart
  const std::filesystem::path tasks = "/proc/" + std::to_string(server().pid()) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    sched_setaffinity(std::stoi(task.path().filename()), sizeof server_cores, &server_cores);
  }
  sched_setaffinity(0, sizeof mine, &mine);
}

// N callers connect at the same moment and log in; the time until the last is at the top
// prompt, and each one's median. Meanwhile a logged-in user types a menu command again and
// again: its round trips during the storm beside those before it.
void BM_LoginStorm(benchmark::State& state) {
  pin_server_to_four_cores();
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  Client watcher(server().port());
  watcher.login("Reader", "reader-password");
  std::vector<double> quiet;
  for (int i = 0; i < 200; ++i) {
    const auto t = Clock::now();
    say(watcher, "?", 10);
    quiet.push_back(ms(Clock::now() - t));
  }
  const int n = static_cast<int>(state.range(0));
  std::vector<double> each, during;
  double all_in = 0;
  for (auto _ : state) {
    std::atomic<bool> go{false};
    std::atomic<int> in{0};
    std::vector<double> took(static_cast<std::size_t>(n));
    std::vector<std::unique_ptr<Client>> callers(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        const auto t = Clock::now();
        auto c = std::make_unique<Client>(server().port());
        c->login("Reader", "reader-password");
        took[static_cast<std::size_t>(i)] = ms(Clock::now() - t);
        callers[static_cast<std::size_t>(i)] = std::move(c);  // in until the storm is over
        ++in;
      });
    }
    const auto start = Clock::now();
    go = true;
    while (in < n) {
      const auto t = Clock::now();
      say(watcher, "?", 10);
      during.push_back(ms(Clock::now() - t));
    }
    all_in = ms(Clock::now() - start);
    for (std::thread& t : threads) t.join();
    each.insert(each.end(), took.begin(), took.end());
  }
  // The floor: the storm's hashes on four workers, each as long as one hash here and now.
  std::string hash;
  (void)host::hash_password("reader-password", &hash);
  std::vector<double> one;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    (void)host::verify_password(hash, "reader-password");
    one.push_back(ms(Clock::now() - t));
  }
  const double floor = bench::quantile(one, 0.5) * ((n + 3) / 4);
  state.counters["all_in_ms"] = all_in;
  state.counters["hash_floor_ms"] = floor;
  state.counters["all_in_over_floor"] = all_in / floor;
  state.counters["login_median_ms"] = bench::quantile(each, 0.5);
  state.counters["menu_quiet_median_ms"] = bench::quantile(quiet, 0.5);
  state.counters["menu_quiet_p99_ms"] = bench::quantile(quiet, 0.99);
  state.counters["menu_storm_median_ms"] = bench::quantile(during, 0.5);
  state.counters["menu_storm_p99_ms"] = bench::quantile(during, 0.99);
}

// RSS of the server with N more users logged in and at the top prompt, per user.
template <class C, class Make>
void memory_per_user(benchmark::State& state, Make make) {
  const int n = static_cast<int>(state.range(0));
  double per_user = 0;
  for (auto _ : state) {
    const long before = server().rss_kib();
    std::vector<std::unique_ptr<C>> users;
    for (int i = 0; i < n; ++i) users.push_back(make());
    const long after = server().rss_kib();
    per_user = static_cast<double>(after - before) / n;
  }
  state.counters["KiB_per_user"] = per_user;
}

void BM_MemoryTelnet(benchmark::State& state) {
  memory_per_user<Client>(state, [] {
    auto c = std::make_unique<Client>(server().port());
    c->login("Reader", "reader-password");
    return c;
  });
}

void BM_MemorySsh(benchmark::State& state) {
  memory_per_user<SshClient>(state, [] {
    auto c = std::make_unique<SshClient>(
        server().ssh_port(), SshOptions{.user = "Reader", .password = "reader-password"});
    c->expect(msg(10));
    return c;
  });
}

BENCHMARK(BM_LoginTelnet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_LoginSsh)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_LoginDuringSignUps)->Arg(16)->Arg(56)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_LoginStorm)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryTelnet)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemorySsh)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorzl::nettest

BENCHMARK_MAIN();
