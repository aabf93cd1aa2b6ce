// The websocket's frames under any bytes from a client: the first byte chooses the cuts, the
// rest is the stream after the handshake. Every cut gives the messages, the frames we answer
// with and the outcome of the whole stream read at once; no message is over the limit and no
// text message is other than UTF-8.
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "host/text.h"
#include "server/web/websocket.h"

namespace qorzl::fuzz {
namespace {

using server::WebSocket;

constexpr std::size_t kLimit = 1024;  // small, so short inputs reach it

struct Seen {
  std::vector<std::string> messages;  // each with 't' or 'b' before it
  std::string answers;
  std::string outcome;
  bool close_sent = false, close_received = false;
  bool operator==(const Seen&) const = default;
};

Seen play(const std::vector<std::string>& reads) {
  Seen s;
  server::OutputBuffer out;
  WebSocket ws(out, [&s](WebSocket::Kind kind, std::string_view m) {
    FUZZ_CHECK(m.size() <= kLimit, std::to_string(m.size()));
    if (kind == WebSocket::Kind::text) FUZZ_CHECK(qorzl::host::text::valid_utf8(m), visible(m));
    s.messages.push_back((kind == WebSocket::Kind::text ? "t" : "b") + std::string(m));
  }, kLimit);
  for (const std::string& r : reads) {
    const qorzl::Status st = ws.receive(r);
    if (st.ok()) {
      FUZZ_CHECK(s.outcome.empty(), "ok after " + s.outcome);
    } else if (s.outcome.empty()) {
      s.outcome = st.message();
    } else {
      FUZZ_CHECK(st.message() == s.outcome, st.message() + " after " + s.outcome);
    }
  }
  s.answers = std::string(out.pending());
  s.close_sent = ws.close_sent();
  s.close_received = ws.close_received();
  if (!s.outcome.empty()) FUZZ_CHECK(s.close_sent, "ended without a close frame: " + s.outcome);
  return s;
}

std::string shown(const Seen& s) {
  std::string d = "outcome " + s.outcome + "\nanswers " + visible(s.answers);
  for (const std::string& m : s.messages) d += "\nmessage " + visible(m);
  return d;
}

}  // namespace
}  // namespace qorzl::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorzl::fuzz;
  if (size == 0) return 0;
  const std::string_view stream = as_text(data + 1, size - 1);
  same_at_every_cut(stream, data[0], play, shown);
  return 0;
}
