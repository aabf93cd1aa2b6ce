// The rules for account names, keys and passwords, as tables with cases just past each limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/accounts.h"
#include "tests/accounts/scratch.h"

namespace qorzl::host {
namespace {

std::string times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct NameCase {
  const char* what;
  std::string name;
  bool ok;
};

TEST(NameRules, Table) {
  const std::vector<NameCase> cases = {
      {"empty", "", false},
      {"one character", "A", true},
      {"30 characters", times(30, "a"), true},
      {"31 characters", times(31, "a"), false},
      {"30 two-byte characters (60 bytes)", times(30, "\xc3\xa9"), true},
      {"31 two-byte characters", times(31, "\xc3\xa9"), false},
      {"30 four-byte characters", times(30, "\xf0\x9f\x98\x80"), true},
      {"NEW", "NEW", false},
      {"new", "new", false},
      {"nEw", "nEw", false},
      {"NEWS", "NEWS", true},
      {"NEW with a digit", "NEW1", true},
      {"N EW", "N EW", true},
      {"inner space", "Bob Smith", true},
      {"leading space", " Bob", false},
      {"trailing space", "Bob ", false},
      {"leading space before NEW", " NEW", false},
      {"punctuation", "~!@#$%^&*()_+", true},
      {"tab", "Bob\tSmith", false},
      {"NUL", std::string("Bo\0b", 4), false},
      {"bell", "Bo\ab", false},
      {"DEL", "Bob\x7f", false},
      {"C1 control (NEL)", "Bob\xc2\x85", false},
      {"stray continuation byte", "Bob\x80", false},
      {"cut sequence", "Bob\xc3", false},
      {"overlong slash", "Bob\xc0\xaf", false},
      {"surrogate", "Bob\xed\xa0\x80", false},
      {"past U+10FFFF", "Bob\xf4\x90\x80\x80", false},
  };
  for (const NameCase& c : cases) {
    Status s = check_name(c.name);
    EXPECT_EQ(s.ok(), c.ok) << c.what << ": " << s.ToString();
    if (!c.ok) {
      EXPECT_EQ(s.code(), Status::Code::invalid) << c.what;
      EXPECT_EQ(s.message().find('\n'), std::string::npos) << c.what;
      // A message is shown on a terminal: no raw control bytes from the name.
      for (char ch : s.message()) {
        auto b = static_cast<unsigned char>(ch);
        EXPECT_FALSE(b < 0x20 || b == 0x7F) << c.what << ": " << s.message();
      }
    }
  }
}

struct KeyCase {
  const char* what;
  std::string key;
  bool ok;
};

TEST(KeyRules, Table) {
  const std::vector<KeyCase> cases = {
      {"empty", "", false},
      {"one character", "A", true},
      {"15 bytes", times(15, "K"), true},
      {"16 bytes", times(16, "K"), false},
      {"inner space", "A B", false},
      {"trailing space", "AB ", false},
      {"control", "A\x01", false},
      {"punctuation", "DIR_OP-2", true},
      {"bad UTF-8", "A\xff", false},
  };
  for (const KeyCase& c : cases) {
    Status s = check_key(c.key);
    EXPECT_EQ(s.ok(), c.ok) << c.what << ": " << s.ToString();
  }
}

TEST(KeyRules, NormaliseUpperCasesSortsAndDeduplicates) {
  std::vector<std::string> out;
  ASSERT_OK(normalise_keys({"sysop", "Directory", "SYSOP", "sYsOp", "mods"}, &out));
  EXPECT_EQ(out, (std::vector<std::string>{"DIRECTORY", "MODS", "SYSOP"}));
}

TEST(KeyRules, NormaliseRefusesABadKeyAndLeavesTheOutputAlone) {
  std::vector<std::string> out = {"KEPT"};
  Status s = normalise_keys({"GOOD", "BAD KEY"}, &out);
  EXPECT_EQ(s.code(), Status::Code::invalid);
  EXPECT_NE(s.message().find("BAD KEY"), std::string::npos) << s.message();
  EXPECT_EQ(out, (std::vector<std::string>{"KEPT"}));
}

struct PasswordCase {
  const char* what;
  std::string password;
  int min_chars;
  bool ok;
};

TEST(PasswordRules, Table) {
  const std::vector<PasswordCase> cases = {
      {"empty with minimum 1", "", 1, false},
      {"empty with minimum 0", "", 0, false},
      {"one below the minimum", "seven77", 8, false},
      {"at the minimum", "eight888", 8, true},
      {"eight two-byte characters at minimum 8", times(8, "\xc3\xa9"), 8, true},
      {"seven two-byte characters at minimum 8", times(7, "\xc3\xa9"), 8, false},
      {"255 bytes", times(255, "p"), 8, true},
      {"256 bytes", times(256, "p"), 8, false},
      {"inner space", "correct horse", 8, true},
      {"leading space", " secretword", 8, false},
      {"trailing space", "secretword ", 8, false},
      {"tab inside", "secret\tword", 8, false},
      {"CR at the end", "secretword\r", 8, false},
      {"DEL inside", "secret\x7fword", 8, false},
      {"a CP437 byte inside", "caf\x82secret", 8, false},
      {"cut short at the end", "secretword\xc3", 8, false},
      {"overlong slash", "secret\xc0\xafword", 8, false},
      {"U+FFFD, as a typed line gives for such bytes", "caf\xef\xbf\xbdsecret", 8, false},
      {"other characters beyond ASCII", "caf\xc3\xa9secret\xe2\x82\xac", 8, true},
  };
  for (const PasswordCase& c : cases) {
    Status s = check_password(c.password, c.min_chars);
    EXPECT_EQ(s.ok(), c.ok) << c.what << ": " << s.ToString();
    if (!c.ok && c.password.size() >= 4) {
      EXPECT_EQ(s.message().find(c.password), std::string::npos) << c.what;
    }
  }
}

}  // namespace
}  // namespace qorzl::host
