// The text of one catalogue entry: compiled from its source into pieces, checked against the
// values its message passes, and rendered with those values.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/host.h"
#include "host/catalog.h"

namespace qorzl::host::catalog {

inline constexpr int kMaxWidth = 255;  // widths and precisions beyond this are faults

struct TextFault {
  int line = 0;
  std::string reason;
};

// Compiles text, the bytes between an entry's braces beginning on first_line, for a message
// passed values of the given kinds ('d', 'l', 's', in order). Each problem found appends a
// fault; the pieces are meaningful only when none was appended.
std::vector<Piece> compile_text(std::string_view text, int first_line, std::string_view kinds,
                                std::vector<TextFault>* faults);

// "" when compiled pieces are sound for a message passed values of these kinds, else why not.
std::string check_pieces(std::span<const Piece> pieces, std::string_view kinds);

// True when a literal piece holds a CR or LF: the text would not stay on one line.
bool breaks_line(std::span<const Piece> pieces);

// The pieces with the values placed; colour codes as ANSI when colour, else dropped. A value
// that is missing places nothing; one of another kind than its conversion is shown anyway.
std::string render_pieces(std::span<const Piece> pieces,
                          std::span<const detail::msgvalue> values, bool colour);

}  // namespace qorzl::host::catalog
