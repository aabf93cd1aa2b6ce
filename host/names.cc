// The rules for account names and their look-alike key (see names.h), on ICU's character
// properties and spoof checker; composition and the fold on utf8proc, as the keyed files'.
#include "host/names.h"

#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/uversion.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>

#include "btv/fold.h"
#include "host/text.h"
#include "host/visible.h"

namespace qorzl::host {
namespace {

std::string quoted(std::string_view name) { return "\"" + visible(name) + "\""; }

// "U+200B ZERO WIDTH SPACE", "U+E000 (private use)", "U+0378 (unassigned)".
std::string described(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  std::string out = buf;
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_UNASSIGNED: return out + " (unassigned)";
    case U_PRIVATE_USE_CHAR: return out + " (private use)";
    default: break;
  }
  char name[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_charName(c, U_UNICODE_CHAR_NAME, name, sizeof name, &status);
  if (U_SUCCESS(status) && n > 0 && n < static_cast<int32_t>(sizeof name)) {
    out += ' ';
    out.append(name, static_cast<std::size_t>(n));
  }
  return out;
}

enum class Kind { letter, mark, digit, space, punctuation, refused };

Kind kind_of(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (cp == ' ') return Kind::space;
  if (cp < 0x80 && kNamePunctuation.find(static_cast<char>(cp)) != std::string_view::npos) {
    return Kind::punctuation;
  }
  // Invisible whatever their category: Hangul fillers are letters, variation selectors marks.
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return Kind::refused;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return Kind::letter;
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return Kind::mark;
    case U_DECIMAL_DIGIT_NUMBER:
      return Kind::digit;
    default:
      return Kind::refused;
  }
}

// The first fault of the characters, or Ok.
Status check_characters(std::string_view name, const std::vector<char32_t>& cps) {
  Kind before = Kind::space;  // what a first character follows, for the rules below
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const Kind k = kind_of(cps[i]);
    if (k == Kind::refused) {
      return Status::Invalid(quoted(name) + ": a name may not hold " + described(cps[i]) +
                             " (only letters, marks, digits, single spaces and . - ' _)");
    }
    if (k == Kind::mark && before != Kind::letter && before != Kind::digit && before != Kind::mark) {
      return Status::Invalid(quoted(name) + ": a mark (" + described(cps[i]) +
                             ") must follow a letter or a digit");
    }
    if (i == 0 && k != Kind::letter && k != Kind::digit) {
      return Status::Invalid(quoted(name) + ": a name begins with a letter or a digit");
    }
    if (k == Kind::space && (before == Kind::space || i + 1 == cps.size())) {
      return Status::Invalid(quoted(name) + (i + 1 == cps.size()
                                                 ? ": a name may not end with a space"
                                                 : ": a name may not hold two spaces in a row"));
    }
    before = k;
  }
  return Status::Ok();
}

// The fold in lower case: equal exactly when btv::fold is (it leaves no ASCII small letter),
// and in the letter case where the confusables data has the most look-alikes ("rn" for "m").
std::string lower_fold(std::string_view s) {
  std::string out = btv::fold(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Made once and never changed, so every thread may use it (ICU's rule for const checkers);
// never freed, for the hasher thread may still use it while the program exits.
const USpoofChecker* checker() {
  static const USpoofChecker* const kChecker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* sc = uspoof_open(&status);
    return U_SUCCESS(status) ? sc : nullptr;
  }();
  return kChecker;
}

// s without its default-ignorable characters, which newer Unicode drops from a skeleton
// (ICU 72 keeps them): "Sy<U+200B>sop" looks like "Sysop". s when it is not UTF-8.
std::string without_ignorables(const std::string& s) {
  std::vector<char32_t> cps;
  if (!text::decode_utf8(s, &cps)) return s;
  std::string out;
  for (std::size_t i = 0, at = 0; i < cps.size(); ++i) {
    const std::size_t n = text::utf8_sequence(s, at);
    if (!u_hasBinaryProperty(static_cast<UChar32>(cps[i]), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
      out.append(s, at, n);
    }
    at += n;
  }
  return out;
}

// The confusables skeleton of s; s without ignorables when ICU cannot make one (bytes that
// are not UTF-8).
std::string skeleton(const std::string& raw) {
  const std::string s = without_ignorables(raw);
  const USpoofChecker* sc = checker();
  if (!sc) return s;
  std::string out(s.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uspoof_getSkeletonUTF8(sc, 0, s.data(), static_cast<int32_t>(s.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return s;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return s;
}

std::string version_text(const UVersionInfo v) {
  char buf[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(v, buf);
  return buf;
}

}  // namespace

Status check_name(std::string_view name) {
  std::vector<char32_t> cps;
  if (name.empty()) return Status::Invalid("a name needs 1 to 30 characters");
  if (!text::decode_utf8(name, &cps)) {
    return Status::Invalid(quoted(name) + ": a name must be UTF-8 text");
  }
  Status s = check_characters(name, cps);
  if (!s.ok()) return s;
  if (composed_name(name) != name) {
    return Status::Invalid(quoted(name) + ": a name must be in composed form (Unicode NFC)");
  }
  if (cps.size() > static_cast<std::size_t>(kMaxNameChars)) {
    return Status::Invalid(quoted(name) + ": a name has at most 30 characters");
  }
  if (text::same(name, "NEW")) {
    return Status::Invalid(quoted(name) + ": NEW is the word that signs up, not a name");
  }
  if (text::same(name, "SET")) {
    return Status::Invalid(quoted(name) +
                           ": SET is the word for the terminal settings, not a name");
  }
  return Status::Ok();
}

std::string composed_name(std::string_view name) {
  if (!text::valid_utf8(name) || name.find('\0') != std::string_view::npos) return std::string(name);
  const std::string s(name);
  utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()));
  if (!nfc) return s;
  std::string out(reinterpret_cast<const char*>(nfc));
  std::free(nfc);
  return out;
}

std::string name_skeleton(std::string_view name) { return lower_fold(skeleton(lower_fold(name))); }

std::vector<std::string> name_probes(std::string_view name) {
  std::vector<std::string> out = {name_skeleton(name)};
  std::string cased = name_skeleton(skeleton(std::string(name)));
  if (cased != out[0]) out.push_back(std::move(cased));
  return out;
}

std::string name_skeleton_version() {
  UVersionInfo icu, unicode;
  u_getVersion(icu);
  u_getUnicodeVersion(unicode);
  return "ICU " + version_text(icu) + ", Unicode " + version_text(unicode) + ", fold " +
         std::string(btv::fold_unicode_version());
}

std::vector<std::vector<std::string>> look_alike_groups(const std::vector<std::string>& names) {
  std::vector<std::size_t> parent(names.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  auto join = [&](std::size_t a, std::size_t b) {
    a = root(a);
    b = root(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);  // the first name stays the root
  };
  std::multimap<std::string, std::size_t> by_skeleton;
  for (std::size_t i = 0; i < names.size(); ++i) by_skeleton.emplace(name_skeleton(names[i]), i);
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (const std::string& probe : name_probes(names[i])) {
      auto [from, to] = by_skeleton.equal_range(probe);
      for (auto it = from; it != to; ++it) join(i, it->second);
    }
  }
  std::map<std::size_t, std::vector<std::string>> groups;  // by the root: the first name's index
  for (std::size_t i = 0; i < names.size(); ++i) groups[root(i)].push_back(names[i]);
  std::vector<std::vector<std::string>> out;
  for (auto& [first, group] : groups) {
    if (group.size() > 1) out.push_back(std::move(group));
  }
  return out;
}

}  // namespace qorzl::host
