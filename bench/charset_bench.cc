// The cost of a CP437 session's conversions: one 80-column listing line encoded for output,
// and a typed line decoded for the line editor. Run by hand: qorzl_charset_bench
#include <benchmark/benchmark.h>

#include <string>

#include "server/cp437.h"

namespace {

using qorzl::server::cp437_to_utf8;
using qorzl::server::Cp437Encoder;

// A listing line as the directory prints it: colour, a name with accents, a box bar, a
// number and a note, 80 columns.
const std::string kListingLine =
    "\x1b[1;37mKrämer, Jürgen       \x1b[0m│ 040 1234567    │ Büro Straße 5, "
    "3. Stock — Zoë Müller    \r\n";
// The same line in plain ASCII: what the scan alone costs.
const std::string kAsciiLine =
    "\x1b[1;37mKramer, Juergen      \x1b[0m| 040 1234567    | Buero Strasse 5, "
    "3. Stock - Zoe Mueller \r\n";
// "Café Zoë, Straße 5, München" typed with a correction, as a CP437 terminal sends it.
const std::string kTypedLine = "Caf\x82 Zo\x89, Stra\xe1" "e 5, M\x81nchen\b\bhen\r";

void encode(benchmark::State& state, const std::string& line) {
  Cp437Encoder enc;
  for (auto _ : state) benchmark::DoNotOptimize(enc.encode(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_EncodeListingLine(benchmark::State& state) { encode(state, kListingLine); }
void BM_EncodeAsciiLine(benchmark::State& state) { encode(state, kAsciiLine); }

void BM_DecodeTypedLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cp437_to_utf8(kTypedLine));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTypedLine.size()));
}

BENCHMARK(BM_EncodeListingLine);
BENCHMARK(BM_EncodeAsciiLine);
BENCHMARK(BM_DecodeTypedLine);

}  // namespace

BENCHMARK_MAIN();
