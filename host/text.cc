// Text rules of the host (see text.h).
#include "host/text.h"

namespace qorzl::host::text {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool prefix_of(std::string_view word, std::string_view full) {
  return !word.empty() && word.size() <= full.size() && same(word, full.substr(0, word.size()));
}

bool contains(std::string_view text, std::string_view title) {
  if (text.empty()) return true;
  if (text.size() > title.size()) return false;
  for (std::size_t i = 0; i + text.size() <= title.size(); ++i) {
    if (same(text, title.substr(i, text.size()))) return true;
  }
  return false;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  // s[n] is the first byte left out: if it continues a sequence, drop that whole sequence.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (i >= s.size()) return 0;
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  std::size_t n;
  uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or beyond F4
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;  // overlong
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;                          // surrogate
  if (cp > 0x10FFFF) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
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

std::string normalise_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  bool word_start = true;
  for (unsigned char c : s) {
    if (is_space(c)) {
      pending_space = !out.empty();
      word_start = true;
      continue;
    }
    if (is_control(c)) continue;
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    out.push_back(word_start ? fold(static_cast<char>(c)) : static_cast<char>(c));
    word_start = false;
  }
  return out;
}

std::string clean_line(std::string_view raw, std::size_t max) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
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
