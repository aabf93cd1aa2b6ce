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

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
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
