// The browser's transport under any bytes: a request head, then websocket frames once it was
// an upgrade. The first byte chooses the cuts and, when odd, puts an accepted upgrade request
// before the rest, so the frames are reached at once. Every cut gives the data, the bytes
// sent back, the outcome and the window size of the whole stream read at once.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "server/web/web.h"

namespace qorzl::fuzz {
namespace {

using server::TimePoint;
using server::Web;
using server::WebAsset;
using server::WebSite;

const TimePoint kT0{std::chrono::seconds(1000)};

std::shared_ptr<const WebSite> site() {
  static const auto shared = std::make_shared<const WebSite>(
      WebSite::Settings{.origins = {"http://127.0.0.1:8080"}, .trusted_proxies = {"10.0.0.9"}},
      std::map<std::string, WebAsset, std::less<>>{
          {"/index.html", {"text/html; charset=utf-8", "<!doctype html><title>q</title>"}}});
  return shared;
}

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Origin: http://127.0.0.1:8080\r\n\r\n";

struct Seen {
  std::string data;
  std::string sent;
  std::string outcome;
  bool upgraded = false, response_only = false;
  std::uint16_t width = 0, height = 0;
  std::string forwarded;
  bool operator==(const Seen&) const = default;
};

Seen play(const std::vector<std::string>& reads, const std::string& peer) {
  Seen s;
  Web web([&s](std::string_view d) { s.data.append(d); }, kT0, peer, site());
  // The session's first words, held until the upgrade.
  web.send("Name: ");
  for (const std::string& r : reads) {
    const qorzl::Status st = web.receive(r);
    if (!st.ok() && s.outcome.empty()) s.outcome = st.message();
  }
  s.sent = std::string(web.output().pending());
  s.upgraded = web.upgraded();
  s.response_only = web.response_only();
  FUZZ_CHECK(!(s.upgraded && s.response_only), "upgraded and answered both");
  s.width = web.width();
  s.height = web.height();
  s.forwarded = web.forwarded_for();
  return s;
}

std::string shown(const Seen& s) {
  return "outcome " + s.outcome + "\ndata " + visible(s.data) + "\nsent " + visible(s.sent) +
         "\nsize " + std::to_string(s.width) + "x" + std::to_string(s.height) +
         (s.upgraded ? " upgraded" : "") + (s.response_only ? " answered" : "") +
         " forwarded " + visible(s.forwarded);
}

}  // namespace
}  // namespace qorzl::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorzl::fuzz;
  if (size == 0) return 0;
  std::string stream(as_text(data + 1, size - 1));
  if (data[0] & 1) stream = kUpgrade + stream;
  const std::string peer = data[0] & 2 ? "10.0.0.9" : "192.0.2.7";
  same_at_every_cut(stream, data[0], [&](const auto& reads) { return play(reads, peer); }, shown);
  return 0;
}
