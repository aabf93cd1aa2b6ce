// Drawing the tools' progress (see progress.h).
#include "tools/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace qorzl::tools {
namespace {

// Hours appear only when needed: 59 gives 0:59, 3599 gives 59:59 and 3725 gives 1:02:05.
std::string clock_text(int64_t seconds) {
  char buf[32];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return buf;
}

std::string padded(std::string s, std::size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

}  // namespace

std::string render(std::string_view what, int64_t done, int64_t total,
                   std::chrono::milliseconds elapsed, int width, int64_t from) {
  // The order matters: clamp needs an upper bound not below the lower, so total is made
  // non-negative before it bounds done, and done is settled before it bounds from.
  total = std::max<int64_t>(total, 0);
  done = std::clamp<int64_t>(done, 0, total);
  const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  std::string left = "--:--";
  from = std::clamp<int64_t>(from, 0, done);
  // The pace is taken from the work since from: 20 to 40 of 100 in 10 seconds leaves 10000 * 60 /
  // 20 = 30000 ms, shown as 0:30. Without an advance there is no pace, and the dashes stay.
  if (done > from) {
    // Rounded up, so the last second is never shown as nothing left.
    const int64_t ms = elapsed.count() * (total - done) / (done - from);
    left = clock_text((ms + 999) / 1000);
  }
  // Each field keeps its width while the work goes on, so the bar does not jump.
  const std::string of = std::to_string(total);
  const std::string counts = "  " + padded(std::to_string(done), of.size()) + "/" + of + "  " +
                             padded(std::to_string(percent), 3) + "%";
  const std::string tail = "  " + padded(left, 5) + " left";
  // One column stays free, as filling the last can make a terminal wrap.
  const int room = width - 1;
  std::string line(what);
  const int fixed = static_cast<int>(line.size() + counts.size() + tail.size());
  constexpr int kLeastBar = 10;  // "  [" ... "]" around at least this many
  // The 4 is two spaces and two brackets. At width 80, "import" with a total of 120 takes 6 + 15 +
  // 12 = 33 columns, leaving a bar of 79 - 33 - 4 = 42.
  if (room - fixed >= kLeastBar + 4) {
    const int bar = room - fixed - 4;
    const int full = total == 0 ? bar : static_cast<int>(done * bar / total);
    line += "  [" + std::string(static_cast<std::size_t>(full), '#') +
            std::string(static_cast<std::size_t>(bar - full), '.') + "]";
  }
  line += counts;
  // On a narrow terminal the bar goes first, then the time left; the name and counts are kept even
  // when they do not fit.
  if (static_cast<int>(line.size() + tail.size()) <= room) line += tail;
  return line;
}

Progress::Options Progress::on_stderr(bool quiet) {
  Options o;
  // Without a terminal out is left unset, so update draws nothing and no control codes land in a
  // file or pipe.
  if (quiet || ::isatty(STDERR_FILENO) != 1) return o;
  o.out = &std::cerr;
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) o.width = ws.ws_col;
  return o;
}

Progress::Progress(std::string what, Options options)
    : what_(std::move(what)), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  last_ = options_.now();
}

Progress::~Progress() { finish(); }

void Progress::update(int64_t done, int64_t total) {
  if (!options_.out || finished_) return;
  const auto now = options_.now();
  if (drawn_ && now - last_ < options_.every) return;
  last_ = now;
  // The first drawing is the base of the estimate, so work done before it does not inflate the
  // pace.
  if (!drawn_) {
    first_ = now;
    first_done_ = done;
  }
  drawn_ = true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - first_);
  // Back to the line's start and clear to its end, so a shorter line leaves nothing behind.
  *options_.out << '\r' << render(what_, done, total, elapsed, options_.width, first_done_)
                << "\x1b[K" << std::flush;
}

Tally Progress::tally() {
  // The returned function holds this, so it must not be called after the Progress is gone.
  return [this](int64_t done, int64_t total) { update(done, total); };
}

// Safe to repeat, as the destructor calls it too. Later updates are ignored, so they cannot draw
// over what is printed next.
void Progress::finish() {
  if (finished_) return;
  finished_ = true;
  if (options_.out && drawn_) *options_.out << "\r\x1b[K" << std::flush;
}

}  // namespace qorzl::tools
