// Where a byte of a text stands, as an editor shows it: its line and column, for the faults
// that import names.
#pragma once

#include <cstddef>
#include <string_view>

namespace qorzl::tools {

struct Place {
  int line = 0;    // from 1; 0 for the file as a whole
  int column = 0;  // from 1, in characters (bytes that continue none count none); 0 for none
};

// Turns byte offsets of one text into places. Offsets asked for in rising order cost only the
// bytes between them; an offset before the last one asked counts again from the start. The
// text must outlive the Places.
class Places {
 public:
  explicit Places(std::string_view text) : text_(text) {}

  // The place of the byte at offset; an offset past the end is the end of the text.
  Place at(std::size_t offset);

 private:
  std::string_view text_;
  std::size_t counted_ = 0;  // bytes before this are counted into line_ and column_
  int line_ = 1;
  int column_ = 1;
};

}  // namespace qorzl::tools
