// Writing the directory's JSON form, and quoting texts for reports (see dir_json.h).
#include "tools/dir_json.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "host/text.h"

namespace qorzl::tools {

namespace {

// Bytes from 0x80 up pass unchanged, so a multi-byte UTF-8 character fed in one byte at a time
// comes out whole. The unsigned copy matters where char is signed: 0xC3 would be negative there
// and pass for a control character.
void escaped(char c, std::string* out) {
  auto u = static_cast<unsigned char>(c);
  switch (c) {
    case '"': *out += "\\\""; break;
    case '\\': *out += "\\\\"; break;
    case '\n': *out += "\\n"; break;
    case '\r': *out += "\\r"; break;
    case '\t': *out += "\\t"; break;
    default:
      if (u < 0x20 || u == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
        *out += buf;
      } else {
        out->push_back(c);
      }
  }
}

}  // namespace

std::string json_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) escaped(c, &out);
  out.push_back('"');
  return out;
}

std::string shown(std::string_view s) {
  std::string out = "\"";
  // The index moves by whole units at the foot of the loop, so a multi-byte character is never
  // split.
  for (std::size_t i = 0; i < s.size();) {
    const host::text::Utf8Unit u = host::text::utf8_unit(s, i);
    if (u.kind != host::text::Utf8Kind::character) {
      for (std::size_t k = 0; k < u.length; ++k) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i + k]));
        out += buf;
      }
    } else if (u.length == 1) {
      // Only one-byte characters can need an escape, so they alone take this path.
      escaped(s[i], &out);
    } else {
      out.append(s.substr(i, u.length));
    }
    i += u.length;
  }
  out.push_back('"');
  return out;
}

std::string excerpt(std::string_view s) {
  constexpr int kShown = 60;
  std::size_t cut = 0;
  // Counts units, not bytes: 60 two-byte characters put cut at 120. The minimum of 1 keeps the
  // loop moving whatever length comes back.
  for (int n = 0; n < kShown && cut < s.size(); ++n) {
    cut += std::max<std::size_t>(1, host::text::utf8_unit(s, cut).length);
  }
  if (cut >= s.size()) return shown(s);
  std::string out = shown(s.substr(0, cut));
  // Goes in before the closing quote that shown() put last.
  out.insert(out.size() - 1, "...");
  return out + " (" + std::to_string(s.size()) + " bytes)";
}

namespace {

template <std::size_t N>
std::string q(const char (&field)[N]) {
  return json_quote(field_text(field, N));
}

}  // namespace

void JsonWriter::begin() {
  out_ << "{\n  \"version\": " << kJsonVersion << ",\n  \"categories\": [";
  first_ = true;
}

// The comma is written ahead of every element but a list's first, so no caller needs to know which
// element is the last.
void JsonWriter::element() {
  out_ << (first_ ? "\n" : ",\n") << "    {\n";
  first_ = false;
}

void JsonWriter::category(const catnfo& c) {
  element();
  out_ << "      \"name\": " << q(c.catnam) << ",\n"
       << "      \"key2see\": " << q(c.key2see) << ",\n"
       << "      \"key2use\": " << q(c.key2use) << ",\n"
       << "      \"key2mod\": " << q(c.key2mod) << ",\n"
       << "      \"moderator\": " << q(c.modnam) << ",\n"
       << "      \"allowad\": " << (c.allowad != 0 ? "true" : "false") << "\n"
       << "    }";
}

// An empty list closes on its own line as "[]". Setting first_ again starts the entries without a
// comma.
void JsonWriter::begin_entries() {
  out_ << (first_ ? "],\n" : "\n  ],\n") << "  \"entries\": [";
  first_ = true;
}

void JsonWriter::entry(const recnfo& r, const addnfo* lines) {
  element();
  out_ << "      \"category\": " << q(r.recnam) << ",\n"
       << "      \"title\": " << q(r.title) << ",\n"
       << "      \"phone\": " << q(r.phone) << ",\n"
       << "      \"note\": " << q(r.notemsg);
  // The note is written without a line end because the comma after it depends on whether lines
  // follow.
  if (lines) {
    out_ << ",\n      \"lines\": [\n"
         << "        " << q(lines->infol1) << ",\n"
         << "        " << q(lines->infol2) << ",\n"
         << "        " << q(lines->infol3) << ",\n"
         << "        " << q(lines->infol4) << "\n"
         << "      ]";
  }
  out_ << "\n    }";
}

void JsonWriter::end() { out_ << (first_ ? "]\n}\n" : "\n  ]\n}\n"); }

}  // namespace qorzl::tools
