// The telnet layer under any bytes from a client: the first byte chooses the cuts, the rest
// is the stream. Every cut gives the data, the answers, the outcome and what the client told
// of its terminal that the whole stream read at once gives.
#include <chrono>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "server/telnet/telnet.h"

namespace qorzl::fuzz {
namespace {

using server::Telnet;
using server::TimePoint;

const TimePoint kT0{std::chrono::seconds(1000)};

struct Seen {
  std::string data;
  std::string answers;
  std::string outcome;  // "" while all is well, else the reason to drop the connection
  bool echoes = false;
  std::uint16_t width = 0, height = 0;
  std::string ttype;
  bool operator==(const Seen&) const = default;
};

Seen play(const std::vector<std::string>& reads) {
  Seen s;
  Telnet t([&s](std::string_view d) { s.data.append(d); }, kT0);
  t.output().clear();  // our offers
  for (const std::string& r : reads) {
    const qorzl::Status st = t.receive(r);
    if (!st.ok() && s.outcome.empty()) s.outcome = st.message();
    if (!st.ok()) FUZZ_CHECK(st.message() == s.outcome, st.message() + " after " + s.outcome);
  }
  s.answers = std::string(t.output().pending());
  s.echoes = t.host_echoes();
  s.width = t.width();
  s.height = t.height();
  s.ttype = t.terminal_type();
  for (unsigned char c : s.ttype) FUZZ_CHECK(c >= 0x20 && c < 0x7F, visible(s.ttype));
  // What the host sends goes out framed: a lone LF gets its CR, IAC is doubled.
  t.output().clear();
  t.send(s.data);
  return s;
}

std::string shown(const Seen& s) {
  return "data " + visible(s.data) + "\nanswers " + visible(s.answers) + "\noutcome " +
         s.outcome + "\nsize " + std::to_string(s.width) + "x" + std::to_string(s.height) +
         " ttype " + visible(s.ttype) + (s.echoes ? " echoes" : "");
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
