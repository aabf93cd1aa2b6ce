// What every harness uses: a check that stops the run with the reason (libFuzzer keeps the
// input that made it), and the ways to cut one byte stream into reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/server/split.h"

namespace qorzl::fuzz {

[[noreturn]] inline void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz check failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                               \
  do {                                                         \
    if (!(cond)) ::qorzl::fuzz::fail(#cond, (detail));         \
  } while (0)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The cuts of a stream compared against reading it whole: for a short stream every cut
// into two reads and one byte per read (see all_splits); for any stream, one byte per read and
// reads of sizes drawn from seed, 1 to 16 bytes each.
inline std::vector<std::vector<std::string>> splits(std::string_view s, std::uint32_t seed) {
  if (s.size() <= 64) return server::testing::all_splits(s);
  std::vector<std::vector<std::string>> out(2);
  for (char c : s) out[0].emplace_back(1, c);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < s.size();) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;  // xorshift: the same cuts for the same seed
    const std::size_t n = 1 + x % 16;
    out[1].emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

using server::testing::describe;
using server::testing::visible;

// Plays the stream read whole and cut every way splits() gives; stops with both results when a
// cut ends otherwise. play takes the reads and returns a result with ==; shown describes one.
template <class Play, class Shown>
void same_at_every_cut(std::string_view stream, std::uint32_t seed, Play play, Shown shown) {
  const auto whole = play(std::vector<std::string>{std::string(stream)});
  for (const auto& reads : splits(stream, seed)) {
    const auto cut = play(reads);
    if (!(cut == whole)) {
      fail("the same at every cut",
           describe(reads) + "\nwhole:\n" + shown(whole) + "\ncut:\n" + shown(cut));
    }
  }
}

}  // namespace qorzl::fuzz
