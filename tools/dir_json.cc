// The directory's JSON form (see dir_json.h).
#include "tools/dir_json.h"

#include <cstdio>
#include <utility>

#include "host/text.h"
#include "tools/read_json.h"

namespace qorzl::tools {
namespace {

const char* kind_name(JsonReader::Kind k) {
  switch (k) {
    case JsonReader::Kind::object: return "an object";
    case JsonReader::Kind::array: return "a list";
    case JsonReader::Kind::string: return "a text";
    case JsonReader::Kind::number: return "a number";
    case JsonReader::Kind::boolean: return "true or false";
    case JsonReader::Kind::null: return "null";
    default: return "nothing readable";
  }
}

// Reads the rows of one file, collecting faults; a syntax fault ends the reading.
class RowReader {
 public:
  RowReader(std::string_view text, std::vector<ImportFault>* faults) : r_(text), faults_(faults) {}

  // False when reading stopped at a malformed line.
  bool document(std::vector<CategoryRow>* cats, std::vector<EntryRow>* ents) {
    if (r_.peek() != JsonReader::Kind::object) {
      bool empty = r_.peek() == JsonReader::Kind::end;
      fault(r_.line(), empty ? "the file holds no directory (it is empty)"
                             : "malformed: the file does not begin with '{'");
      return empty;
    }
    r_.enter_object();
    std::string name;
    int line = 0;
    bool seen[3] = {false, false, false};
    while (r_.next_member(&name, &line)) {
      int which = name == "version" ? 0 : name == "categories" ? 1 : name == "entries" ? 2 : -1;
      if (which < 0) {
        fault(line, "unknown field \"" + name + "\" (the file holds \"version\", \"categories\" "
                    "and \"entries\")");
        r_.skip();
        continue;
      }
      if (seen[which]) {
        fault(line, "\"" + name + "\" is given twice");
        r_.skip();
        continue;
      }
      seen[which] = true;
      if (which == 0) {
        version(line);
      } else if (which == 1) {
        list(line, "categories", [&](int at) { category(at, cats); });
      } else {
        list(line, "entries", [&](int at) { entry(at, ents); });
      }
    }
    if (!r_.failed() && r_.peek() != JsonReader::Kind::end) {
      fault(r_.line(), "malformed: text after the end of the directory's '}'");
      return false;
    }
    syntax();
    return !r_.failed();
  }

 private:
  void fault(int line, std::string m) { faults_->push_back({line, std::move(m)}); }
  void syntax() {
    if (r_.failed()) fault(r_.fault_line(), "malformed: " + r_.fault());
  }

  void mistyped(int line, const std::string& name, const char* want) {
    fault(line, "\"" + name + "\" must be " + want + ", not " + kind_name(r_.peek()));
    r_.skip();
  }

  void version(int line) {
    int64_t v = 0;
    if (!r_.integer(&v)) {
      if (!r_.failed()) mistyped(line, "version", "the number 1");
      return;
    }
    if (v != kJsonVersion) {
      fault(line, "version " + std::to_string(v) + ": this program reads version " +
                      std::to_string(kJsonVersion));
    }
  }

  template <class Each>
  void list(int line, const std::string& name, Each each) {
    if (r_.peek() != JsonReader::Kind::array) {
      if (!r_.failed()) mistyped(line, name, "a list [...]");
      return;
    }
    r_.enter_array();
    while (r_.next_element()) each(r_.line());
  }

  // Reads a text member into t; a repeated or mistyped member is a fault.
  void text(const std::string& name, int line, RowText* t) {
    if (t->given) {
      fault(line, "\"" + name + "\" is given twice");
      r_.skip();
      return;
    }
    if (r_.peek() != JsonReader::Kind::string) {
      if (!r_.failed()) mistyped(line, name, "a text in quotes");
      t->given = t->bad = true;  // named, so no "missing" fault besides this one
      t->line = line;
      return;
    }
    t->given = r_.string(&t->text);
    t->line = line;
  }

  void missing(int line, const char* what, const std::pair<const char*, const RowText*>* f,
               std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!f[i].second->given) fault(line, std::string(what) + " without \"" + f[i].first + "\"");
    }
  }

  void category(int at, std::vector<CategoryRow>* cats) {
    if (r_.peek() != JsonReader::Kind::object) {
      if (!r_.failed()) {
        fault(at, std::string("a category must be an object {...}, not ") + kind_name(r_.peek()));
        r_.skip();
      }
      return;
    }
    CategoryRow c;
    c.line = at;
    bool allowad_given = false;
    r_.enter_object();
    std::string name;
    int line = 0;
    while (r_.next_member(&name, &line)) {
      if (name == "name") {
        text(name, line, &c.name);
      } else if (name == "key2see") {
        text(name, line, &c.key2see);
      } else if (name == "key2use") {
        text(name, line, &c.key2use);
      } else if (name == "key2mod") {
        text(name, line, &c.key2mod);
      } else if (name == "moderator") {
        text(name, line, &c.moderator);
      } else if (name == "allowad") {
        if (allowad_given) {
          fault(line, "\"allowad\" is given twice");
          r_.skip();
          continue;
        }
        allowad_given = true;
        if (!r_.boolean(&c.allowad) && !r_.failed()) mistyped(line, name, "true or false");
      } else {
        fault(line, "unknown field \"" + name + "\" in a category (it holds \"name\", "
                    "\"key2see\", \"key2use\", \"key2mod\", \"moderator\" and \"allowad\")");
        r_.skip();
      }
    }
    if (r_.failed()) return;
    const std::pair<const char*, const RowText*> fields[] = {
        {"name", &c.name},       {"key2see", &c.key2see},     {"key2use", &c.key2use},
        {"key2mod", &c.key2mod}, {"moderator", &c.moderator}};
    missing(at, "a category", fields, std::size(fields));
    if (!allowad_given) fault(at, "a category without \"allowad\"");
    cats->push_back(std::move(c));
  }

  void lines(int line, EntryRow* e) {
    if (e->has_lines) {
      fault(line, "\"lines\" is given twice");
      r_.skip();
      return;
    }
    e->has_lines = true;
    if (r_.peek() != JsonReader::Kind::array) {
      if (!r_.failed()) mistyped(line, "lines", "a list of four texts");
      return;
    }
    r_.enter_array();
    std::size_t n = 0;
    while (r_.next_element()) {
      int at = r_.line();
      if (r_.peek() != JsonReader::Kind::string) {
        if (!r_.failed()) mistyped(at, "lines", "a list of texts");
        ++n;
        continue;
      }
      std::string s;
      r_.string(&s);
      if (n < e->lines.size()) e->lines[n] = {std::move(s), at, true};
      ++n;
    }
    if (!r_.failed() && n != e->lines.size()) {
      fault(line, "\"lines\" holds " + std::to_string(n) +
                      (n == 1 ? " text" : " texts") + "; it holds 4 (empty ones as \"\")");
    }
  }

  void entry(int at, std::vector<EntryRow>* ents) {
    if (r_.peek() != JsonReader::Kind::object) {
      if (!r_.failed()) {
        fault(at, std::string("an entry must be an object {...}, not ") + kind_name(r_.peek()));
        r_.skip();
      }
      return;
    }
    EntryRow e;
    e.line = at;
    r_.enter_object();
    std::string name;
    int line = 0;
    while (r_.next_member(&name, &line)) {
      if (name == "category") {
        text(name, line, &e.category);
      } else if (name == "title") {
        text(name, line, &e.title);
      } else if (name == "phone") {
        text(name, line, &e.phone);
      } else if (name == "note") {
        text(name, line, &e.note);
      } else if (name == "lines") {
        lines(line, &e);
      } else {
        fault(line, "unknown field \"" + name + "\" in an entry (it holds \"category\", "
                    "\"title\", \"phone\", \"note\" and \"lines\")");
        r_.skip();
      }
    }
    if (r_.failed()) return;
    const std::pair<const char*, const RowText*> fields[] = {
        {"category", &e.category}, {"title", &e.title}, {"phone", &e.phone}, {"note", &e.note}};
    missing(at, "an entry", fields, std::size(fields));
    ents->push_back(std::move(e));
  }

  JsonReader r_;
  std::vector<ImportFault>* faults_;
};

}  // namespace

bool read_json_directory(std::string_view text, std::vector<CategoryRow>* categories,
                         std::vector<EntryRow>* entries, std::vector<ImportFault>* faults) {
  return RowReader(text, faults).document(categories, entries);
}

namespace {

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
  for (std::size_t i = 0; i < s.size();) {
    const host::text::Utf8Unit u = host::text::utf8_unit(s, i);
    if (u.kind != host::text::Utf8Kind::character) {
      for (std::size_t k = 0; k < u.length; ++k) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i + k]));
        out += buf;
      }
    } else if (u.length == 1) {
      escaped(s[i], &out);
    } else {
      out.append(s.substr(i, u.length));
    }
    i += u.length;
  }
  out.push_back('"');
  return out;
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
