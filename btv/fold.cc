// The fold (see fold.h), on utf8proc's Unicode data.
#include "btv/fold.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <vector>

namespace qorzl::btv {
namespace {

using Cp = utf8proc_int32_t;

constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The full case folding of c (utf8proc's), into seq; its length, or 0 when it does not fit.
utf8proc_ssize_t full_folding(Cp c, Cp* seq, utf8proc_ssize_t size) {
  int boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(c, seq, size, UTF8PROC_CASEFOLD, &boundclass);
  return n > 0 && n <= size ? n : 0;
}

// utf8proc folds fully ("ß" to "ss"). Where the full folding is one character, the simple
// folding is that character; where it is several, the simple folding is the one character of
// the same full folding that the lower-case mapping gives ("ẞ" to "ß"), or c itself.
Cp simple_folding(Cp c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  std::array<Cp, 8> seq{}, low{};
  utf8proc_ssize_t n = full_folding(c, seq.data(), seq.size());
  if (n == 1) return seq[0];
  if (n == 0) return c;
  if (c == 0xFB05) return 0xFB06;  // the ſt ligature: the one pair the lower case misses
  Cp lower = utf8proc_tolower(c);
  if (lower == c) return c;
  utf8proc_ssize_t m = full_folding(lower, low.data(), low.size());
  return m == n && std::equal(seq.begin(), seq.begin() + n, low.begin()) ? lower : c;
}

// Folds a run of well-formed UTF-8 holding at least one byte above 127.
void fold_wide(std::string* out, const utf8proc_uint8_t* s, std::size_t n) {
  constexpr auto kOptions = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
  std::array<Cp, 128> local;  // filled by the decomposition before it is read
  std::vector<Cp> heap;
  Cp* buf = local.data();
  auto len = static_cast<utf8proc_ssize_t>(n);
  utf8proc_ssize_t cps = utf8proc_decompose(s, len, buf, local.size(), kOptions);
  if (cps > static_cast<utf8proc_ssize_t>(local.size())) {
    heap.resize(static_cast<std::size_t>(cps));
    buf = heap.data();
    cps = utf8proc_decompose(s, len, buf, cps, kOptions);
  }
  if (cps < 0) {  // cannot happen for a well-formed run; keep the bytes rather than lose them
    out->append(reinterpret_cast<const char*>(s), n);
    return;
  }
  for (utf8proc_ssize_t i = 0; i < cps; ++i) buf[i] = simple_folding(buf[i]);
  cps = utf8proc_normalize_utf32(
      buf, cps, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  utf8proc_uint8_t bytes[4];
  for (utf8proc_ssize_t i = 0; i < cps; ++i) {
    utf8proc_ssize_t k = utf8proc_encode_char(buf[i], bytes);
    if (k == 1) {
      out->push_back(ascii_upper(static_cast<char>(bytes[0])));
    } else {
      out->append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(k));
    }
  }
}

void fold_run(std::string* out, const utf8proc_uint8_t* s, std::size_t n, bool wide) {
  if (wide) {
    fold_wide(out, s, n);
    return;
  }
  const std::size_t at = out->size();
  out->append(reinterpret_cast<const char*>(s), n);
  for (std::size_t i = at; i < out->size(); ++i) (*out)[i] = ascii_upper((*out)[i]);
}

}  // namespace

void fold_append(std::string* out, std::string_view text) {
  const auto* s = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // where the well-formed run not yet folded begins
  bool wide = false;
  for (std::size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    Cp cp = 0;
    utf8proc_ssize_t k = utf8proc_iterate(s + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (k > 0) {
      wide = true;
      i += static_cast<std::size_t>(k);
      continue;
    }
    fold_run(out, s + run, i - run, wide);
    out->push_back(text[i]);  // not UTF-8: the byte as it is
    run = ++i;
    wide = false;
  }
  fold_run(out, s + run, n - run, wide);
}

std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  fold_append(&out, text);
  return out;
}

void fold_into(std::string* out, const char* key, int max) {
  out->clear();
  if (!key || max < 1) return;
  std::size_t n = 0;  // byte by byte: a key may be a short text, not a buffer of max bytes
  while (n < static_cast<std::size_t>(max) && key[n] != '\0') ++n;
  fold_append(out, std::string_view(key, n));
}

std::string_view fold_unicode_version() { return utf8proc_unicode_version(); }

}  // namespace qorzl::btv
