// A progress bar for the tools' long work: counts, a bar and the time left on one line of a
// terminal, redrawn at most ten times a second, and nothing at all where no one watches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace qorzl::tools {

// How far a piece of work has come: done of total records. Work that takes one may be given
// none (an empty function), and then tells no one.
using Tally = std::function<void(int64_t done, int64_t total)>;

// The line drawn for done of total after elapsed, at most width - 1 columns (the last column
// is left free, so no terminal wraps): "what  [####....]  done/total  NN%  M:SS left", each
// field as wide as it will be at the end, so the bar keeps its length. The bar (at least ten
// wide) goes first when the width is short, then the time left; what and the counts stay
// whole. Before the first record the time left is "--:--"; past an hour it is H:MM:SS. A done
// past total counts as total; a total of 0 is done. The time left is the rate since `from`
// records were done (elapsed is the time since then) applied to what is left, so the time a
// command spent before its first record (reading a file, taking a lock) is not counted as
// work; "--:--" until some record was done since.
std::string render(std::string_view what, int64_t done, int64_t total,
                   std::chrono::milliseconds elapsed, int width, int64_t from = 0);

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::ostream* out = nullptr;  // where the line is drawn; nullptr: quiet
    int width = 80;               // the terminal's columns
    Clock now;                    // default: the steady clock
    std::chrono::milliseconds every{100};  // the least time between two drawings
  };
  // Quiet on a standard error that is not a terminal, or when quiet; otherwise drawn there, as
  // wide as the terminal is (80 when it does not say).
  static Options on_stderr(bool quiet);

  Progress(std::string what, Options options);
  ~Progress();  // finish()
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Draws the line when the last drawing is at least `every` old (the first one at once).
  void update(int64_t done, int64_t total);
  // This object as a Tally; valid while it lives.
  Tally tally();
  // Clears the line, so what is written next starts on a clean one. Once; later calls and
  // updates draw nothing.
  void finish();

 private:
  std::string what_;
  Options options_;
  std::chrono::steady_clock::time_point last_;
  // The first update: the rate of the work is measured from it.
  std::chrono::steady_clock::time_point first_;
  int64_t first_done_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
};

}  // namespace qorzl::tools
