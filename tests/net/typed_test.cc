// Lines typed while a walk runs, over a real socket: one write carries the line that starts
// the walk and lines after it. The walk's output comes whole, the lines typed during it do
// nothing, and the next line typed after the walk's prompt acts as at any prompt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {

// The message numbers in text, in the order they were shown.
std::vector<int> shown(std::string_view text) {
  std::vector<int> out;
  for (std::size_t at = text.find('@'); at != std::string_view::npos;) {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > at + 1 && end < text.size() && text[end] == '@') {
      out.push_back(std::stoi(std::string(text.substr(at + 1, end - at - 1))));
      at = text.find('@', end + 1);
    } else {
      at = text.find('@', at + 1);
    }
  }
  return out;
}

std::vector<int> repeat(int n, int times) { return std::vector<int>(times, n); }

std::vector<int> join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Step {
  std::string line;
  int until;  // the message that shows the line was taken
};

struct Case {
  std::string name;
  std::vector<Step> before;  // from the top menu to where the burst is typed
  std::string burst;         // the walk's line and the lines typed during it, in one write
  std::vector<int> walk;     // every message the burst shows
  std::string after;         // typed after the walk's prompt
  std::vector<int> answer;   // what `after` shows
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Three categories; Alpha with five entries, Gamma with three. Prompts are the sysop's:
// 11 at the top, 42 in a category, whose menu is 40 and 43.
void directory(const std::filesystem::path& dir) {
  Fixture f(dir);
  for (const char* c : {"Alpha", "Beta", "Gamma"}) f.category(c);
  for (int i = 1; i <= 5; ++i) f.entry("Alpha", "Entry " + std::to_string(i), "555-010" + std::to_string(i), "n");
  for (int i = 1; i <= 3; ++i) f.entry("Gamma", "Gone " + std::to_string(i), "555-0200", "g");
}

const std::vector<Step> kInAlpha = {{"s", 39}, {"Alpha", 42}};

std::vector<Step> in_alpha(std::vector<Step> more) {
  std::vector<Step> steps = kInAlpha;
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

const Case kCases[] = {
    {"ListingThenAWord", kInAlpha, "l\r\nzzz\r\n", join({{45}, repeat(47, 5), {49, 42}}),
     "v", {87}},
    {"ListingThenLeave", kInAlpha, "l\r\nx\r\n", join({{45}, repeat(47, 5), {49, 42}}),
     "s", {84}},
    {"CategoryListThenLeave", {}, "s\r\n?\r\nx\r\n", join({{39, 14}, repeat(15, 3), {16, 39}}),
     "1", {40, 43, 42}},
    {"CategoryPickThenLeave", {{"s", 39}}, "2\r\nx\r\n", {40, 43, 42}, "v", {87}},
    {"EntryPickThenANumber", in_alpha({{"v", 87}}), "3\r\n1\r\n", {88, 42}, "s", {84}},
    {"NumberedListThenANumber", in_alpha({{"v", 87}}), "?\r\n1\r\n",
     join({{46}, repeat(48, 5), {50, 87}}), "x", {40, 43, 42}},
    {"SearchThenLeave", in_alpha({{"s", 84}}), "Entry\r\nx\r\n",
     join({{85}, repeat(47, 5), {49, 86, 42}}), "v", {87}},
    {"DeletionThenLeave", {{"d", 27}, {"Gamma", 29}}, "yes\r\nx\r\n", {31, 11}, "l",
     join({{14}, repeat(15, 2), {16, 11}})},
};

class TypedDuringAWalk : public ::testing::TestWithParam<Case> {};

TEST_P(TypedDuringAWalk, DoesNothingAndTheWalkGoesOn) {
  const Case& c = GetParam();
  Server server({.before = directory});
  Client client(server.port());
  client.login("Sysop", server.sysop_password());
  for (const Step& s : c.before) {
    client.send_line(s.line);
    client.expect(msg(s.until));
  }
  const std::size_t from = client.text().size();
  client.send_raw(c.burst);
  for (int n : c.walk) client.expect(msg(n));
  client.send_line(c.after);
  for (int n : c.answer) client.expect(msg(n));
  // Output keeps its order, so anything a line of the burst did stands before the answer.
  EXPECT_EQ(shown(std::string_view(client.text()).substr(from)), join({c.walk, c.answer}))
      << client.text().substr(from);
  if (c.name == "DeletionThenLeave") {
    EXPECT_EQ(read_contents(server.dir()).entries_per_category.count("Gamma"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, TypedDuringAWalk, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qorzl::nettest
