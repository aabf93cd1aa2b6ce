// The pager's cost per output line: a 79-column listing line with an ANSI colour escape, one
// line per call as a listing cycle makes it, on an 80 x 24 screen. Not paused: the user types
// a line every 20 listing lines. Then the same with a prompt every page, answered by Space,
// and the display width of one such line alone.
#include <benchmark/benchmark.h>

#include <string>

#include "server/pager.h"
#include "server/width.h"

namespace qorzl::server {
namespace {

const std::string kLine =
    "\x1b[1;33m" "Pizza Express Kingsway" "\x1b[0m" "        " "020 7123 4567" "  " +
    std::string(79 - 22 - 8 - 13 - 2, '.') + "\r\n";

void BM_PagerLineNotPaused(benchmark::State& state) {
  Pager pager;
  int n = 0;
  for (auto _ : state) {
    if (++n == 20) {
      pager.typed();
      n = 0;
    }
    pager.output(kLine, true);
    benchmark::DoNotOptimize(pager.take());
  }
  if (pager.paused()) state.SkipWithError("paused");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_PagerLineNotPaused);

void BM_PagerLineAnsweringEachPage(benchmark::State& state) {
  Pager pager;
  for (auto _ : state) {
    pager.output(kLine, true);
    if (pager.paused()) pager.input(" ");
    benchmark::DoNotOptimize(pager.take());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_PagerLineAnsweringEachPage);

void BM_DisplayWidth(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(display_width(kLine));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_DisplayWidth);

}  // namespace
}  // namespace qorzl::server

BENCHMARK_MAIN();
