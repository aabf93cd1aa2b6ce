// Text rules of the host (see text.h).
#include "host/text.h"

#include <utf8proc.h>

#include <algorithm>

#include "btv/fold.h"

namespace qorzl::host::text {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool same(std::string_view a, std::string_view b) { return btv::fold(a) == btv::fold(b); }

bool prefix_of(std::string_view word, std::string_view full) {
  return !word.empty() && btv::fold(full).starts_with(btv::fold(word));
}

bool contains(std::string_view text, std::string_view title) {
  return text.empty() || btv::fold(title).find(btv::fold(text)) != std::string::npos;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  // s[n] is the first byte left out: if it continues a sequence, drop that whole sequence.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

Utf8Unit utf8_unit(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {Utf8Kind::invalid, 0};
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {Utf8Kind::character, 1};
  // The well-formed sequences: the lead byte fixes the length and the range of the second
  // byte (which rules out overlong forms, surrogates and code points past U+10FFFF); every
  // later byte is 80..BF.
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {Utf8Kind::invalid, 1};  // a continuation byte, C0, C1 or F5..FF
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return {Utf8Kind::cut_short, k};
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) return {Utf8Kind::invalid, k};
    lo = 0x80;
    hi = 0xBF;
  }
  return {Utf8Kind::character, n};
}

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const Utf8Unit u = utf8_unit(s, i);
  return u.kind == Utf8Kind::character ? u.length : 0;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

int columns(char32_t cp) {
  return std::clamp(utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)), 0, 2);
}

std::size_t display_columns(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (len <= 0) {
      ++n;
      ++i;
      continue;
    }
    n += static_cast<std::size_t>(columns(static_cast<char32_t>(cp)));
    i += static_cast<std::size_t>(len);
  }
  return n;
}

bool decode_utf8(std::string_view s, std::vector<char32_t>* out) {
  out->clear();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out->push_back(cp);
    i += n;
  }
  return true;
}

std::string utf8_substituted(std::string_view s, std::size_t* replaced) {
  std::string out;
  out.reserve(s.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Unit u = utf8_unit(s, i);
    if (u.kind == Utf8Kind::character) {
      out.append(s.substr(i, u.length));
    } else {
      out.append(kReplacement);
      ++n;
    }
    i += u.length;
  }
  if (replaced) *replaced = n;
  return out;
}

namespace {

// The character at s[i] (length n) in its title case, appended; as it is when it has none, is
// not UTF-8, or its title case would take more bytes.
void append_title(std::string* out, std::string_view s, std::size_t i, std::size_t n) {
  utf8proc_int32_t cp = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i);
  if (utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(n), &cp) == static_cast<utf8proc_ssize_t>(n)) {
    utf8proc_uint8_t title[4];
    utf8proc_ssize_t k = utf8proc_encode_char(utf8proc_totitle(cp), title);
    if (k > 0 && static_cast<std::size_t>(k) <= n) {
      out->append(reinterpret_cast<const char*>(title), static_cast<std::size_t>(k));
      return;
    }
  }
  out->append(s.substr(i, n));
}

}  // namespace

std::string normalise_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  bool word_start = true;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (is_space(c) || is_control(c)) {
      if (is_space(c)) {
        pending_space = !out.empty();
        word_start = true;
      }
      ++i;
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    // A byte that begins no character is taken alone, as it is.
    const std::size_t n = std::max<std::size_t>(1, utf8_sequence(s, i));
    if (word_start) {
      append_title(&out, s, i, n);
    } else {
      out.append(s.substr(i, n));
    }
    word_start = false;
    i += n;
  }
  return out;
}

std::string clean_line(std::string_view raw, std::size_t max) {
  std::string out;
  out.reserve(raw.size());
  // Before the controls go, so a control byte breaks a sequence here as it does when typed.
  for (unsigned char c : utf8_substituted(raw)) {
    if (c == '\t') c = ' ';
    if (is_control(c)) continue;
    out.push_back(static_cast<char>(c));
  }
  std::size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of(' ');
  out = out.substr(b, e - b + 1);
  if (out.size() > max) {
    out = std::string(utf8_prefix(out, max));
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}

bool all_digits(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

uint32_t digits_value(std::string_view word) {
  uint32_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') break;
    v = v * 10u + static_cast<uint32_t>(c - '0');  // unsigned: wraps modulo 2^32
  }
  return v;
}

}  // namespace qorzl::host::text
