// The words of the terminal settings: each read back as the setting it names in any letter
// case, and anything else refused with the word and the choices, leaving the setting alone.
#include <gtest/gtest.h>

#include <string>

#include "host/accounts.h"
#include "host/preferences.h"
#include "tests/accounts/scratch.h"

namespace qorzl::host {
namespace {

enum class Kind { charset, colour, paging };

// The word read as a setting of kind and written back as its word; "" when it was refused.
// A refused word must leave the setting as it was.
std::string reread(Kind kind, const std::string& word, Status* s) {
  switch (kind) {
    case Kind::charset: {
      Charset c = Charset::cp437;
      *s = parse_charset(word, &c);
      EXPECT_TRUE(s->ok() || c == Charset::cp437) << word;
      return s->ok() ? std::string(charset_word(c)) : "";
    }
    case Kind::colour: {
      Colour c = Colour::on;
      *s = parse_colour(word, &c);
      EXPECT_TRUE(s->ok() || c == Colour::on) << word;
      return s->ok() ? std::string(colour_word(c)) : "";
    }
    case Kind::paging: {
      bool p = false;
      *s = parse_paging(word, &p);
      EXPECT_TRUE(s->ok() || !p) << word;
      return s->ok() ? std::string(paging_word(p)) : "";
    }
  }
  return "";
}

TEST(PreferenceWords, ReadBackAsTheSettingTheyName) {
  struct Row {
    Kind kind;
    std::string word;
    std::string want;     // "" when refused
    std::string choices;  // in the message when refused
  };
  const std::string charsets = "(auto, utf8 or cp437)";
  const std::string colours = "(auto, on or off)";
  const std::string paging = "(on or off)";
  const Row rows[] = {
      {Kind::charset, "auto", "auto", ""},
      {Kind::charset, "utf8", "utf8", ""},
      {Kind::charset, "UTF8", "utf8", ""},
      {Kind::charset, "utf-8", "utf8", ""},
      {Kind::charset, "UTF-8", "utf8", ""},
      {Kind::charset, "Cp437", "cp437", ""},
      {Kind::charset, "", "", charsets},
      {Kind::charset, "utf16", "", charsets},
      {Kind::charset, "437", "", charsets},
      {Kind::charset, " utf8", "", charsets},
      {Kind::charset, "utf8 ", "", charsets},
      {Kind::charset, "off", "", charsets},
      {Kind::colour, "auto", "auto", ""},
      {Kind::colour, "ON", "on", ""},
      {Kind::colour, "off", "off", ""},
      {Kind::colour, "yes", "", colours},
      {Kind::colour, "none", "", colours},
      {Kind::colour, "o", "", colours},
      {Kind::paging, "on", "on", ""},
      {Kind::paging, "Off", "off", ""},
      {Kind::paging, "auto", "", paging},
      {Kind::paging, "1", "", paging},
      {Kind::paging, "on\noff", "", paging},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("\"" + r.word + "\"");
    Status s;
    EXPECT_EQ(reread(r.kind, r.word, &s), r.want);
    if (r.want.empty()) {
      EXPECT_EQ(s.code(), Status::Code::invalid);
      EXPECT_NE(s.message().find(r.choices), std::string::npos) << s.message();
      EXPECT_NE(s.message().find(in_quotes(r.word)), std::string::npos) << s.message();
      EXPECT_EQ(s.message().find('\n'), std::string::npos) << s.message();
    } else {
      EXPECT_OK(s);
    }
  }
}

}  // namespace
}  // namespace qorzl::host
