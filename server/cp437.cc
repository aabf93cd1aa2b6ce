// The IBM PC code page 437 glyph table and the conversions through it.
#include "server/cp437.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace qorzl::server {

namespace {

// The glyphs of bytes 0x80-0xFF, sixteen a row.
constexpr std::array<char16_t, 128> kHigh = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80 Ç ü é â ä à å ç
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88 ê ë è ï î ì Ä Å
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90 É æ Æ ô ö ò û ù
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98 ÿ Ö Ü ¢ £ ¥ ₧ ƒ
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0 á í ó ú ñ Ñ ª º
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8 ¿ ⌐ ¬ ½ ¼ ¡ « »
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0 ░ ▒ ▓ │ ┤ ╡ ╢ ╖
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8 ╕ ╣ ║ ╗ ╝ ╜ ╛ ┐
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0 └ ┴ ┬ ├ ─ ┼ ╞ ╟
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8 ╚ ╔ ╩ ╦ ╠ ═ ╬ ╧
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0 ╨ ╤ ╥ ╙ ╘ ╒ ╓ ╫
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8 ╪ ┘ ┌ █ ▄ ▌ ▐ ▀
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0 α ß Γ π Σ σ µ τ
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8 Φ Θ Ω δ ∞ φ ε ∩
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0 ≡ ± ≥ ≤ ⌠ ⌡ ÷ ≈
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8 ° ∙ · √ ⁿ ² ■ nbsp
};

struct ToByte {
  char32_t cp;
  unsigned char byte;
};
constexpr bool by_code_point(const ToByte& a, const ToByte& b) { return a.cp < b.cp; }

constexpr std::array<ToByte, 128> exact_table() {
  std::array<ToByte, 128> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = {kHigh[i], static_cast<unsigned char>(0x80 + i)};
  }
  std::sort(t.begin(), t.end(), by_code_point);
  return t;
}
constexpr std::array<ToByte, 128> kExact = exact_table();

// Look-alikes for characters the code page lacks; in code point order.
constexpr ToByte kLookAlike[] = {
    {0x00AD, '-'},  {0x00B4, '\''}, {0x03B2, 0xE1}, {0x03BC, 0xE6}, {0x2000, ' '},
    {0x2001, ' '},  {0x2002, ' '},  {0x2003, ' '},  {0x2004, ' '},  {0x2005, ' '},
    {0x2006, ' '},  {0x2007, ' '},  {0x2008, ' '},  {0x2009, ' '},  {0x200A, ' '},
    {0x2010, '-'},  {0x2011, '-'},  {0x2012, '-'},  {0x2013, '-'},  {0x2014, '-'},
    {0x2015, '-'},  {0x2018, '\''}, {0x2019, '\''}, {0x201A, '\''}, {0x201B, '\''},
    {0x201C, '"'},  {0x201D, '"'},  {0x201E, '"'},  {0x201F, '"'},  {0x2022, 0xF9},
    {0x202F, ' '},  {0x2032, '\''}, {0x2033, '"'},  {0x2039, '<'},  {0x203A, '>'},
    {0x205F, ' '},  {0x2126, 0xEA}, {0x2205, 0xED}, {0x2208, 0xEE}, {0x2211, 0xE4},
    {0x2212, '-'},  {0x256D, 0xDA}, {0x256E, 0xBF}, {0x256F, 0xD9}, {0x2570, 0xC0},
};
static_assert(std::is_sorted(std::begin(kLookAlike), std::end(kLookAlike), by_code_point));

// Code points a UTF-8 screen draws in no column of their own.
constexpr std::pair<char32_t, char32_t> kZeroWidth[] = {
    {0x0300, 0x036F},  // combining diacritical marks
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF}, {0xFE20, 0xFE2F},  // more of them
    {0x200B, 0x200F},  // zero-width space, joiners, direction marks
    {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x2069},  // direction and invisible operators
    {0xFE00, 0xFE0F},  // variation selectors
    {0xFEFF, 0xFEFF},  // byte order mark
};

std::optional<unsigned char> find(std::span<const ToByte> table, char32_t cp) {
  const auto it = std::lower_bound(table.begin(), table.end(), ToByte{cp, 0}, by_code_point);
  if (it == table.end() || it->cp != cp) return std::nullopt;
  return it->byte;
}

bool zero_width(char32_t cp) {
  return std::any_of(std::begin(kZeroWidth), std::end(kZeroWidth),
                     [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

void put(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (auto b = cp437_byte(cp)) {
    out += static_cast<char>(*b);
  } else if (auto b = find(kLookAlike, cp)) {
    out += static_cast<char>(*b);
  } else if (!zero_width(cp)) {
    out += '?';
  }
}

// The UTF-8 of each glyph of 0x80-0xFF (all below U+10000: two or three bytes).
struct Utf8 {
  char bytes[3];
  unsigned char size;
};
constexpr std::array<Utf8, 128> utf8_table() {
  std::array<Utf8, 128> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char32_t cp = kHigh[i];
    if (cp < 0x800) {
      t[i] = {{static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F)), 0}, 2};
    } else {
      t[i] = {{static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
               static_cast<char>(0x80 | (cp & 0x3F))},
              3};
    }
  }
  return t;
}
constexpr std::array<Utf8, 128> kUtf8 = utf8_table();

}  // namespace

char32_t cp437_code_point(unsigned char b) { return b < 0x80 ? b : kHigh[b - 0x80]; }

std::optional<unsigned char> cp437_byte(char32_t cp) { return find(kExact, cp); }

std::string Cp437Encoder::encode(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (needed_ == 0 && b < 0x80) {  // a run of ASCII goes in one piece
      std::size_t end = i + 1;
      while (end < utf8.size() && static_cast<unsigned char>(utf8[end]) < 0x80) ++end;
      out.append(utf8, i, end - i);
      i = end;
    } else if (needed_ == 0) {
      lead(b, out);
      ++i;
    } else if (b < lower_ || b > upper_) {
      reset();  // cut short: one "?", and b is read again as the start of what follows
      out += '?';
    } else {
      cp_ = (cp_ << 6) | (b & 0x3F);
      lower_ = 0x80;
      upper_ = 0xBF;
      ++i;
      if (--needed_ == 0) put(cp_, out);
    }
  }
  return out;
}

std::string Cp437Encoder::finish() {
  if (!pending()) return {};
  reset();
  return "?";
}

// The bounds on the second byte keep out overlong forms, surrogates and values past U+10FFFF.
void Cp437Encoder::lead(unsigned char b, std::string& out) {
  if (b >= 0xC2 && b <= 0xDF) {
    needed_ = 1;
    cp_ = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    needed_ = 2;
    cp_ = b & 0x0F;
    if (b == 0xE0) lower_ = 0xA0;
    if (b == 0xED) upper_ = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    needed_ = 3;
    cp_ = b & 0x07;
    if (b == 0xF0) lower_ = 0x90;
    if (b == 0xF4) upper_ = 0x8F;
  } else {
    out += '?';
  }
}

void Cp437Encoder::reset() {
  cp_ = 0;
  needed_ = 0;
  lower_ = 0x80;
  upper_ = 0xBF;
}

std::string cp437_to_utf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size() * 2);
  for (char c : cp437) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      const Utf8& u = kUtf8[b - 0x80];
      out.append(u.bytes, u.size);
    }
  }
  return out;
}

}  // namespace qorzl::server
