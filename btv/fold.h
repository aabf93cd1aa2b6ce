// The key fold shared by every keyed-file operation, in a form that reuses its buffer.
#pragma once

#include <string>

namespace qorzl::btv {

// ASCII a-z as A-Z, every other byte unchanged: the fold of every key comparison, and of the
// host's text comparisons, which must agree with it.
constexpr char fold_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Replaces out with the folded key: the bytes of key up to the first NUL or max bytes, ASCII
// a-z as A-Z. A null key or a max below 1 gives the empty key.
inline void fold_into(std::string* out, const char* key, int max) {
  out->clear();
  if (!key) return;
  for (int i = 0; i < max && key[i] != '\0'; ++i) {
    out->push_back(fold_char(key[i]));
  }
}

}  // namespace qorzl::btv
