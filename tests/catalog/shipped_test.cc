// The shipped messages/qorzl.msg: it compiles clean, every entry renders with sample values,
// listings keep their columns under their headers, lines fit a terminal, and each menu names
// the commands its dispatcher takes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "catalog_testing.h"

namespace qorzl::test {
namespace {

using host::Catalog;

std::string shipped_source() {
  std::ifstream in(std::string(QORZL_SOURCE_DIR) + "/messages/qorzl.msg", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const Catalog& shipped() {
  static const Catalog c = parse_clean(shipped_source());
  return c;
}

// The widest text each value of a message can hold (its field's size less the NUL).
const std::map<int, std::vector<int>> kTextWidths = {
    {15, {0, 30, 30}}, {23, {30, 15, 15, 15, 30, 3}}, {29, {30}}, {33, {30, 15, 15, 15, 30, 3}},
    {40, {30, 30}},    {47, {30, 14, 30, 1}},          {48, {1, 0, 30, 30}}, {55, {30, 14, 30}},
    {72, {30, 14, 30}}, {73, {30, 14, 30}},            {76, {30, 38, 38, 38, 38}},
    {80, {30}},        {86, {0, 30}},                  {88, {30, 14, 30}},
    {89, {30, 14, 30, 38, 38, 38, 38}},
};

// Values of the kinds the message takes: the widest texts, made of a two-byte letter so that
// widths must count code points, and the largest numbers.
struct Sample {
  std::vector<std::string> texts;
  std::vector<detail::msgvalue> values;
};

Sample widest(int msgno) {
  std::string_view kinds = msgvalues(msgno).values;
  Sample s;
  s.texts.reserve(kinds.size());
  auto it = kTextWidths.find(msgno);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    int w = kinds[i] != 's' ? 0 : it == kTextWidths.end() ? 30 : it->second[i];
    std::string t;
    for (int k = 0; k < w; ++k) t += "\xC3\xA9";
    s.texts.push_back(t);
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == 's') s.values.push_back(txt(s.texts[i].c_str()));
    else if (kinds[i] == 'd') s.values.push_back(num(9999));
    else s.values.push_back(num(0, 'l'));
  }
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t e = text.find("\r\n", start);
    if (e == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, e - start));
    start = e + 2;
  }
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Column (in code points) where `word` starts in `line`.
std::size_t column(const std::string& line, std::string_view word) {
  std::size_t at = line.find(word);
  EXPECT_NE(at, std::string::npos) << word << " not in: " << line;
  return at == std::string::npos ? 0 : code_points(line.substr(0, at));
}

TEST(ShippedMessages, SettingsNameTheKeys) {
  EXPECT_EQ(shipped().setting(2), "DIRECTORY");
  EXPECT_EQ(shipped().setting(3), "DIROP");
}

TEST(ShippedMessages, EveryEntryRendersWithCrLfAndFitsTheScreen) {
  for (const msgsig& m : kMessageTable) {
    SCOPED_TRACE("message " + std::to_string(m.msgno));
    Sample s = widest(m.msgno);
    std::string plain = shipped().render(m.msgno, s.values, false);
    std::string colour = shipped().render(m.msgno, s.values, true);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_EQ(plain.find('|'), std::string::npos);  // no colour code left behind
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if (plain[i] == '\n') {
        EXPECT_TRUE(i > 0 && plain[i - 1] == '\r') << "bare LF";
      }
      if (plain[i] == '\r') {
        EXPECT_TRUE(i + 1 < plain.size() && plain[i + 1] == '\n') << "bare CR";
      }
    }
    for (const std::string& t : s.texts) {
      if (t.empty()) continue;
      EXPECT_NE(plain.find(t), std::string::npos) << "a value is not shown";
    }
    for (const std::string& line : lines_of(plain)) {
      EXPECT_LE(code_points(line), 79u) << line;
    }
    // Colour adds only ANSI sequences: with them taken out, the plain text is left.
    EXPECT_EQ(std::regex_replace(colour, std::regex("\x1b\\[[0-9;]*m"), ""), plain);
  }
}

TEST(ShippedMessages, ListingColumnsStandUnderTheirHeadings) {
  auto line = [](int msgno, std::vector<detail::msgvalue> v) {
    return lines_of(shipped().render(msgno, v, false));
  };
  // Categories: number, name, moderator.
  std::vector<std::string> head = line(14, {});
  std::string row = line(15, {num(12), txt("NAME\xC3\xA9"), txt("MOD")})[0];
  const std::string& h14 = head[head.size() - 2];
  EXPECT_EQ(column(h14, "No.") + 3, column(row, "12") + 2);  // numbers end under "No."
  EXPECT_EQ(column(h14, "Name"), column(row, "NAME"));
  EXPECT_EQ(column(h14, "Moderator"), column(row, "MOD"));
  // A plain listing and a search: title, phone, note, then the marker.
  for (int header : {45, 85}) {
    head = line(header, {});
    const std::string& h = head[head.size() - 2];
    row = line(47, {txt("TITLE\xC3\xA9"), txt("PHONE"), txt("NOTE"), txt("*")})[0];
    EXPECT_EQ(column(h, "Title"), column(row, "TITLE")) << header;
    EXPECT_EQ(column(h, "Phone"), column(row, "PHONE")) << header;
    EXPECT_EQ(column(h, "Note"), column(row, "NOTE")) << header;
  }
  // A numbered listing: marker, number, title, note.
  head = line(46, {});
  const std::string& h46 = head[head.size() - 2];
  row = line(48, {txt("*"), num(7), txt("TITLE"), txt("NOTE")})[0];
  EXPECT_EQ(column(h46, "No.") + 3, column(row, "7") + 1);
  EXPECT_EQ(column(h46, "Title"), column(row, "TITLE"));
  EXPECT_EQ(column(h46, "Note"), column(row, "NOTE"));
  EXPECT_EQ(row[0], '*');
}

// Each menu shows every command its dispatcher takes, as an indented command word.
TEST(ShippedMessages, MenusListTheirCommands) {
  struct MenuCase {
    int msgno;
    std::vector<std::string> commands;
  };
  const MenuCase menus[] = {
      {8, {"l", "s", "?", "x"}},
      {9, {"a", "e", "d"}},
      {40, {"l", "s", "v", "?", "x"}},
      {43, {"a", "e", "d"}},
      {33, {"1", "2", "3", "4", "5", "s", "x"}},
      {72, {"1", "2", "s", "x"}},
      {73, {"1", "2", "3", "s", "x"}},
      {76, {"R", "D", "s", "x"}},
  };
  for (const MenuCase& m : menus) {
    Sample s = widest(m.msgno);
    std::string text = shipped().render(m.msgno, s.values, false);
    for (const std::string& c : m.commands) {
      std::regex item("(^|\r\n)  " + std::regex_replace(c, std::regex("[?]"), "\\?") + "  \\S");
      EXPECT_TRUE(std::regex_search(text, item)) << "message " << m.msgno << " lacks " << c;
    }
  }
  // 72 offers no additional information; 73 does.
  EXPECT_EQ(shipped().render(72, widest(72).values, false).find("  3  "), std::string::npos);
}

// Each menu prompt names the commands of its menu, in the form "(l s ? x)".
TEST(ShippedMessages, PromptsNameTheirCommands) {
  const std::pair<int, std::string> prompts[] = {
      {10, "(l s ? x)"},        {11, "(l s a e d ? x)"}, {41, "(l s v ? x)"},
      {42, "(l s v a e d ? x)"}, {33, "(1 2 3 4 5 s x)"}, {72, "(1 2 s x)"},
      {73, "(1 2 3 s x)"},       {76, "(R D s x)"},
  };
  for (const auto& [msgno, want] : prompts) {
    std::string text = shipped().render(msgno, widest(msgno).values, false);
    EXPECT_NE(text.find(want), std::string::npos) << "message " << msgno << ": " << text;
  }
}

// Prompts end without a line break, so the answer is typed on the prompt's line; yes/no
// questions say so.
TEST(ShippedMessages, PromptsAndQuestions) {
  const int prompts[] = {10, 11, 17, 18, 19, 20, 21, 22, 23, 27, 29, 32, 33, 34, 35, 36, 37,
                         38, 39, 41, 42, 52, 53, 54, 55, 57, 59, 60, 61, 62, 63, 67, 70, 72,
                         73, 74, 75, 76, 77, 79, 80, 84, 87};
  for (int n : prompts) {
    std::string text = shipped().render(n, widest(n).values, false);
    EXPECT_EQ(text.back(), ' ') << "message " << n;
  }
  for (int n : {22, 23, 29, 38, 55, 57, 63, 67, 77, 80}) {
    EXPECT_NE(shipped().render(n, widest(n).values, false).find("yes or no"), std::string::npos)
        << "message " << n;
  }
  for (int n : {27, 32, 39, 70, 79, 87}) {
    std::string text = shipped().render(n, {}, false);
    EXPECT_NE(text.find("number"), std::string::npos) << n;
    EXPECT_NE(text.find("? for the list"), std::string::npos) << n;
    EXPECT_NE(text.find("x to go back"), std::string::npos) << n;
  }
  EXPECT_NE(shipped().render(51, {}, false).find("*"), std::string::npos);
}

TEST(ShippedMessages, CompiledFileRendersTheSame) {
  Catalog back;
  ASSERT_TRUE(Catalog::decode(shipped().encode(), "qorzl.mcv", &back).ok());
  for (const msgsig& m : kMessageTable) {
    Sample s = widest(m.msgno);
    EXPECT_EQ(back.render(m.msgno, s.values, true), shipped().render(m.msgno, s.values, true));
  }
}

}  // namespace
}  // namespace qorzl::test
