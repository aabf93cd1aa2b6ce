// The rules for account names, keys and passwords, as tables with cases just past each limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/accounts.h"
#include "host/visible.h"
#include "tests/accounts/scratch.h"

namespace qorzl::host {
namespace {

// Repeats the whole of s, so for a multi-byte character n counts characters and not bytes: 30
// times "\xc3\xa9" is 60 bytes. An n of zero or less gives "".
std::string times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A refusal is shown on a terminal: one line, no raw control bytes from what was refused.
void expect_one_clean_line(const Status& s, const char* what) {
  EXPECT_EQ(s.message().find('\n'), std::string::npos) << what;
  for (char ch : s.message()) {
    // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 could be negative,
    // count as below 0x20 and fail a message that is fine.
    auto b = static_cast<unsigned char>(ch);
    EXPECT_FALSE(b < 0x20 || b == 0x7F) << what << ": " << s.message();
  }
}

// The name is a std::string so that the NUL row can carry a zero byte in the middle; its length is
// passed as 4, where a plain literal would stop at "Bo".
struct NameCase {
  const char* what;
  std::string name;
  bool ok;
};

TEST(NameRules, Table) {
  // The length limit counts characters: 30 four-byte letters (120 bytes) pass and 31 fail. NEW and
  // SET are refused in any letter case, but only as the whole name, so NEWS and NEW1 pass.
  // Literals are split after an escape such as "\x81" when the next letter is a hex digit, because
  // the B of "Bob" would otherwise be read as part of the escape.
  const std::vector<NameCase> cases = {
      {"empty", "", false},
      {"one character", "A", true},
      {"30 characters", times(30, "a"), true},
      {"31 characters", times(31, "a"), false},
      {"30 two-byte characters (60 bytes)", times(30, "\xc3\xa9"), true},
      {"31 two-byte characters", times(31, "\xc3\xa9"), false},
      {"30 four-byte letters", times(30, "\xf0\x9d\x90\x80"), true},
      {"31 four-byte letters", times(31, "\xf0\x9d\x90\x80"), false},
      {"NEW", "NEW", false},
      {"new", "new", false},
      {"SET", "SET", false},
      {"set", "set", false},
      {"Setter", "Setter", true},
      {"nEw", "nEw", false},
      {"NEWS", "NEWS", true},
      {"NEW with a digit", "NEW1", true},
      {"N EW", "N EW", true},
      {"inner space", "Bob Smith", true},
      {"leading space", " Bob", false},
      {"trailing space", "Bob ", false},
      {"leading space before NEW", " NEW", false},
      {"the punctuation kept", "J.R. O'Neil-Smith_2", true},
      {"other ASCII punctuation", "Bob~!@#$%^&*()+", false},
      {"a typographic apostrophe", "O\xe2\x80\x99Neil", false},
      {"a hyphen that is not ASCII", "Jean\xe2\x80\x90Luc", false},
      {"begins with punctuation", ".Bob", false},
      {"begins with an underscore", "_Bob", false},
      {"ends with punctuation", "Bob Jr.", true},
      {"begins with a digit", "2Pac", true},
      {"digits of another script", "Ali \xd9\xa3", true},
      {"a superscript digit", "Bob\xc2\xb2", false},
      {"a Roman numeral", "Henry \xe2\x85\xa8", false},
      {"an emoji", "Bob\xf0\x9f\x98\x80", false},
      {"a symbol", "Bob\xe2\x84\xa2", false},
      {"a letter and its mark", "Zoe\xcc\x88", false},  // decomposed: not NFC
      {"a mark after a composed letter", "B\xc3\xa4\xcc\x88r", true},
      {"a name beginning with a mark", "\xcc\x81" "Bob", false},
      {"a mark after a space", "Bob \xcc\x81", false},
      {"a mark after punctuation", "Bob.\xcc\x81", false},
      {"Indic marks after letters", "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d"
                                    "\xe0\xa4\xa4\xe0\xa5\x87", true},
      {"two spaces in a row", "Bob  Smith", false},
      {"a no-break space", "Bob\xc2\xa0Smith", false},
      {"an ideographic space", "Bob\xe3\x80\x80Smith", false},
      {"an en quad", "Bob\xe2\x80\x80Smith", false},
      {"a soft hyphen", "Bob\xc2\xad", false},
      {"a zero width joiner", "Bob\xe2\x80\x8dSmith", false},
      {"a left-to-right mark", "Bob\xe2\x80\x8e", false},
      {"an Arabic letter mark", "Bob\xd8\x9c", false},
      {"a first strong isolate", "\xe2\x81\xa8" "Bob", false},
      {"a variation selector", "Bob\xef\xb8\x8f", false},
      {"a Hangul filler (an invisible letter)", "Bob\xe3\x85\xa4", false},
      {"a combining grapheme joiner", "Bob\xcd\x8f", false},
      {"a tag character", "Bob\xf3\xa0\x80\x81", false},
      {"private use", "Bob\xee\x80\x80", false},
      {"unassigned", "Bob\xcd\xb8", false},
      {"a line separator", "Bob\xe2\x80\xa8", false},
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
      // The code is checked as well as ok(), so a name refused through some other kind of failure
      // does not pass for a rule being applied.
      EXPECT_EQ(s.code(), Status::Code::invalid) << c.what;
      expect_one_clean_line(s, c.what);
      // A message that visible() would alter still holds something it does not show as it is. This
      // goes further than the byte check above, which lets through everything from 0x80 up.
      EXPECT_EQ(visible(s.message()), s.message()) << c.what << ": shows the name as it is";
    }
  }
}

// A line that, typed at a key prompt, leaves the key: the key itself, or where it ends in a
// space, the key and one character just too long for the 15 bytes after it.
std::string line_leaving(const std::string& key) {
  if (key.empty() || key.back() != ' ') return key;
  // Indexed by length in bytes: entry 1 is one byte long, entry 4 is four. Entry 0 only fills the
  // place, as the lookup below asks for 1 to 4.
  static const char* const kByLength[] = {"", "x", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  // The bytes that take the key to 16, one past the limit: a 12-byte key needs 4, a 15-byte key
  // needs 1. The type is unsigned, so a key over 16 bytes wraps to a huge number and fails the
  // range test below.
  const std::size_t need = 16 - key.size();
  // A key of 11 bytes would need a 5-byte character, which UTF-8 does not have. No cut can
  // therefore leave a space at the end of so short a key, and the table refuses it there but
  // accepts it at 12 bytes.
  return need >= 1 && need <= 4 ? key + kByLength[need] : key;
}

// The held field is a pointer so that one value gives both the verdict and the result: nullptr
// means refused, anything else is the stored form.
struct KeyCase {
  const char* what;
  std::string key;
  const char* held;  // what the account holds; nullptr: refused
};

// Accepted exactly when a category can hold the key, and held as the category holds it.
TEST(KeyRules, Table) {
  // Only ASCII letters are upper-cased; the bytes of \xc3\xa9 stay. The limit is 15 bytes and a
  // character must fit whole: 13 letters and a two-byte character make 15 and pass, 14 and the
  // same character make 16 and fail.
  const std::vector<KeyCase> cases = {
      {"empty", "", nullptr},
      {"one letter", "a", "A"},
      {"inner space", "public key", "PUBLIC KEY"},
      {"inner spaces kept as typed", "a  b", "A  B"},
      {"mixed case", "PubLic", "PUBLIC"},
      {"punctuation", "dir_op-2,\"x\"\\", "DIR_OP-2,\"X\"\\"},
      {"UTF-8 letters stay as they are", "cl\xc3\xa9 \xc3\xa4", "CL\xc3\xa9 \xc3\xa4"},
      {"15 bytes", times(15, "k"), "KKKKKKKKKKKKKKK"},
      {"16 bytes", times(16, "k"), nullptr},
      {"two-byte character ending at 15", times(13, "k") + "\xc3\xa9",
       "KKKKKKKKKKKKK\xc3\xa9"},
      {"two-byte character across 15", times(14, "k") + "\xc3\xa9", nullptr},
      {"four-byte character ending at 15", times(11, "k") + "\xf0\x9f\x98\x80",
       "KKKKKKKKKKK\xf0\x9f\x98\x80"},
      {"leading space", " key", nullptr},
      {"only a space", " ", nullptr},
      {"trailing space", "key ", nullptr},
      {"trailing space at 11 bytes", times(10, "k") + " ", nullptr},
      {"trailing space at 12 bytes (a cut)", times(11, "k") + " ", "KKKKKKKKKKK "},
      {"trailing space at 15 bytes (a cut)", times(14, "k") + " ", "KKKKKKKKKKKKKK "},
      {"tab", "a\tb", nullptr},
      {"line break", "a\nb", nullptr},
      {"NUL", std::string("a\0b", 3), nullptr},
      {"DEL", "ab\x7f", nullptr},
      {"C1 control (NEL)", "ab\xc2\x85", nullptr},
      {"bad UTF-8", "A\xff", nullptr},
      {"cut sequence", "ab\xc3", nullptr},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = check_key(c.key);
    // Filled beforehand so that a refusal which cleared or partly wrote the output would show.
    std::vector<std::string> held = {"UNTOUCHED"};
    Status n = normalise_keys({c.key}, &held);
    // Both functions must give the same verdict on a key, or one could pass check_key and still
    // fail when an account is given it.
    EXPECT_EQ(n.code(), s.code());
    if (!c.held) {
      EXPECT_EQ(s.code(), Status::Code::invalid) << s.ToString();
      EXPECT_EQ(held, std::vector<std::string>{"UNTOUCHED"});
      expect_one_clean_line(s, c.what);
      // Must skip the rest: the checks below build a std::string from c.held, which is undefined
      // for a null pointer.
      continue;
    }
    EXPECT_OK(s);
    EXPECT_EQ(held, std::vector<std::string>{c.held});
    // The same key a category gets when a line is typed at its key prompt.
    EXPECT_EQ(typed_key(line_leaving(c.key)), c.held);
  }
}

TEST(KeyRules, TooLongNamesTheKeyACategoryWouldHold) {
  // The input is 18 bytes. Cut at 15 it leaves 14 letters and the space, and the message must
  // quote that key in upper case, trailing space included.
  Status s = check_key("abcdefghijklmn xyz");
  EXPECT_EQ(s.code(), Status::Code::invalid);
  EXPECT_NE(s.message().find("\"ABCDEFGHIJKLMN \""), std::string::npos) << s.message();
}

struct TypedCase {
  const char* what;
  std::string line;
  std::string key;
};

// Whatever a category holds from a typed line, an account can hold as well.
TEST(KeyRules, EveryTypedKeyIsAccepted) {
  // Trimming comes before the cut, not after it, which is why a cut can leave a space at the end.
  // In the emoji row, 12 bytes and a 4-byte character make 16, so the character is dropped whole
  // rather than split.
  const std::vector<TypedCase> cases = {
      {"inner space", "public key", "PUBLIC KEY"},
      {"edge spaces and a tab trimmed", " \tpublic key  ", "PUBLIC KEY"},
      {"control characters dropped", "pub\x01lic\x7f", "PUBLIC"},
      {"cut at 15 bytes", "abcdefghijklmnopq", "ABCDEFGHIJKLMNO"},
      {"cut leaves a space", "abcdefghijklmn xyz", "ABCDEFGHIJKLMN "},
      {"cut drops a character across 15", "abcdefghijk \xf0\x9f\x98\x80", "ABCDEFGHIJK "},
      {"UTF-8 kept", "k\xc3\xa4y", "K\xc3\xa4Y"},
  };
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(typed_key(c.line), c.key);
    std::vector<std::string> held;
    // Feeds the result of typed_key back in. It must come out unchanged, so a key already in its
    // held form is stable.
    ASSERT_OK(normalise_keys({c.key}, &held));
    EXPECT_EQ(held, std::vector<std::string>{c.key});
  }
  // A blank line is the exception: it gives an empty key, which an account cannot hold.
  EXPECT_EQ(typed_key(" \t "), "");
  EXPECT_EQ(check_key(typed_key(" \t ")).code(), Status::Code::invalid);
}

TEST(KeyRules, NormaliseUpperCasesSortsAndDeduplicates) {
  std::vector<std::string> out;
  // Six keys become four, since the three spellings of SYSOP are equal only once upper-cased.
  // Removing duplicates before changing the case would keep all three.
  ASSERT_OK(normalise_keys({"sysop", "Directory", "SYSOP", "sYsOp", "mods", "public key"}, &out));
  EXPECT_EQ(out, (std::vector<std::string>{"DIRECTORY", "MODS", "PUBLIC KEY", "SYSOP"}));
}

TEST(KeyRules, NormaliseRefusesABadKeyAndLeavesTheOutputAlone) {
  std::vector<std::string> out = {"KEPT"};
  // The good key comes first, so writing keys out one by one before all are checked would be
  // caught. "BAD KEY " is 8 bytes, too short for its last space to come from a cut.
  Status s = normalise_keys({"GOOD", "BAD KEY "}, &out);
  EXPECT_EQ(s.code(), Status::Code::invalid);
  EXPECT_NE(s.message().find("\"BAD KEY \""), std::string::npos) << s.message();
  EXPECT_EQ(out, (std::vector<std::string>{"KEPT"}));
}

struct PasswordCase {
  const char* what;
  std::string password;
  int min_chars;
  bool ok;
};

TEST(PasswordRules, Table) {
  // The minimum counts characters and the maximum counts bytes. Seven two-byte characters are 14
  // bytes and still fail a minimum of 8, while 255 bytes pass and 256 fail. An empty password is
  // refused even when the minimum is 0.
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
    // The message must not repeat the password. Shorter ones are left out because a few letters
    // could turn up in the wording by chance, and find("") matches any message at position 0.
    if (!c.ok && c.password.size() >= 4) {
      EXPECT_EQ(s.message().find(c.password), std::string::npos) << c.what;
    }
  }
}

}  // namespace
}  // namespace qorzl::host
