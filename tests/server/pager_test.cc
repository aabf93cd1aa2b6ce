// The pager played against a simulated walk and a simulated screen: pages, answers, stops,
// resizes. The screen says what the user saw; the walk says whether it ran to its end.
#include "server/pager.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/server/screen.h"
#include "tests/server/split.h"

namespace qorzl::server {
namespace {

using testing::all_splits;
using testing::describe;
using testing::Screen;
using testing::visible;

const std::string kHan = "\xe4\xb8\xad";  // two columns
const std::string kEnd = "End of list.\r\nChoice: ";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string label(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "L%03d", i);
  return buf;
}

// The output of a walk: one call per cycle that keeps it going, then the call that ends it.
struct Walk {
  std::vector<std::string> cycles;
  std::string end = kEnd;
};

// n listing lines "L001<fill>", one per cycle, each ending with CR LF; with `leading` each
// starts with CR LF instead, and so does the end.
Walk listing(int n, const std::string& fill, bool leading = false) {
  Walk w;
  for (int i = 1; i <= n; ++i) {
    w.cycles.push_back(leading ? "\r\n" + label(i) + fill : label(i) + fill + "\r\n");
  }
  if (leading) w.end = "\r\n" + kEnd;
  return w;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != text.npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Played {
  int prompts = 0;
  std::size_t calls = 0;                        // calls into the module
  bool ended = false;                           // the walk ran to its end and nothing is held
  std::vector<std::vector<std::string>> pages;  // the screen each time a prompt came
  std::string sent;
};

// Plays a walk the way the front end does: typed() for the line that started it, a status
// cycle whenever the pager is not paused, one key of `keys` per read at each prompt. Stops
// when the walk has ended or the keys ran out at a prompt. `hook` runs before each call
// and each key, with the calls and prompts so far.
Played play(Pager& pager, Screen& screen, const Walk& walk, std::string_view keys,
            const std::function<void(const Played&)>& hook = {}) {
  Played p;
  pager.typed();
  screen.look();
  std::size_t k = 0;
  for (;;) {
    const std::string out = pager.take();
    screen.write(out);
    p.sent += out;
    if (count(out, pager.settings().prompt) > 0) {
      p.prompts += static_cast<int>(count(out, pager.settings().prompt));
      p.pages.push_back(screen.text());
    }
    if (pager.paused()) {
      screen.look();
      if (k == keys.size()) break;
      if (hook) hook(p);
      EXPECT_EQ(pager.input(keys.substr(k++, 1)), "") << "at key " << k;
      continue;
    }
    if (p.calls > walk.cycles.size()) {
      p.ended = pager.held_bytes() == 0;
      break;
    }
    if (hook) hook(p);
    if (p.calls < walk.cycles.size()) {
      pager.output(walk.cycles[p.calls], true);
    } else {
      pager.output(walk.end, false);
    }
    ++p.calls;
  }
  return p;
}

// Listing lines that reached the screen, by their labels.
std::set<std::string> labels_seen(const Screen& screen) {
  std::set<std::string> seen;
  for (const std::string& row : screen.transcript()) {
    if (row.size() >= 4 && row[0] == 'L' && std::isdigit(static_cast<unsigned char>(row[1])) &&
        std::isdigit(static_cast<unsigned char>(row[2])) &&
        std::isdigit(static_cast<unsigned char>(row[3]))) {
      seen.insert(row.substr(0, 4));
    }
  }
  return seen;
}

// Rows with text above the prompt's row.
int text_rows(const std::vector<std::string>& page) {
  int n = 0;
  for (std::size_t i = 0; i + 1 < page.size(); ++i) n += page[i].empty() ? 0 : 1;
  return n;
}

const std::string kFill79 = std::string(75, 'x');  // with the label, 79 columns

TEST(PagerTest, PagesTable) {
  struct Row {
    const char* name;
    int height;
    int width;
    int lines;
    std::string fill;
    bool leading;
    std::string keys;
    int prompts;
    int first_page;  // rows of text above the first prompt
    int delivered;   // listing lines that reached the screen
    bool ended;
    bool scrolls_unseen;  // continuous: rows go by unread
  };
  const Row rows[] = {
      {"shorter than a page", 24, 80, 10, kFill79, false, "", 0, 0, 10, true, false},
      {"listing and end fill the screen to its last row", 24, 80, 22, kFill79, false, "", 0,
       0, 22, true, false},
      {"one row more pauses", 24, 80, 23, kFill79, false, " ", 1, 23, 23, true, false},
      {"many pages answered with Space", 24, 80, 100, kFill79, false, "    ", 4, 23, 100, true,
       false},
      {"Y, y and Enter with its LF", 24, 80, 100, kFill79, false, "Yy\r\n ", 4, 23, 100, true,
       false},
      {"lines that start with their line break", 24, 80, 100, kFill79, true, "    ", 4, 22, 100,
       true, false},
      {"lines of the full width", 24, 80, 30, std::string(76, 'x'), false, " ", 1, 23, 30,
       true, false},
      {"C at the first prompt", 24, 80, 100, kFill79, false, "c", 1, 23, 100, true, true},
      {"N at the first prompt", 24, 80, 100, kFill79, false, "n", 1, 23, 23, true, false},
      {"Q at the second prompt", 24, 80, 100, kFill79, false, " Q", 2, 23, 46, true, false},
      {"Ctrl-C", 24, 80, 100, kFill79, false, "\x03", 1, 23, 23, true, false},
      {"no answer: the walk waits", 24, 80, 100, kFill79, false, "", 1, 23, 23, false, false},
      {"other keys and an arrow key wait", 24, 80, 100, kFill79, false, "x\x1b[C    ", 4, 23,
       100, true, false},
      {"long lines wrap at the width", 10, 40, 10, std::string(96, 'x'), false, "   ", 3, 9, 10,
       true, false},
      {"double-width characters fill the width", 10, 40, 20, repeat(kHan, 18), false, "  ", 2,
       9, 20, true, false},
      {"double-width at the last column wraps whole", 10, 40, 10, "x" + repeat(kHan, 18), false,
       "  ", 2, 9, 10, true, false},
      {"two rows: one row of text a page", 2, 80, 3, kFill79, false, "   ", 3, 1, 3, true,
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Pager pager({.width = r.width, .height = r.height});
    Screen screen(r.width, r.height);
    const Walk walk = listing(r.lines, r.fill, r.leading);
    const Played p = play(pager, screen, walk, r.keys);
    EXPECT_EQ(p.prompts, r.prompts);
    if (r.prompts > 0) {
      ASSERT_FALSE(p.pages.empty());
      EXPECT_EQ(text_rows(p.pages[0]), r.first_page);
      EXPECT_EQ(p.pages[0].back(), std::string(kMorePrompt));
    }
    EXPECT_EQ(labels_seen(screen).size(), static_cast<std::size_t>(r.delivered));
    EXPECT_EQ(p.ended, r.ended);
    if (r.ended) {
      EXPECT_EQ(p.calls, walk.cycles.size() + 1);
      EXPECT_EQ(screen.text().back(), "Choice:");
      EXPECT_FALSE(pager.stopped());
      EXPECT_FALSE(pager.continuous());
    } else {
      EXPECT_TRUE(pager.paused());
    }
    if (!r.scrolls_unseen) {
      EXPECT_EQ(screen.unseen(), 0);
    }
  }
}

TEST(PagerTest, ResizeMidListing) {
  struct Row {
    const char* name;
    int height, width;
    std::string fill;
    std::size_t at_call;  // resize before this call; at_prompt instead when it is 0
    int at_prompt;
    int new_height, new_width;
    std::vector<int> page_rows;  // rows of text above each prompt, in order
  };
  const Row rows[] = {
      {"lower after 10 lines: those stay counted", 24, 80, kFill79, 10, 0, 12, 80,
       {11, 11, 11, 11, 11, 11, 11, 11, 11}},
      {"taller after 5 lines", 12, 80, kFill79, 5, 0, 30, 80, {29, 29, 29}},
      {"narrower after 10 lines", 24, 80, std::string(56, 'x'), 10, 0, 24, 40,
       {23, 23, 23, 23, 23, 23, 23, 23}},
      {"lower while the prompt shows: the next page", 24, 80, kFill79, 0, 1, 12, 80,
       {23, 11, 11, 11, 11, 11, 11, 11}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Pager pager({.width = r.width, .height = r.height});
    Screen screen(r.width, r.height);
    const Walk walk = listing(100, r.fill);
    bool resized = false;
    auto resize = [&](const Played& p) {
      if (resized) return;
      if ((r.at_call > 0 && p.calls == r.at_call) || (r.at_call == 0 && p.prompts == r.at_prompt)) {
        pager.set_screen(r.new_width, r.new_height);
        screen.resize(r.new_width, r.new_height);
        resized = true;
      }
    };
    const Played p = play(pager, screen, walk, std::string(20, ' '), resize);
    ASSERT_TRUE(p.ended);
    std::vector<int> page_rows;
    for (const auto& page : p.pages) page_rows.push_back(text_rows(page));
    EXPECT_EQ(page_rows, r.page_rows);
    EXPECT_EQ(labels_seen(screen).size(), 100u);
    EXPECT_EQ(screen.unseen(), 0);
  }
}

// N: the walk runs to its end with its cycles' output dropped, and the call that ends it is
// sent whole, however long, without a further prompt.
TEST(PagerTest, StopDropsContinuingCyclesAndSendsTheEndWhole) {
  Pager pager;
  Screen screen(80, 24);
  Walk walk = listing(100, kFill79);
  walk.end.clear();
  for (int i = 1; i <= 30; ++i) walk.end += "Closing " + std::to_string(i) + "\r\n";
  walk.end += "Choice: ";
  bool checked = false;
  const Played p = play(pager, screen, walk, "n", [&](const Played& now) {
    if (now.calls == 50) {
      EXPECT_TRUE(pager.stopped());
      EXPECT_EQ(pager.held_bytes(), 0u);
      checked = true;
    }
  });
  EXPECT_TRUE(checked);
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(p.calls, 101u);
  EXPECT_EQ(p.prompts, 1);
  EXPECT_FALSE(pager.stopped());
  EXPECT_EQ(labels_seen(screen).size(), 23u);
  const std::string after_prompt = p.sent.substr(p.sent.find(kMorePrompt));
  EXPECT_NE(after_prompt.find(walk.end), std::string::npos) << "the end, whole and in one";
  EXPECT_EQ(after_prompt.find("L0"), std::string::npos);

  // The next listing pages as before.
  const Played again = play(pager, screen, listing(100, kFill79), "    ");
  EXPECT_EQ(again.prompts, 4);
}

// A single call longer than a screen, with no walk going on (a long help text): N ends the
// pause, and the rest of that call, the module's prompt in it, is sent whole.
TEST(PagerTest, StopInsideTheCallThatEndsTheWalk) {
  Pager pager;
  Screen screen(80, 24);
  Walk walk;
  walk.end.clear();
  for (int i = 1; i <= 50; ++i) walk.end += label(i) + kFill79 + "\r\n";
  walk.end += "Choice: ";
  const Played p = play(pager, screen, walk, "n");
  EXPECT_EQ(p.prompts, 1);
  EXPECT_TRUE(p.ended);
  EXPECT_FALSE(pager.stopped());
  EXPECT_EQ(labels_seen(screen).size(), 50u);
  EXPECT_EQ(screen.text().back(), "Choice:");
}

TEST(PagerTest, ContinuousUntilTheNextPromptOfTheModule) {
  Pager pager;
  Screen screen(80, 24);
  const Played first = play(pager, screen, listing(100, kFill79), "c", [&](const Played& now) {
    if (now.calls == 50) {
      EXPECT_TRUE(pager.continuous());
      pager.typed();  // a line typed ahead during the listing ends nothing
    }
  });
  EXPECT_EQ(first.prompts, 1);
  EXPECT_TRUE(first.ended);
  EXPECT_FALSE(pager.continuous());

  const Played second = play(pager, screen, listing(100, kFill79), "    ");
  EXPECT_EQ(second.prompts, 4);
  EXPECT_EQ(text_rows(second.pages.at(0)), 23);
}

TEST(PagerTest, TypedRestartsTheCount) {
  Pager pager;
  Screen screen(80, 24);
  const Played p = play(pager, screen, listing(100, kFill79), "    ", [&](const Played& now) {
    if (now.calls == 15 && now.prompts == 0) {
      screen.write("abc\r\n");  // the line editor's echo of a line typed ahead
      screen.look();
      pager.typed();
    }
  });
  ASSERT_FALSE(p.pages.empty());
  EXPECT_EQ(p.pages[0].front().substr(0, 4), "L016");
  EXPECT_EQ(p.pages[0][22].substr(0, 4), "L038");
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(screen.unseen(), 0);
}

TEST(PagerTest, HeldBytesAreWhatWaits) {
  Pager pager;
  Screen screen(80, 24);
  const Walk walk = listing(100, kFill79);
  const Played p = play(pager, screen, walk, "");
  ASSERT_TRUE(pager.paused());
  EXPECT_EQ(p.calls, 24u);
  EXPECT_EQ(pager.held_bytes(), walk.cycles[23].size());  // L024, which did not fit
}

// Text that stays on the last row (a progress line rewritten with CR) is held only up to a
// bound, so the held bytes never stop a walk that the pager has not paused.
TEST(PagerTest, TheLastRowHoldsABoundedAmount) {
  Pager pager;
  Screen screen(80, 24);
  Walk walk = listing(23, kFill79);
  for (int i = 0; i < 300; ++i) walk.cycles.push_back("\rworking " + std::to_string(1000 + i));
  const Played p = play(pager, screen, walk, " ", [&](const Played&) {
    if (!pager.paused()) {
      EXPECT_LE(pager.held_bytes(), Pager::kMaxLastRow);
    }
  });
  EXPECT_EQ(p.prompts, 1);
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(screen.text().back(), "Choice:");
}

TEST(PagerTest, PagingOffPassesEverythingThrough) {
  Pager pager({.enabled = false});
  std::string expected;
  const Walk walk = listing(100, kFill79);
  pager.typed();
  for (const std::string& c : walk.cycles) {
    pager.output(c, true);
    expected += c;
    EXPECT_FALSE(pager.paused());
    EXPECT_EQ(pager.held_bytes(), 0u);
  }
  pager.output(walk.end, false);
  expected += walk.end;
  EXPECT_EQ(pager.take(), expected);
}

TEST(PagerTest, PagingOffAtAPromptSendsWhatIsHeld) {
  Pager pager;
  const Walk walk = listing(30, kFill79);
  pager.typed();
  std::size_t i = 0;
  while (!pager.paused()) pager.output(walk.cycles[i++], true);
  pager.take();
  pager.set_enabled(false);
  EXPECT_FALSE(pager.paused());
  EXPECT_EQ(pager.held_bytes(), 0u);
  EXPECT_EQ(pager.take(), "\r" + std::string(kMorePrompt.size(), ' ') + "\r" + walk.cycles[i - 1]);
  pager.output(walk.cycles[i], true);
  EXPECT_EQ(pager.take(), walk.cycles[i]);
}

// Answers at a prompt, each fed whole and cut at every byte: one long call with no walk
// going on holds four more pages.
TEST(PagerTest, KeysTable) {
  struct Row {
    const char* name;
    std::string keys;
    std::size_t prompts;  // shown in all, the first included
    bool paused;          // after the keys
    std::string rest;     // returned for the line editor
    std::size_t bells;
  };
  const Row rows[] = {
      {"y", "y", 2, true, "", 0},
      {"Y", "Y", 2, true, "", 0},
      {"Space", " ", 2, true, "", 0},
      {"Enter as CR LF", "\r\n", 2, true, "", 0},
      {"Enter as CR NUL", std::string("\r\0", 2), 2, true, "", 0},
      {"Enter as a bare LF", "\n", 2, true, "", 0},
      {"two Enters", "\r\n\r\n", 3, true, "", 0},
      {"two bare CRs", "\r\r", 3, true, "", 0},
      {"to the end", "yyyy", 4, false, "", 0},
      {"what follows the last answer is the line editor's", "yyyyabc\r\n", 4, false,
       "abc\r\n", 0},
      {"the LF of the last Enter is the pager's", "yyy\r\nabc", 4, false, "abc", 0},
      {"c", "c", 1, false, "", 0},
      {"C, then typing", "Cxyz", 1, false, "xyz", 0},
      {"n", "n", 1, false, "", 0},
      {"N", "N", 1, false, "", 0},
      {"q", "q", 1, false, "", 0},
      {"Ctrl-C", "\x03", 1, false, "", 0},
      {"another key rings", "x", 1, true, "", 1},
      {"a UTF-8 key rings once", "\xc3\xa9", 1, true, "", 1},
      {"a control key rings", "\x01", 1, true, "", 1},
      {"NUL is nothing", std::string(1, '\0'), 1, true, "", 0},
      {"arrow key", "\x1b[C", 1, true, "", 0},
      {"arrow key in application mode", "\x1bOC", 1, true, "", 0},
      {"function key", "\x1b[12~", 1, true, "", 0},
      {"Linux console function key", "\x1b[[C", 1, true, "", 0},
      {"ESC alone, then y", "\x1by", 2, true, "", 0},
  };
  std::string text;
  for (int i = 1; i <= 100; ++i) text += label(i) + kFill79 + "\r\n";
  text += "Choice: ";
  for (const Row& r : rows) {
    for (const auto& reads : all_splits(r.keys)) {
      SCOPED_TRACE(std::string(r.name) + ", " + describe(reads));
      Pager pager;
      pager.typed();
      pager.output(text, false);
      ASSERT_TRUE(pager.paused());
      std::string rest;
      for (const std::string& read : reads) rest += pager.input(read);
      const std::string sent = pager.take();
      EXPECT_EQ(count(sent, kMorePrompt), r.prompts);
      EXPECT_EQ(pager.paused(), r.paused);
      EXPECT_EQ(visible(rest), visible(r.rest));
      EXPECT_EQ(count(sent, "\a"), r.bells);
      EXPECT_EQ(count(sent, "Choice: "), r.paused ? 0u : 1u);
      EXPECT_FALSE(pager.stopped());
      EXPECT_FALSE(pager.continuous());
    }
  }
}

TEST(PagerTest, PromptAndItsErasure) {
  struct Row {
    const char* name;
    int width;
    bool ansi;
    std::string prompt;
    std::string shown;
    std::string erase;
  };
  const std::string more(kMorePrompt);
  const Row rows[] = {
      {"spaces over the prompt", 80, false, more, more,
       "\r" + std::string(more.size(), ' ') + "\r"},
      {"ANSI erase line", 80, true, more, more, "\r\x1b[K"},
      {"cut to one column less than the width", 20, false, more, more.substr(0, 19),
       "\r" + std::string(19, ' ') + "\r"},
      {"double-width prompt erased by its columns", 80, false, kHan + kHan + "?", kHan + kHan + "?",
       "\r" + std::string(5, ' ') + "\r"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Pager pager({.width = r.width, .height = 5, .ansi = r.ansi, .prompt = r.prompt});
    pager.typed();
    pager.output(repeat("line\r\n", 10) + "Choice: ", false);
    const std::string first = pager.take();
    EXPECT_EQ(visible(first), visible(repeat("line\r\n", 3) + "line\r\r\n" + r.shown));
    EXPECT_EQ(pager.input(" "), "");
    const std::string next = pager.take();
    EXPECT_EQ(visible(next.substr(0, r.erase.size())), visible(r.erase));
  }
}

}  // namespace
}  // namespace qorzl::server
