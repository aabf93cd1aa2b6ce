// The round trip of one menu command over the websocket beside telnet: "?" typed at the top
// prompt until the prompt comes again, logged in, against one real `qorzl serve` on loopback.
// BM_MenuBoth alternates the two in each iteration, so both see the same server and machine
// state, and reports their ratio. Run by hand: qorzl_menu_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "tests/net/harness.h"
#include "tests/net/ws_client.h"

namespace qorzl::nettest {
namespace {

Server& server() {
  static Server s({.before = [](const std::filesystem::path& dir) {
    add_user(dir, "Teletype", {"DIRECTORY"}, "teletype-password");
    add_user(dir, "Browser", {"DIRECTORY"}, "browser-password");
  }});
  return s;
}

// One client a protocol for the whole run, logged in at its first use.
std::unique_ptr<LineClient> logged_in(std::unique_ptr<LineClient> c, const char* name,
                                      const char* password) {
  c->login(name, password);
  return c;
}

LineClient& telnet_user() {
  static const auto c =
      logged_in(std::make_unique<Client>(server().port()), "Teletype", "teletype-password");
  return *c;
}

LineClient& web_user() {
  static const auto c =
      logged_in(std::make_unique<WsClient>(server().web_port()), "Browser", "browser-password");
  return *c;
}

void menu(LineClient& c) { say(c, "?", 10); }

void BM_MenuTelnet(benchmark::State& state) {
  LineClient& c = telnet_user();
  for (auto _ : state) menu(c);
}

void BM_MenuWeb(benchmark::State& state) {
  LineClient& c = web_user();
  for (auto _ : state) menu(c);
}

void BM_MenuBoth(benchmark::State& state) {
  LineClient& t = telnet_user();
  LineClient& w = web_user();
  using Clock = std::chrono::steady_clock;
  Clock::duration over_telnet{}, over_web{};
  for (auto _ : state) {
    const auto start = Clock::now();
    menu(t);
    const auto middle = Clock::now();
    menu(w);
    over_web += Clock::now() - middle;
    over_telnet += middle - start;
  }
  const double n = static_cast<double>(state.iterations());
  const auto us = [n](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
  };
  state.counters["telnet_us"] = us(over_telnet);
  state.counters["web_us"] = us(over_web);
  state.counters["web_over_telnet"] = us(over_web) / us(over_telnet);
}

BENCHMARK(BM_MenuTelnet)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_MenuWeb)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_MenuBoth)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(4);

}  // namespace
}  // namespace qorzl::nettest

BENCHMARK_MAIN();
