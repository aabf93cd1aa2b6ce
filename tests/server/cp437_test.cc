// CP437 at the terminal's edge: the table for all 256 bytes both ways, the encoder at every
// split of its input (valid, unmappable and invalid UTF-8), and typed CP437 through the line
// editor.
#include "server/cp437.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/lineedit.h"
#include "tests/server/split.h"

namespace qorzl::server {
namespace {

using testing::all_splits;
using testing::describe;
using testing::visible;

// The glyphs of 0x80-0xFF as a CP437 screen draws them, sixteen a row; the last is the
// no-break space.
const char* const kGlyphRows[8] = {
    "ÇüéâäàåçêëèïîìÄÅ", "ÉæÆôöòûùÿÖÜ¢£¥₧ƒ", "áíóúñÑªº¿⌐¬½¼¡«»", "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐",
    "└┴┬├─┼╞╟╚╔╩╦╠═╬╧", "╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀", "αßΓπΣσµτΦΘΩδ∞φε∩", "≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0",
};

// The glyphs one by one, as UTF-8.
std::vector<std::string> glyphs() {
  std::vector<std::string> out;
  for (const char* row : kGlyphRows) {
    for (const char* p = row; *p != '\0'; ++p) {
      if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) out.emplace_back();
      out.back() += *p;
    }
  }
  return out;
}

std::string encode_whole(std::string_view utf8) {
  Cp437Encoder enc;
  std::string out = enc.encode(utf8);
  return out + enc.finish();
}

TEST(Cp437Test, HighBytesMapToTheirGlyphsBothWays) {
  const std::vector<std::string> g = glyphs();
  ASSERT_EQ(g.size(), 128u);
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const std::string& glyph = g[b - 0x80];
    SCOPED_TRACE("byte 0x" + visible(byte).substr(2) + " glyph " + glyph);
    EXPECT_EQ(cp437_to_utf8(byte), glyph);
    EXPECT_EQ(visible(encode_whole(glyph)), visible(byte));
    EXPECT_EQ(cp437_byte(cp437_code_point(static_cast<unsigned char>(b))), b);
  }
}

TEST(Cp437Test, LowBytesPassUnchangedBothWays) {
  for (int b = 0x00; b <= 0x7F; ++b) {
    const std::string byte(1, static_cast<char>(b));
    SCOPED_TRACE(visible(byte));
    EXPECT_EQ(cp437_to_utf8(byte), byte);
    EXPECT_EQ(encode_whole(byte), byte);
    EXPECT_EQ(cp437_code_point(static_cast<unsigned char>(b)), static_cast<char32_t>(b));
    EXPECT_FALSE(cp437_byte(static_cast<char32_t>(b)).has_value());
  }
}

TEST(Cp437Test, AllBytesAtOnceRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(visible(encode_whole(cp437_to_utf8(all))), visible(all));
}

TEST(Cp437Test, GlyphsOfControlBytesAreNotInTheTable) {
  // The PC drew these for 0x01, 0x18, 0x1B and 0x7F; on the wire those are controls.
  for (char32_t cp : {U'\u263A', U'\u2191', U'\u2190', U'\u2302'}) {
    EXPECT_FALSE(cp437_byte(cp).has_value()) << static_cast<unsigned>(cp);
  }
}

struct EncodeCase {
  const char* name;
  std::string utf8;
  std::string cp437;  // with finish()
};

// Feeds utf8 in every split and expects the same bytes each time.
void expect_encodes_at_every_split(const EncodeCase& c) {
  for (const auto& reads : all_splits(c.utf8)) {
    Cp437Encoder enc;
    std::string out;
    for (const auto& r : reads) out += enc.encode(r);
    out += enc.finish();
    EXPECT_EQ(visible(out), visible(c.cp437)) << c.name << ", " << describe(reads);
  }
}

TEST(Cp437EncoderTest, EncodesAtEverySplit) {
  const EncodeCase cases[] = {
      {"colour and controls pass", "\x1b[1;33mHi\x1b[0m\r\n\a\b\x7f\t",
       "\x1b[1;33mHi\x1b[0m\r\n\a\b\x7f\t"},
      {"accented letters", "Café Zoë Ñandú", "Caf\x82 Zo\x89 \xa5" "and\xa3"},
      {"box drawing", "╔═╗║│└┘", "\xc9\xcd\xbb\xba\xb3\xc0\xd9"},
      {"listing line", "\x1b[1;37mKrämer, Jürgen\x1b[0m │ 040 1234567 │ Straße 5 — ½ Tag",
       "\x1b[1;37mKr\x84mer, J\x81rgen\x1b[0m \xb3 040 1234567 \xb3 Stra\xe1" "e 5 - \xab Tag"},
      {"dashes and minus", "a–b—c−d‐e\u00ad", "a-b-c-d-e-"},
      {"curly quotes", "‘a’ “b” „c“ ‹d› 5′ 6″", "'a' \"b\" \"c\" <d> 5' 6\""},
      {"typographic spaces", "1\u2009000\u202f€", "1 000 ?"},
      {"bullet and rounded corners", "• ╭─╮╰╯", "\xf9 \xda\xc4\xbf\xc0\xd9"},
      {"Greek look-alikes", "β μ Ω ∑ ∈ ∅", "\xe1 \xe6 \xea \xe4 \xee \xed"},
      {"combining marks and joiners vanish", "e\u0301 a\u200db \ufeffc x\ufe0f",
       "e ab c x"},
      {"one ? per code point", "€ 中文 😀 \u0085 ☺", "? ?? ? ? ?"},
  };
  for (const auto& c : cases) expect_encodes_at_every_split(c);
}

TEST(Cp437EncoderTest, InvalidUtf8AtEverySplit) {
  const EncodeCase cases[] = {
      {"stray continuations", "a\x80\xbf" "b", "a??b"},
      {"overlong two bytes", "\xc0\x80\xc1\xbf", "????"},
      {"overlong three bytes", "\xe0\x80\x80", "???"},
      {"lowest three bytes", "\xe0\xa0\x80", "?"},
      {"surrogate", "\xed\xa0\x80", "???"},
      {"last before the surrogates", "\xed\x9f\xbf", "?"},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", "????"},
      {"four bytes in range", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "??"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
      {"bytes that lead nothing", "\xf5\x80\xfe\xff", "????"},
      {"cut by ASCII", "\xe2\x94" "A", "?A"},
      {"cut by a new sequence", "\xe2\x94\xe2\x94\x80", "?\xc4"},
      {"cut by ESC", "\xc3\x1b[0m", "?\x1b[0m"},
      {"cut by the end", "ok\xf0\x9f\x98", "ok?"},
  };
  for (const auto& c : cases) expect_encodes_at_every_split(c);
}

TEST(Cp437EncoderTest, FinishEndsTheHeldSequence) {
  Cp437Encoder enc;
  EXPECT_EQ(enc.finish(), "");
  EXPECT_EQ(enc.encode("ab\xe2\x94"), "ab");
  EXPECT_TRUE(enc.pending());
  EXPECT_EQ(enc.finish(), "?");
  EXPECT_FALSE(enc.pending());
  EXPECT_EQ(enc.encode("\x80" "c"), "?c");  // the old lead byte is gone
}

TEST(Cp437DecodeTest, TypedLineReachesTheEditorAsUtf8) {
  // "étè" typed in a CP437 terminal, the last letter corrected with backspace.
  LineEditor editor;
  editor.set_echo(Echo::all);
  editor.feed(cp437_to_utf8("\x82t\x82\b\x8a\r"));
  EXPECT_EQ(editor.take_line(), "étè");
  Cp437Encoder enc;
  EXPECT_EQ(visible(enc.encode(editor.take_echo())), visible("\x82t\x82\b \b\x8a\r\n"));
}

}  // namespace
}  // namespace qorzl::server
