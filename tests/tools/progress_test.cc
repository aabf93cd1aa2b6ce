// The progress line: what it shows at each width and stage, and how often it is drawn, on a
// fake clock and a fake terminal width.
#include "tools/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include <unistd.h>

namespace qorzl::tools {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ProgressRender, ShowsBarCountsAndTimeLeftWithinTheWidth) {
  struct Case {
    int64_t done, total;
    milliseconds elapsed;
    int width;
    std::string line;
    int64_t from = 0;
  };
  const Case cases[] = {
      // At 48 columns the bar of a total of 100 has its least width, ten; at 47 it is left out.
      {25, 100, seconds(10), 48, "export  [##........]   25/100   25%   0:30 left"},
      {25, 100, seconds(10), 47, "export   25/100   25%   0:30 left"},
      {0, 100, seconds(10), 48, "export  [..........]    0/100    0%  --:-- left"},
      {100, 100, seconds(10), 48, "export  [##########]  100/100  100%   0:00 left"},
      {150, 100, seconds(10), 48, "export  [##########]  100/100  100%   0:00 left"},
      {0, 0, seconds(0), 48, "export  [##############]  0/0  100%  --:-- left"},
      // The time left rounds up, and past an hour is h:mm:ss.
      {1, 3, milliseconds(1), 48, "export  [####..........]  1/3   33%   0:01 left"},
      {1, 2, seconds(3725), 48, "export  [######......]  1/2   50%  1:02:05 left"},
      // Too narrow for the time left as well: what and the counts stay.
      {25, 100, seconds(10), 22, "export   25/100   25%"},
      {25, 100, seconds(10), 5, "export   25/100   25%"},
      // The rate counts from the first record drawn: 20 more in 10 s leaves 75 in 37.5 s.
      {25, 100, seconds(10), 48, "export  [##........]   25/100   25%   0:38 left", 5},
      {5, 100, seconds(10), 48, "export  [..........]    5/100    5%  --:-- left", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total) + " width " +
                 std::to_string(c.width));
    const std::string got = render("export", c.done, c.total, c.elapsed, c.width, c.from);
    EXPECT_EQ(got, c.line);
    if (c.width > 25) {
      EXPECT_LT(static_cast<int>(got.size()), c.width);
    }
  }
}

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  Progress::Clock fn() {
    return [this] { return t; };
  }
};

TEST(Progress, DrawsAtMostTenTimesASecondAndClearsItsLine) {
  FakeClock clock;
  std::ostringstream out;
  {
    Progress p("check", {&out, 40, clock.fn(), milliseconds(100)});
    clock.t += seconds(10);         // reading the input: no record done yet
    p.update(1, 10);                // drawn: the first drawing is at once
    clock.t += milliseconds(99);
    p.update(2, 10);                // too soon
    clock.t += milliseconds(1);
    p.update(3, 10);                // drawn
    clock.t += milliseconds(50);
    p.tally()(4, 10);               // too soon
    p.finish();
    clock.t += seconds(1);
    p.update(5, 10);                // after finish: nothing
  }
  // The time left is the rate since the first drawing, not since the bar was made.
  EXPECT_EQ(out.str(), "\r" + render("check", 1, 10, milliseconds(0), 40, 1) + "\x1b[K" + "\r" +
                           render("check", 3, 10, milliseconds(100), 40, 1) + "\x1b[K" +
                           "\r\x1b[K");
}

TEST(Progress, QuietDrawsNothing) {
  FakeClock clock;
  Progress p("import", {nullptr, 80, clock.fn(), milliseconds(100)});
  p.update(1, 2);  // nowhere to draw: must not crash, must not block
  std::ostringstream out;
  {
    Progress never("import", {&out, 80, clock.fn(), milliseconds(100)});
  }
  EXPECT_EQ(out.str(), "") << "a bar never drawn is never cleared";
  // Tests do not run on a terminal's standard error.
  if (!isatty(2)) {
    EXPECT_EQ(Progress::on_stderr(false).out, nullptr);
  }
  EXPECT_EQ(Progress::on_stderr(true).out, nullptr);
}

}  // namespace
}  // namespace qorzl::tools
