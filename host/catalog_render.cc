// Renders compiled pieces with their values: printf rules for widths and flags (widths in
// display columns, precisions in characters), and colour codes as ANSI or nothing.
#include <cstdint>
#include <string>

#include "host/catalog_text.h"
#include "host/text.h"

namespace qorzl::host::catalog {
namespace {

// The longest prefix of s holding at most n code points.
std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) return s.substr(0, i);
  }
  return s;
}

// Widths are display columns, so a column of titles stays straight on the terminal whatever
// characters they hold.
void pad(std::string* out, std::string_view body, std::size_t width, bool left) {
  std::size_t len = text::display_columns(body);
  std::size_t fill = width > len ? width - len : 0;
  if (!left) out->append(fill, ' ');
  out->append(body);
  if (left) out->append(fill, ' ');
}

void place_text(std::string* out, const Piece& p, std::string_view s) {
  if (p.precision >= 0) s = first_code_points(s, static_cast<std::size_t>(p.precision));
  pad(out, s, static_cast<std::size_t>(p.width), p.left);
}

void place_number(std::string* out, const Piece& p, int64_t v) {
  std::string sign = v < 0 ? "-" : p.plus ? "+" : p.space ? " " : "";
  uint64_t mag = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  std::string digits = (p.precision == 0 && mag == 0) ? "" : std::to_string(mag);
  if (p.precision > 0 && digits.size() < static_cast<std::size_t>(p.precision)) {
    digits.insert(0, static_cast<std::size_t>(p.precision) - digits.size(), '0');
  }
  std::size_t width = static_cast<std::size_t>(p.width);
  if (p.zero && !p.left && p.precision < 0 && sign.size() + digits.size() < width) {
    digits.insert(0, width - sign.size() - digits.size(), '0');
  }
  pad(out, sign + digits, width, p.left);
}

// Pipe colours follow the PC palette (1 blue, 4 red); ANSI numbers them otherwise.
constexpr int kAnsiOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void place_colour(std::string* out, int n) {
  if (n < 8) {
    *out += "\x1b[22;3";
    *out += static_cast<char>('0' + kAnsiOf[n]);
  } else if (n < 16) {
    *out += "\x1b[1;3";
    *out += static_cast<char>('0' + kAnsiOf[n - 8]);
  } else {
    *out += "\x1b[4";
    *out += static_cast<char>('0' + kAnsiOf[(n - 16) & 7]);
  }
  *out += 'm';
}

}  // namespace

std::string render_pieces(std::span<const Piece> pieces,
                          std::span<const detail::msgvalue> values, bool colour) {
  std::string out;
  for (const Piece& p : pieces) {
    switch (p.kind) {
      case Piece::Kind::literal:
        out += p.text;
        break;
      case Piece::Kind::colour:
        if (colour) place_colour(&out, p.colour);
        break;
      case Piece::Kind::value: {
        if (p.value < 0 || static_cast<std::size_t>(p.value) >= values.size()) break;
        const detail::msgvalue& v = values[static_cast<std::size_t>(p.value)];
        if (p.type == 's') {
          if (v.kind == 's') {
            place_text(&out, p, v.text ? std::string_view(v.text) : std::string_view());
          } else {
            place_text(&out, p, std::to_string(v.num));
          }
        } else if (v.kind == 's') {
          place_text(&out, p, v.text ? std::string_view(v.text) : std::string_view());
        } else {
          place_number(&out, p, p.type == 'd' ? int64_t{static_cast<int16_t>(v.num)}
                                              : int64_t{static_cast<int32_t>(v.num)});
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace qorzl::host::catalog
