// Lines and columns from byte offsets (see places.h).
#include "tools/places.h"

#include <algorithm>
#include <cstring>

namespace qorzl::tools {

Place Places::at(std::size_t offset) {
  offset = std::min(offset, text_.size());
  if (offset < counted_) {
    counted_ = 0;
    line_ = 1;
    column_ = 1;
  }
  const char* t = text_.data();
  // Whole lines are passed by the search for their ends; only the last is counted bytewise.
  while (const void* nl = std::memchr(t + counted_, '\n', offset - counted_)) {
    counted_ = static_cast<std::size_t>(static_cast<const char*>(nl) - t) + 1;
    ++line_;
    column_ = 1;
  }
  for (; counted_ < offset; ++counted_) {
    column_ += (static_cast<unsigned char>(t[counted_]) & 0xC0) != 0x80;  // continuations: none
  }
  return {line_, column_};
}

}  // namespace qorzl::tools
