// What the browser's transport adds to each keystroke and each screen beside telnet, with no
// socket: decoding one typed key, framing a 2 KiB screen, and parsing a browser's request.
#include <benchmark/benchmark.h>

#include <string>

#include "server/telnet/telnet.h"
#include "server/web/web.h"

namespace qorzl::server {
namespace {

// A fixed time for each connection made here, so no benchmark reads the clock for it.
const TimePoint kT0{};

// Builds a browser's frame: 0x82 is a final binary frame, 0x80 marks the payload as masked, and
// the mask key is 1, 2, 3, 4. "x" (0x78) goes out as 0x79. The length shares its byte with the
// mask bit, so payload must stay under 126 bytes; 126 and 127 announce a longer length field.
std::string masked(std::string_view payload) {
  std::string f{'\x82', static_cast<char>(0x80 | payload.size()), 1, 2, 3, 4};
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ (i % 4 + 1));
  return f;
}

// The one origin listed is the one kUpgrade sends, so the two must change together.
std::shared_ptr<const WebSite> site() {
  return std::make_shared<const WebSite>(
      WebSite::Settings{.origins = {"http://127.0.0.1:8080"}, .trusted_proxies = {}},
      std::map<std::string, WebAsset, std::less<>>{});
}

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: Upgrade\r\nPragma: no-cache\r\n"
    "Cache-Control: no-cache\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36\r\nUpgrade: websocket\r\n"
    "Origin: http://127.0.0.1:8080\r\nSec-WebSocket-Version: 13\r\n"
    "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: en-GB,en;q=0.9\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n";

void BM_TelnetKeystroke(benchmark::State& state) {
  std::size_t got = 0;
  Telnet t([&](std::string_view d) { got += d.size(); }, kT0);
  for (auto _ : state) benchmark::DoNotOptimize(t.receive("x"));
  benchmark::DoNotOptimize(got);
}
BENCHMARK(BM_TelnetKeystroke);

void BM_WebKeystroke(benchmark::State& state) {
  std::size_t got = 0;
  Web w([&](std::string_view d) { got += d.size(); }, kT0, "127.0.0.1", site());
  // The upgrade comes before the first key, so that the loop feeds frames to an open websocket and
  // not to the HTTP parser.
  w.receive(kUpgrade);
  w.output().clear();
  const std::string key = masked("x");
  for (auto _ : state) benchmark::DoNotOptimize(w.receive(key));
  benchmark::DoNotOptimize(got);
}
BENCHMARK(BM_WebKeystroke);

// Whole lines of 56 bytes until 2048 is reached: 37 lines, 2072 bytes.
const std::string kScreen = [] {
  std::string s;
  while (s.size() < 2048) s += "\x1b[1;33m 12 \x1b[0mPlumbers and electricians of the valley\r\n";
  return s;
}();

// Both transports run this same loop through the base class, so they bear the same call cost.
// Clearing the output after each send keeps it from growing with the iterations.
void send_screens(benchmark::State& state, Transport& t) {
  for (auto _ : state) {
    t.send(kScreen);
    t.output().clear();
  }
  // Counts the screen's own bytes, without what the transport adds.
  state.SetBytesProcessed(state.iterations() * kScreen.size());
}

void BM_TelnetScreen(benchmark::State& state) {
  Telnet t([](std::string_view) {}, kT0);
  send_screens(state, t);
}
BENCHMARK(BM_TelnetScreen);

void BM_WebScreen(benchmark::State& state) {
  Web w([](std::string_view) {}, kT0, "127.0.0.1", site());
  w.receive(kUpgrade);
  send_screens(state, w);
}
BENCHMARK(BM_WebScreen);

void BM_UpgradeRequest(benchmark::State& state) {
  for (auto _ : state) {
    // A connection upgrades once, so each iteration needs a new one; making it and its site is
    // part of the time measured.
    Web w([](std::string_view) {}, kT0, "127.0.0.1", site());
    benchmark::DoNotOptimize(w.receive(kUpgrade));
  }
}
BENCHMARK(BM_UpgradeRequest);

}  // namespace
}  // namespace qorzl::server

BENCHMARK_MAIN();
