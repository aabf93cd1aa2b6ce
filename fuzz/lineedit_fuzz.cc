// The line editor under any bytes: the first byte chooses the echo modes and the cuts, the
// rest is what the client typed. Every cut gives the lines and echo of the whole stream read
// at once; every line is well-formed UTF-8 within the bound.
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "host/text.h"
#include "server/lineedit.h"

namespace qorzl::fuzz {
namespace {

using server::Echo;
using server::LineEditor;

Echo mode(unsigned seed, std::size_t lines_taken) {
  return static_cast<Echo>((seed + lines_taken) % 3);
}

struct Typed {
  std::vector<std::string> lines;
  std::string echo;
  bool operator==(const Typed&) const = default;
};

// As the host plays it: after each read, every finished line is taken, the echo for the next
// prompt set, and the editor pumped on.
Typed play(const std::vector<std::string>& reads, unsigned seed) {
  LineEditor ed;
  ed.set_echo(mode(seed, 0));
  Typed t;
  for (const std::string& r : reads) {
    ed.feed(r);
    t.echo += ed.take_echo();
    while (auto line = ed.take_line()) {
      FUZZ_CHECK(line->size() <= LineEditor::kMaxLine, visible(*line));
      FUZZ_CHECK(host::text::valid_utf8(*line), visible(*line));
      t.lines.push_back(*line);
      ed.set_echo(mode(seed, t.lines.size()));
      ed.pump();
      t.echo += ed.take_echo();
    }
    FUZZ_CHECK(ed.partial().size() <= LineEditor::kMaxLine, visible(ed.partial()));
  }
  return t;
}

std::string shown(const Typed& t) {
  std::string s = "echo " + visible(t.echo);
  for (const std::string& l : t.lines) s += "\nline " + visible(l);
  return s;
}

}  // namespace
}  // namespace qorzl::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorzl::fuzz;
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view stream = as_text(data + 1, size - 1);
  same_at_every_cut(stream, seed, [seed](const auto& reads) { return play(reads, seed); }, shown);
  return 0;
}
