// The HTTP request head parser under any bytes: the first byte chooses the limits and the
// cuts. Every cut ends in the state, request, error and following bytes of the whole stream
// read at once; a request it accepts is within the limits and of the form it promises.
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "server/web/http.h"

namespace qorzl::fuzz {
namespace {

using server::HttpLimits;
using server::HttpParser;

struct Seen {
  HttpParser::State state = HttpParser::State::need_more;
  std::string request;  // method, target, version and headers, one per line
  std::string after;    // the bytes after the head: rest() and every read after it
  int status = 0;
  std::string reason;
  bool operator==(const Seen&) const = default;
};

Seen play(const std::vector<std::string>& reads, const HttpLimits& limits) {
  HttpParser p(limits);
  Seen s;
  bool ended = false;
  for (const std::string& r : reads) {
    if (ended) {
      FUZZ_CHECK(p.feed(r) == s.state, "a read after the end changed the state");
      if (s.state == HttpParser::State::complete) s.after += r;
      continue;
    }
    s.state = p.feed(r);
    if (s.state == HttpParser::State::complete) s.after = std::string(p.rest());
    ended = s.state != HttpParser::State::need_more;
  }
  s.status = p.error_status();
  s.reason = p.error_reason();
  if (s.state == HttpParser::State::error) {
    FUZZ_CHECK(s.status >= 400 && s.status < 600 && !s.reason.empty(), s.reason);
  }
  if (s.state != HttpParser::State::complete) return s;
  const server::HttpRequest& q = p.request();
  FUZZ_CHECK(q.method == "GET" || q.method == "HEAD", visible(q.method));
  FUZZ_CHECK(!q.target.empty() && q.target[0] == '/', visible(q.target));
  FUZZ_CHECK(q.minor == 0 || q.minor == 1, std::to_string(q.minor));
  FUZZ_CHECK(q.headers.size() <= limits.headers, std::to_string(q.headers.size()));
  s.request = q.method + " " + q.target + " 1." + std::to_string(q.minor) + "\n";
  for (const server::HttpHeader& h : q.headers) {
    for (char c : h.name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), visible(h.name));
    s.request += h.name + ": " + h.value + "\n";
  }
  return s;
}

std::string shown(const Seen& s) {
  return "state " + std::to_string(static_cast<int>(s.state)) + " status " +
         std::to_string(s.status) + " " + s.reason + "\nrequest " + visible(s.request) +
         "\nafter " + visible(s.after);
}

}  // namespace
}  // namespace qorzl::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorzl::fuzz;
  if (size == 0) return 0;
  // Small limits half the time, so short inputs reach every one of them.
  const HttpLimits limits = data[0] & 1 ? HttpLimits{.head_bytes = 256, .line_bytes = 96, .headers = 6}
                                        : HttpLimits{};
  const std::string_view stream = as_text(data + 1, size - 1);
  same_at_every_cut(stream, data[0], [&](const auto& reads) { return play(reads, limits); }, shown);
  return 0;
}
