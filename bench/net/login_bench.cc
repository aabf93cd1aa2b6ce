// A login over telnet beside one over ssh, from connect to the directory's first prompt,
// against one real `qorzl serve`; a login while callers sign up without pause; and the
// resident memory a logged-in user costs on each transport. Both logins check the same
// argon2id hash, which is most of either; the difference is the key exchange and the
// encryption. Run by hand: qorzl_login_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/harness.h"
#include "tests/net/ssh_client.h"

namespace qorzl::nettest {
namespace {

Server& server() {
  static Server s({.config = {{"max_users", "1000"},
                              {"connections_per_address", "1000"},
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
BENCHMARK(BM_MemoryTelnet)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemorySsh)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qorzl::nettest

BENCHMARK_MAIN();
