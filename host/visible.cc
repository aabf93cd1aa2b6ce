// Escaping what could rewrite a printed line (see visible.h).
#include "host/visible.h"

#include <utf8proc.h>

#include <cstdio>

#include "host/text.h"

namespace qorzl::host {
namespace {

void hex_byte(unsigned char b, std::string* out) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", b);
  *out += buf;
}

bool rewrites_a_line(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

char32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
  utf8proc_int32_t cp = 0;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                   static_cast<utf8proc_ssize_t>(n), &cp);
  return static_cast<char32_t>(cp);
}

}  // namespace

std::string visible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::Utf8Unit u = text::utf8_unit(s, i);
    if (u.kind != text::Utf8Kind::character) {
      // Each byte of a bad run gets its own escape: E2 82 at the end of s becomes \xE2\x82, so no
      // byte is lost.
      for (std::size_t k = 0; k < u.length; ++k) hex_byte(static_cast<unsigned char>(s[i + k]), &out);
    } else if (u.length == 1) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x20 || b == 0x7F) {
        hex_byte(b, &out);
      } else {
        out.push_back(s[i]);
      }
    } else if (const char32_t cp = code_point(s, i, u.length); rewrites_a_line(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, u.length));
    }
    i += u.length;
  }
  return out;
}

}  // namespace qorzl::host
