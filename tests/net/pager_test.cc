// The pager over a real socket: a listing longer than the screen stops at the More prompt,
// the keys answer it (and never reach the directory), the walk always runs to its end, and
// a resize applies from the next page.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "server/pager.h"
#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {

constexpr int kEntries = 60;
constexpr std::string_view kMore = server::kMorePrompt;

// Sixty entries in one category, a paging reader and the Sysop (who does not page).
void long_list(const std::filesystem::path& dir) {
  Fixture f(dir);
  f.category("Long");
  for (int i = 1; i <= kEntries; ++i) {
    f.entry("Long", "Entry " + std::string(i < 10 ? "0" : "") + std::to_string(i), "555-0100",
            "note");
  }
  add_user(dir, "Reader", {"DIRECTORY"}, "reader-password", host::Preferences{});
}

struct Pages {
  std::vector<int> entries;  // entry lines on each page
  int total() const {
    int n = 0;
    for (int e : entries) n += e;
    return n;
  }
};

// Types line (which starts a walk), answers every More prompt with the next of keys (the
// last one again when they run out) and reads until `end`.
Pages page_through(Client& c, const std::string& line, const std::vector<std::string>& keys,
                   std::string_view end, std::string* all = nullptr) {
  Pages p;
  c.send_line(line);
  for (std::size_t k = 0;; ++k) {
    std::string got;
    const std::size_t which = c.expect_first({kMore, end}, &got);
    p.entries.push_back(count(got, msg(47)));
    if (all) *all += got;
    if (which != 0) break;
    c.send_raw(keys[std::min(k, keys.size() - 1)]);
  }
  return p;
}

Client& reader_in_long(Client& c) {
  c.login("Reader", "reader-password");
  c.send_line("s");
  c.expect(msg(39));
  c.send_line("Long");
  c.expect(msg(41));
  return c;
}

struct Screen {
  const char* name;
  std::uint16_t width, height;
  std::vector<std::string> keys;
  int most_per_page;  // entry lines a page can hold (wrapped lines take two rows)
  int prompts;        // More prompts answered; -1: as many as the screen needs
};

void PrintTo(const Screen& s, std::ostream* os) { *os << s.name; }

// The test catalogue marks each message with "@N@", so a listing line has 82 columns: one
// row at 100 columns, three at 40.
const Screen kScreens[] = {
    {"Space100x24", 100, 24, {" "}, 23, -1},
    {"Enter40x24", 40, 24, {"\r\n"}, 8, -1},
    {"Yes100x10", 100, 10, {"y"}, 9, -1},
    {"ContinuousAtTheFirst", 100, 24, {"c"}, kEntries, 1},
};

class Paging : public ::testing::TestWithParam<Screen> {};

TEST_P(Paging, EveryEntryComesAPageAtATime) {
  const Screen& s = GetParam();
  Server server({.before = long_list});
  Client c(server.port(), {.width = s.width, .height = s.height});
  reader_in_long(c);
  const Pages p = page_through(c, "l", s.keys, msg(49));
  EXPECT_EQ(p.total(), kEntries);
  if (s.prompts >= 0) {
    EXPECT_EQ(static_cast<int>(p.entries.size()) - 1, s.prompts);
  }
  EXPECT_GT(p.entries.size(), 1u);
  for (int e : p.entries) EXPECT_LE(e, s.most_per_page);
  c.expect(msg(41));  // the walk ended at the category prompt
}

INSTANTIATE_TEST_SUITE_P(Screens, Paging, ::testing::ValuesIn(kScreens),
                         [](const auto& info) { return std::string(info.param.name); });

// N stops the output, not the walk: the listing's end and the prompt come, and a search
// reports every match it counted after the stop.
TEST(Paging, StoppingDropsTheRestButTheWalkRunsToItsEnd) {
  Server server({.before = long_list});
  Client c(server.port(), {.width = 100});
  reader_in_long(c);
  const Pages listed = page_through(c, "l", {"n"}, msg(49));
  ASSERT_EQ(listed.entries.size(), 2u);
  EXPECT_EQ(listed.entries[1], 0);  // nothing after the stop but the closing messages
  c.expect(msg(41));
  c.send_line("s");
  c.expect(msg(84));
  std::string all;
  const Pages searched = page_through(c, "Entry", {"q"}, msg(86), &all);
  EXPECT_LT(searched.total(), kEntries);
  c.expect(msg(41));
  EXPECT_NE(c.text().find(msg(86) + "Entries found: 60"), std::string::npos) << c.text();
}

// Keys at the More prompt are the pager's: the directory acts on none of them.
TEST(Paging, KeysAtThePromptNeverReachTheDirectory) {
  Server server({.before = long_list});
  Client c(server.port(), {.width = 100});
  reader_in_long(c);
  std::string all;
  // Keys that mean nothing to the pager ring the bell and the prompt stays; "c" answers it.
  const Pages p = page_through(c, "l", {"xs?\x1b[Ac"}, msg(49), &all);
  EXPECT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.total(), kEntries);
  c.expect(msg(41));
  for (int n : {8, 12, 84, 40}) EXPECT_EQ(count(all, msg(n)), 0) << "message " << n << ":\n" << all;
  c.send_line("v");  // after the prompt, typing acts again
  c.expect(msg(87));
}

TEST(Paging, AResizeAppliesFromTheNextPage) {
  Server server({.before = long_list});
  Client c(server.port(), {.width = 100});
  reader_in_long(c);
  c.send_line("l");
  std::string got;
  ASSERT_EQ(c.expect_first({kMore, msg(49)}, &got), 0u);
  int seen = count(got, msg(47));
  EXPECT_LE(seen, 23);
  EXPECT_GE(seen, 19);
  c.resize(100, 8);
  c.send_raw(" ");
  ASSERT_EQ(c.expect_first({kMore, msg(49)}, &got), 0u);
  EXPECT_LE(count(got, msg(47)), 7) << got;
  EXPECT_GE(count(got, msg(47)), 6) << got;
  seen += count(got, msg(47));
  // Taller than what is left: the rest comes without another prompt.
  c.resize(100, 60);
  c.send_raw(" ");
  ASSERT_EQ(c.expect_first({kMore, msg(49)}, &got), 1u);
  EXPECT_EQ(seen + count(got, msg(47)), kEntries);
  c.expect(msg(41));
}

// A stop signal while the More prompt waits: the walk is not held, and the host ends cleanly.
TEST(Paging, AStopSignalAtTheMorePromptEndsCleanly) {
  Server server({.before = long_list});
  Client c(server.port(), {.width = 100});
  reader_in_long(c);
  c.send_line("l");
  std::string got;
  ASSERT_EQ(c.expect_first({kMore, msg(49)}, &got), 0u);
  bool closed = false;
  std::string rest;
  std::thread reader([&] { rest = c.until_closed(kWait, &closed); });
  EXPECT_EQ(server.terminate(), 0);
  reader.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(count(rest, msg(49)), 1) << rest;  // the listing ran to its end
  EXPECT_EQ(server.console_count("shutdown: no walk is running"), 1);
}

}  // namespace
}  // namespace qorzl::nettest
