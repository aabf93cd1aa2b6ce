// The host's text rules, as tables: comparisons, copies, name normalisation, digit words and
// the cleaning of typed lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/host.h"
#include "host/text.h"

namespace qorzl {
namespace {

struct Pair {
  const char* a;
  const char* b;
  bool expect;
};

// The comparisons go by the keyed files' fold (its own table is in tests/btv/fold_test.cc).
TEST(Text, SameasIgnoresLetterCase) {
  const Pair cases[] = {
      {"x", "X", true},
      {"Doctors", "dOCTORS", true},
      {"", "", true},
      {"x", "", false},
      {"ab", "abc", false},
      {"a_", "A_", true},
      {"\xc3\xa9mile", "\xc3\x89MILE", true},        // émile, ÉMILE
      {"e\xcc\x81mile", "\xc3\x89mile", true},        // e with a combining acute, Émile
      {"Emile", "\xc3\x89mile", false},
      {"stra\xc3\x9f" "e", "STRASSE", false},           // ß is not ss
      {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", true},  // οδος, ΟΔΟΣ
      {"\xc4\xb1", "I", false},                         // dotless ı
      {"ab\xc3", "AB\xc3", true},                       // bytes that are not UTF-8, as they are
      {"ab\xc3", "AB\xc3\x89", false},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(sameas(c.a, c.b) != 0, c.expect) << c.a << " vs " << c.b;
  }
}

TEST(Text, SametoIsANonEmptyPrefixOfYes) {
  const Pair cases[] = {
      {"y", "yes", true},   {"Ye", "yes", true},   {"YES", "yes", true}, {"", "yes", false},
      {"yess", "yes", false}, {"n", "yes", false}, {"yo", "yes", false},
      {"\xc3\x89", "\xc3\xa9t\xc3\xa9", true},  // É of été
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(sameto(c.a, c.b) != 0, c.expect) << c.a;
  }
}

TEST(Text, SameinFindsTextAnywhereIgnoringCase) {
  const Pair cases[] = {
      {"", "Anything", true},
      {"doc", "Dr Doctor", true},
      {"TOR", "Dr Doctor", true},
      {"Dr Doctor", "Dr Doctor", true},
      {"Doctors", "Doctor", false},
      {"x", "", false},
      {"\xc3\x89MILE", "\xc3\x89mile Plomberie", true},        // ÉMILE in Émile Plomberie
      {"MILE PLOMB", "\xc3\x89mile Plomberie", true},
      {"e\xcc\x81mile", "Chez \xc3\x89mile", true},              // decomposed in precomposed
      {"emile", "\xc3\x89mile", false},                          // é is not e
      {"\xcf\x83", "\xce\x9f\xce\x94\xce\x9f\xcf\x82", true},  // σ in ΟΔΟς
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(samein(c.a, c.b) != 0, c.expect) << c.a << " in " << c.b;
  }
}

TEST(Text, StzcpyKeepsSizeLessOneAndNeverCutsAUtf8Sequence) {
  struct Case {
    const char* src;
    int size;
    const char* expect;
  } cases[] = {
      {"abcdef", 4, "abc"},
      {"abc", 4, "abc"},
      {"abc", 1, ""},
      {"ab\xc3\xa9", 4, "ab"},          // é would need bytes 3 and 4: dropped whole
      {"ab\xc3\xa9", 5, "ab\xc3\xa9"},
      {"a\xe2\x82\xac", 3, "a"},        // a three-byte sequence cut after one byte
      {"a\xe2\x82\xac", 4, "a"},        // ... and after two
      {"a\xf0\x9f\x98\x80z", 6, "a\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    stzcpy(buf, c.src, c.size);
    EXPECT_STREQ(buf, c.expect) << c.src << " size " << c.size;
  }
}

TEST(Text, MakhdlTrimsFoldsSpacesAndCapitalisesWords) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  dr   who  ", "Dr Who"},
      {"o'neil-smith", "O'neil-smith"},
      {"ALREADY Up", "ALREADY Up"},
      {"a\tb", "A B"},
      {"bell\x07here", "Bellhere"},
      {"", ""},
      {"   ", ""},
      {"123 main st", "123 Main St"},
      {"\xc3\xa9mile plomberie", "\xc3\x89mile Plomberie"},    // Unicode title case
      {"\xc7\x86" "emal \xc7\x84" "EMAL", "\xc7\x85" "emal \xc7\x85" "EMAL"},  // ǆ, Ǆ: title ǅ
      {"\xc3\x9f" "e \xef\xac\x81sh", "\xc3\x9f" "e \xef\xac\x81sh"},  // ß, ﬁ: no one-letter title
      {"\xea\xad\xb0 \xc4\xb1 i", "\xe1\x8e\xa0 I I"},        // Cherokee; dotless ı and i to I
      {"\xc9\x90" "bc", "\xc9\x90" "bc"},    // its capital takes three bytes: kept as it is
      {"e\xcc\x81mile", "E\xcc\x81mile"},    // the first character, not the letter it makes
      {"\xff" "ab cd", "\xff" "ab Cd"},        // a byte that is not UTF-8 stays
  };
  for (const Case& c : cases) {
    char buf[64];
    std::strcpy(buf, c.in);
    makhdl(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(Text, AlldgsAndAtolKeepTheLow32BitsOfAnyNumber) {
  EXPECT_TRUE(alldgs("0"));
  EXPECT_TRUE(alldgs("007"));
  EXPECT_FALSE(alldgs(""));
  EXPECT_FALSE(alldgs("1a"));
  EXPECT_FALSE(alldgs("-1"));
  EXPECT_FALSE(alldgs("+1"));
  EXPECT_EQ(atol("0"), 0);
  EXPECT_EQ(atol("65537"), 65537);
  EXPECT_EQ(atol("4294967296"), 0);        // 2^32
  EXPECT_EQ(atol("4294967297"), 1);
  // A number far past any integer type: the low 16 bits the module keeps are still exact.
  EXPECT_EQ(static_cast<int16_t>(atol("100000000000000000000000000000000000001")),
            1);  // 10^38 is a multiple of 2^16
  EXPECT_EQ(static_cast<int16_t>(atol("65536")), 0);
}

TEST(Text, TypedLinesLoseControlsAndSpacesAtTheEndsAndStopAt255Bytes) {
  using host::text::clean_line;
  EXPECT_EQ(clean_line("  l  ", 255), "l");
  EXPECT_EQ(clean_line("a\x01\x1b[Ab", 255), "a[Ab");
  EXPECT_EQ(clean_line("a\tb", 255), "a b");
  EXPECT_EQ(clean_line(std::string(300, 'q'), 255), std::string(255, 'q'));
  std::string accents;
  for (int i = 0; i < 128; ++i) accents += "\xc3\xa9";  // 256 bytes of two-byte letters
  EXPECT_EQ(clean_line(accents, 255).size(), 254u);
}

// The bytes of a line typed into a terminal set to another character set never reach the
// module as they came, whichever transport brought them.
TEST(Text, TypedLinesAreWellFormedUtf8) {
  using host::text::clean_line;
  const std::string R = "\xef\xbf\xbd";
  EXPECT_EQ(clean_line("caf\x82", 255), "caf" + R);
  EXPECT_EQ(clean_line("  \x82  ", 255), R);
  EXPECT_EQ(clean_line("ab\xc3", 255), "ab" + R);     // cut short at the end
  EXPECT_EQ(clean_line("\xc3\x01\xa9", 255), R + R);  // a control byte cuts a character
  EXPECT_EQ(clean_line("\xc3\t\xa9", 255), R + " " + R);
  EXPECT_EQ(clean_line(std::string(253, 'q') + "\x82", 255), std::string(253, 'q'));
  EXPECT_EQ(clean_line(std::string(252, 'q') + "\x82", 255), std::string(252, 'q') + R);
}

TEST(Text, SubstitutionReplacesEachMaximalSubpart) {
  const std::string R = "\xef\xbf\xbd";
  struct Row {
    const char* what;
    std::string in;
    std::string out;
    std::size_t replaced;
  };
  const Row rows[] = {
      {"valid text unchanged", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 0},
      {"empty", "", "", 0},
      {"a byte that begins nothing", "\x82", R, 1},
      {"cut short at the end", "x\xf0\x9f\x98", "x" + R, 1},
      {"overlong", "\xc0\x80", R + R, 2},
      {"overlong after E0", "\xe0\x9f\xbf", R + R + R, 3},
      {"surrogate", "\xed\xbf\xbf", R + R + R, 3},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R, 4},
      {"the standard example", "a\xf1\x80\x80\xe1\x80\xc2" "b\x80" "c\x80\xbf" "d",
       "a" + R + R + R + "b" + R + "c" + R + R + "d", 6},
  };
  for (const Row& r : rows) {
    std::size_t n = 99;
    EXPECT_EQ(host::text::utf8_substituted(r.in, &n), r.out) << r.what;
    EXPECT_EQ(n, r.replaced) << r.what;
    EXPECT_TRUE(host::text::valid_utf8(host::text::utf8_substituted(r.in))) << r.what;
  }
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(host::text::valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(host::text::valid_utf8("\xc3"));
  EXPECT_FALSE(host::text::valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(host::text::valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(host::text::valid_utf8("\xff"));
}

}  // namespace
}  // namespace qorzl
