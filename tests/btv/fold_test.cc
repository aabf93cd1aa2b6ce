// The fold as a table of texts and what they fold to, the order of folded names, and two
// properties over every code point: folding twice changes nothing, and ASCII folds as before.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "btv/fold.h"

namespace qorzl::btv {
namespace {

using namespace std::string_literals;

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    static const char kDigits[] = "0123456789ABCDEF";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

struct Row {
  const char* what;
  std::string text;
  std::string folded;
};

const Row kRows[] = {
    {"ASCII letters as capitals", "Doctors on call", "DOCTORS ON CALL"},
    {"other ASCII unchanged", "a_b[z]{~}09 @", "A_B[Z]{~}09 @"},
    {"empty", "", ""},
    {"Latin-1 capitals to small", "\xC3\x89mile \xC3\x80\xC3\x96\xC3\x98\xC3\x9E",
     "\xC3\xA9MILE \xC3\xA0\xC3\xB6\xC3\xB8\xC3\xBE"},
    {"Latin-1 small unchanged", "\xC3\xA9\xC3\xBF", "\xC3\xA9\xC3\xBF"},
    {"y with diaeresis beyond Latin-1", "\xC5\xB8", "\xC3\xBF"},
    {"sharp s stays one letter", "Stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},
    {"capital sharp s to sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
    {"SS stays SS", "STRASSE", "STRASSE"},
    {"Greek sigma and final sigma alike", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
     "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},
    {"dotless i stays", "\xC4\xB1", "\xC4\xB1"},
    {"capital I dotted folds as I with a dot above", "\xC4\xB0", "I\xCC\x87"},
    {"I folds as i, never as dotless i", "Iris", "IRIS"},
    {"Cherokee small to capital", "\xEA\xAD\xB0 \xE1\x8F\xB8", "\xE1\x8E\xA0 \xE1\x8F\xB0"},
    {"Cherokee capital unchanged", "\xE1\x8E\xA0", "\xE1\x8E\xA0"},
    {"combining acute composed", "e\xCC\x81mile", "\xC3\xA9MILE"},
    {"capital with combining acute", "E\xCC\x81", "\xC3\xA9"},
    {"marks in canonical order", "a\xCC\x81\xCC\xA3", "\xE1\xBA\xA1\xCC\x81"},
    {"combining mark with no base kept", "\xCC\x81x", "\xCC\x81X"},
    {"Kelvin sign to k", "\xE2\x84\xAA", "K"},
    {"long s to s", "\xC5\xBF", "S"},
    {"micro sign to mu", "\xC2\xB5", "\xCE\xBC"},
    {"dz digraphs in three cases", "\xC7\x84 \xC7\x85 \xC7\x86", "\xC7\x86 \xC7\x86 \xC7\x86"},
    {"ligature st, long s t", "\xEF\xAC\x85\xEF\xAC\x86", "\xEF\xAC\x86\xEF\xAC\x86"},
    {"ypogegrammeni to iota", "\xE1\xBE\x88", "\xE1\xBC\x80\xCE\xB9"},
    {"Latin extended beyond two bytes", "\xC8\xBA", "\xE2\xB1\xA5"},
    {"a lone lead byte kept", "ab\xC3", "AB\xC3"},
    {"bytes no character begins with kept", "\xFF\xFE" "a\x80", "\xFF\xFE" "A\x80"},
    {"a bad byte between letters", "\xC3\x89\xC3(\xC3\x89", "\xC3\xA9\xC3(\xC3\xA9"},
    {"a surrogate's bytes kept", "\xED\xA0\x80" "a", "\xED\xA0\x80" "A"},
    {"an overlong form kept", "\xC0\xAF" "\xC3\x89", "\xC0\xAF" "\xC3\xA9"},
    {"a NUL is a character like any other", "a\0\xC3\x89"s, "A\0\xC3\xA9"s},
};

TEST(Fold, Table) {
  for (const Row& r : kRows) {
    std::string f = fold(r.text);
    EXPECT_EQ(hex(f), hex(r.folded)) << r.what;
  }
}

// Keys are read up to their NUL or the field's end, whichever comes first.
TEST(Fold, KeysEndAtTheirNulOrTheirField) {
  std::string out = "left over";
  fold_into(&out, "\xC3\x89mile\0junk", 31);
  EXPECT_EQ(out, "\xC3\xA9MILE");
  fold_into(&out, "\xC3\x89mile", 3);  // a field of 3 bytes cuts the name
  EXPECT_EQ(out, "\xC3\xA9M");
  fold_into(&out, "\xC3\x89mile", 1);  // ... or the letter: the lone byte is kept
  EXPECT_EQ(out, "\xC3");
  fold_into(&out, nullptr, 31);
  EXPECT_EQ(out, "");
  fold_into(&out, "abc", 0);
  EXPECT_EQ(out, "");
}

// Key order is the order of the folded bytes: ASCII as it always was (digits, capitals, then
// "[" and "_"), then every other letter by code point, whatever its case.
TEST(Fold, NamesOrderByTheirFold) {
  const std::vector<std::string> in_order = {
      "123",        "AB",           "a_",       "Zoo",  "[x]",          "_under",
      "\xC3\xA0lex" /* àlex */,     "\xC3\x89mile" /* Émile */,        "\xC3\xA9milie",
      "\xC3\x96lmann" /* Ölmann */, "\xCE\xA3\xCE\xB9" /* Σι */,       "\xE1\x8E\xA0" /* Ꭰ */};
  std::vector<std::string> sorted = in_order;
  std::reverse(sorted.begin(), sorted.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) { return fold(a) < fold(b); });
  EXPECT_EQ(sorted, in_order);
}

// Over every code point (and the next), alone and after "a": the fold of a fold is itself, it
// is UTF-8, and it holds no ASCII small letter. A fold that is not stable would file a key
// under one column and look it up under another.
TEST(Fold, FoldingTwiceChangesNothing) {
  int failures = 0;
  for (utf8proc_int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    utf8proc_uint8_t b[4];
    auto n = utf8proc_encode_char(cp, b);
    const std::string one(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
    for (const std::string& s : {one, "a" + one}) {
      const std::string f = fold(s);
      if (fold(f) != f || utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(f.data()),
                                             static_cast<utf8proc_ssize_t>(f.size()), nullptr, 0,
                                             UTF8PROC_STABLE) < 0 ||
          std::any_of(f.begin(), f.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        ADD_FAILURE() << "U+" << std::hex << cp << ": " << hex(s) << "folds to " << hex(f)
                      << "and that to " << hex(fold(f));
        if (++failures > 20) return;
      }
    }
  }
}

TEST(Fold, AsciiFoldsAsItAlwaysDid) {
  for (int c = 0; c < 128; ++c) {
    const std::string s(1, static_cast<char>(c));
    const char want = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c);
    EXPECT_EQ(fold(s), std::string(1, want)) << c;
  }
}

}  // namespace
}  // namespace qorzl::btv
