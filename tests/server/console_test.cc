// The console shows what a caller typed as characters that cannot rewrite its line: every
// control and bidi character escaped, in a free text and in a quoted name alike, and in the
// JSON form a line that a JSON parser reads back to the same text.
#include "server/console.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/visible.h"

namespace qorzl::server {
namespace {

struct Row {
  const char* what;
  std::string text;
  std::string shown;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      {"plain", "login Ann from 10.0.0.1", "login Ann from 10.0.0.1"},
      {"accents and other scripts kept", "\xc3\x89mile \xd0\x94\xd0\xbc \xe6\x9d\x8e",
       "\xc3\x89mile \xd0\x94\xd0\xbc \xe6\x9d\x8e"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"ESC of a colour sequence", "\x1b[31mred", "\\x1B[31mred"},
      {"carriage return", "Ann\rSysop", "Ann\\x0DSysop"},
      {"line feed", "Ann\nlogin Sysop", "Ann\\x0Alogin Sysop"},
      {"backspace", "Ann\b\b\b", "Ann\\x08\\x08\\x08"},
      {"DEL", "a\x7f", "a\\x7F"},
      {"C1 NEL", "a\xc2\x85", "a\\u{0085}"},
      {"C1 CSI", "a\xc2\x9b" "2J", "a\\u{009B}2J"},
      {"a lone byte that terminals read as CSI", "a\x9b" "2J", "a\\x9B2J"},
      {"cut sequence at the end", "a\xe2\x80", "a\\xE2\\x80"},
      {"left-to-right mark", "a\xe2\x80\x8e", "a\\u{200E}"},
      {"right-to-left mark", "a\xe2\x80\x8f", "a\\u{200F}"},
      {"left-to-right embedding", "\xe2\x80\xaa" "a", "\\u{202A}a"},
      {"right-to-left embedding", "\xe2\x80\xab" "a", "\\u{202B}a"},
      {"pop directional formatting", "\xe2\x80\xac" "a", "\\u{202C}a"},
      {"left-to-right override", "\xe2\x80\xad" "a", "\\u{202D}a"},
      {"right-to-left override", "\xe2\x80\xae" "nimda", "\\u{202E}nimda"},
      {"left-to-right isolate", "\xe2\x81\xa6" "a", "\\u{2066}a"},
      {"right-to-left isolate", "\xe2\x81\xa7" "a", "\\u{2067}a"},
      {"first strong isolate", "\xe2\x81\xa8" "a", "\\u{2068}a"},
      {"pop directional isolate", "a\xe2\x81\xa9", "a\\u{2069}"},
      {"Arabic letter mark", "a\xd8\x9c", "a\\u{061C}"},
      {"zero width space", "Sy\xe2\x80\x8bsop", "Sy\\u{200B}sop"},
      {"byte-order mark", "\xef\xbb\xbfSysop", "\\u{FEFF}Sysop"},
      {"line separator", "a\xe2\x80\xa8" "b", "a\\u{2028}b"},
      {"paragraph separator", "a\xe2\x80\xa9" "b", "a\\u{2029}b"},
      {"a backslash stays one", "a\\b", "a\\b"},
  };
  return kRows;
}

TEST(Console, VisibleEscapesEveryControlAndBidiCharacter) {
  for (const Row& r : rows()) EXPECT_EQ(host::visible(r.text), r.shown) << r.what;
}

// A quoted name escapes its own quotes and backslashes first, so a name holding a typed
// "\u{202E}" is never read as one holding the override itself.
TEST(Console, QuotedNamesEscapeTheSameAndStayUnambiguous) {
  for (const Row& r : rows()) {
    if (r.text.find('\\') != std::string::npos) continue;  // checked below
    EXPECT_EQ(quote_name(r.text), "\"" + r.shown + "\"") << r.what;
  }
  EXPECT_EQ(quote_name("a\\u{202E}b"), "\"a\\\\u{202E}b\"");
  EXPECT_NE(quote_name("a\\u{202E}b"), quote_name("a\xe2\x80\xae" "b"));
  EXPECT_EQ(quote_name("say \"hi\""), "\"say \\\"hi\\\"\"");
}

// What console_line writes to stdout, read back through a pipe.
std::string console_output(const std::string& text) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  console_line(text);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(Console, EachLineIsOneLineWithWhatWasTypedEscaped) {
  for (const Row& r : rows()) {
    const std::string out = console_output("sign-up " + r.text);
    ASSERT_FALSE(out.empty()) << r.what;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << r.what;
    const std::size_t space = out.find(' ');
    ASSERT_NE(space, std::string::npos) << r.what;
    EXPECT_EQ(out.substr(space + 1), "sign-up " + r.shown + "\n") << r.what;
  }
}

// The line parsed as JSON: its time and text, and the names of its fields in order.
struct Parsed {
  std::string time, text, fields;
  std::string error;
};

Parsed parse_json_line(const std::string& line) {
  Parsed p;
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (auto e = parser.parse(line).get(object)) {
    p.error = simdjson::error_message(e);
    return p;
  }
  for (auto field : object) {
    p.fields += std::string(field.key) + " ";
    std::string_view v;
    if (field.value.get(v)) {
      p.error = "a field that is no string";
    } else {
      (field.key == "time" ? p.time : p.text) = std::string(v);
    }
  }
  return p;
}

// Every row of the table, and the characters that only JSON must escape.
TEST(Console, JsonLinesReadBackToTheTextAsShown) {
  std::vector<Row> json_rows = rows();
  json_rows.push_back({"double quotes", "say \"hi\"", "say \"hi\""});
  json_rows.push_back({"a quote after a backslash", "a\\\"b", "a\\\"b"});
  json_rows.push_back({"tab", "a\tb", "a\\x09b"});
  json_rows.push_back({"a typed JSON escape", "\\u0041", "\\u0041"});
  json_rows.push_back({"an object's end typed", "\"}\n{\"text\":\"x", "\"}\\x0A{\"text\":\"x"});
  const std::string time = "2025-01-31T12:00:00Z";
  for (const Row& r : json_rows) {
    const std::string line = format_line(LogFormat::json, time, "sign-up " + r.text);
    ASSERT_FALSE(line.empty()) << r.what;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << r.what << ": " << line;
    for (char c : line.substr(0, line.size() - 1)) {
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << r.what << ": " << line;
    }
    const Parsed p = parse_json_line(line);
    ASSERT_EQ(p.error, "") << r.what << ": " << line;
    EXPECT_EQ(p.fields, "time text ") << r.what;
    EXPECT_EQ(p.time, time) << r.what;
    EXPECT_EQ(p.text, "sign-up " + r.shown) << r.what << ": " << line;
  }
  // Other scripts stay readable in the line itself, as UTF-8.
  const std::string accents = "\xc3\x89mile \xd0\x94\xd0\xbc \xe6\x9d\x8e";
  EXPECT_NE(format_line(LogFormat::json, time, accents).find(accents), std::string::npos);
}

TEST(Console, TheChosenFormatIsWhatConsoleLineWrites) {
  set_log_format(LogFormat::json);
  const std::string json = console_output("login \"Ann\"");
  set_log_format(LogFormat::text);
  const std::string text = console_output("login \"Ann\"");
  const Parsed p = parse_json_line(json);
  ASSERT_EQ(p.error, "") << json;
  EXPECT_EQ(p.text, "login \"Ann\"");
  EXPECT_EQ(json.back(), '\n');
  EXPECT_EQ(p.time.size(), utc_timestamp().size()) << p.time;
  EXPECT_EQ(text.find(' '), utc_timestamp().size()) << text;
  EXPECT_EQ(text.substr(text.find(' ') + 1), "login \"Ann\"\n");
}

}  // namespace
}  // namespace qorzl::server
