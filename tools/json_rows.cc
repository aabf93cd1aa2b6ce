// Reading the directory's JSON form into rows (see dir_json.h) with simdjson's On-Demand
// parser: the parser checks the grammar and the UTF-8; this file knows the shape and says
// where each fault is.
#include <simdjson.h>

#include <utility>

#include "tools/dir_json.h"
#include "tools/json_scan.h"
#include "tools/places.h"

namespace qorzl::tools {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

enum class Kind { object, array, string, number, boolean, null, bad };

// What a value is, by its first byte; the parser reads it as that or finds it malformed.
Kind kind_at(char c) {
  switch (c) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't': case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default: return (c == '-' || (c >= '0' && c <= '9')) ? Kind::number : Kind::bad;
  }
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::object: return "an object";
    case Kind::array: return "a list";
    case Kind::string: return "a text";
    case Kind::number: return "a number";
    case Kind::boolean: return "true or false";
    case Kind::null: return "null";
    case Kind::bad: break;
  }
  return "nothing readable";
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Reads the rows of one text, collecting faults; a syntax fault ends the reading. Every
// reading call returns false once reading has stopped. A value of a kind the form does not
// have there is named and passed over whole without reading inside it, so no nesting,
// however deep, is ever descended into.
class RowReader {
 public:
  RowReader(std::string_view text, std::vector<ImportFault>* faults)
      : text_(text), places_(text), faults_(faults) {}

  // False when reading stopped at a malformed place.
  bool document(std::vector<CategoryRow>* cats, std::vector<EntryRow>* ents) {
    padded_ = simdjson::padded_string(text_.data(), text_.size());
    if (padded_.data() == nullptr && !text_.empty()) return whole(simdjson::MEMALLOC);
    if (error_code e = parser_.iterate(padded_).get(doc_)) return whole(e);
    std::size_t start = 0;
    while (start < text_.size() && (text_[start] == ' ' || text_[start] == '\t' ||
                                    text_[start] == '\n' || text_[start] == '\r')) {
      ++start;
    }
    if (start >= text_.size() || text_[start] != '{') return malformed(start, "the file does not begin with '{'");
    od::object root;
    if (error_code e = doc_.get_object().get(root)) {
      std::optional<JsonFault> f = nesting_fault(text_, start);
      if (!f) return malformed(stop(), simdjson::error_message(e));
      if (f->message == "text after the end of the value") {
        f->message = "text after the end of the directory's '}'";
      }
      return malformed(f->offset, f->message);
    }
    bool seen[3] = {false, false, false};
    bool whole_text = members(root, [&](std::string_view name, std::size_t at, od::value& v) {
      const int which = name == "version" ? 0 : name == "categories" ? 1 : name == "entries" ? 2 : -1;
      if (which < 0) {
        fault(at, "unknown field " + excerpt(name) +
                      " (the file holds \"version\", \"categories\" and \"entries\")");
        return true;
      }
      if (seen[which]) {
        fault(at, "\"" + std::string(name) + "\" is given twice");
        return true;
      }
      seen[which] = true;
      if (which == 0) return version(v);
      if (which == 1) return list(v, "categories", [&](od::value& c) { return category(c, cats); });
      return list(v, "entries", [&](od::value& e) { return entry(e, ents); });
    });
    if (!whole_text) return false;
    const char* after = nullptr;
    if (!doc_.current_location().get(after)) {
      return malformed(offset(after), "text after the end of the directory's '}'");
    }
    return true;
  }

 private:
  std::size_t offset(const char* p) const { return static_cast<std::size_t>(p - padded_.data()); }
  std::size_t offset(od::value& v) { return offset(v.raw_json_token().data()); }
  Kind kind(od::value& v) {
    const std::string_view raw = v.raw_json_token();
    return raw.empty() ? Kind::bad : kind_at(raw.front());
  }
  // Where the parser stopped after a fault; the end of the text when it ran off it.
  std::size_t stop() {
    const char* p = nullptr;
    return doc_.current_location().get(p) ? text_.size() : offset(p);
  }

  void fault(std::size_t at, std::string m) {
    const Place p = places_.at(at);
    faults_->push_back({p.line, p.column, std::move(m)});
  }
  bool malformed(std::size_t at, const std::string& m) {
    fault(at, "malformed: " + m);
    return false;
  }

  // A fault the parser finds before any value is read: one of the whole text.
  bool whole(error_code e) {
    std::optional<JsonFault> f;
    switch (e) {
      case simdjson::EMPTY:
        fault(text_.size(), "the file holds no directory (it is empty)");
        return true;
      case simdjson::UTF8_ERROR: f = utf8_fault(text_); break;
      case simdjson::UNESCAPED_CHARS:
      case simdjson::UNCLOSED_STRING: f = string_fault(text_); break;
      case simdjson::CAPACITY:
        faults_->push_back({0, 0, "the file is too large to read (4 GiB at the most)"});
        return false;
      case simdjson::MEMALLOC:
        faults_->push_back({0, 0, "there is not enough memory to read the file"});
        return false;
      default: break;
    }
    if (!f) {
      faults_->push_back({0, 0, std::string("malformed: ") + simdjson::error_message(e)});
      return false;
    }
    return malformed(f->offset, f->message);
  }

  // A fault the parser met inside an object or list: at the byte where it stopped.
  bool broken(bool in_object) {
    const std::size_t at = stop();
    return malformed(at, separator_fault(text_, at, in_object));
  }

  // Calls each(name, offset of the name, value) for the object's members in order; each
  // returns false once reading stopped. A value each leaves unread is passed over.
  template <class Each>
  bool members(od::object& obj, Each each) {
    for (auto member : obj) {
      od::field f;
      if (std::move(member).get(f)) return broken(true);
      const std::size_t at = offset(f.key().raw()) - 1;  // the opening quote
      std::string_view name;
      if (f.unescaped_key().get(name)) return bad_escape(at);
      if (!each(name, at, f.value())) return false;
    }
    return true;
  }

  template <class Each>
  bool elements(od::array& arr, Each each) {
    for (auto element : arr) {
      od::value v;
      if (std::move(element).get(v)) return broken(false);
      if (!each(v)) return false;
    }
    return true;
  }

  bool bad_escape(std::size_t quote) {
    std::optional<JsonFault> f = escape_fault(text_, quote);
    return f ? malformed(f->offset, f->message) : malformed(quote, "a text in quotes the parser cannot read");
  }

  // Reads a text value into out.
  bool text(od::value& v, std::size_t at, std::string* out) {
    std::string_view s;
    if (v.get_string().get(s)) return bad_escape(at);
    out->assign(s);
    return true;
  }

  // A value of the wrong kind: named (a byte no value begins with is malformed).
  bool mistyped(std::size_t at, Kind k, std::string_view name, const char* want) {
    if (k == Kind::bad) return malformed(at, value_fault(text_, at));
    fault(at, "\"" + std::string(name) + "\" must be " + want + ", not " + kind_name(k));
    return true;
  }

  bool version(od::value& v) {
    const std::size_t at = offset(v);
    const Kind k = kind(v);
    if (k != Kind::number) return mistyped(at, k, "version", "the number 1");
    int64_t n = 0;
    const error_code e = v.get_int64().get(n);
    const std::string_view token = trimmed(v.raw_json_token());
    if (e && !json_number(token)) return malformed(at, "a malformed number");
    if (e || n != kJsonVersion) {  // a fraction, an exponent, or past 64 bits: not 1 either
      const std::string shown = e ? excerpt(token) : std::to_string(n);
      fault(at, "version " + shown + ": this program reads version " + std::to_string(kJsonVersion));
    }
    return true;
  }

  template <class Each>
  bool list(od::value& v, std::string_view name, Each each) {
    const std::size_t at = offset(v);
    const Kind k = kind(v);
    if (k != Kind::array) return mistyped(at, k, name, "a list [...]");
    od::array arr;
    if (v.get_array().get(arr)) return broken(false);
    return elements(arr, each);
  }

  // The value as an object, or a fault that it is none ("a category must be ...").
  bool row_object(od::value& v, const char* what, od::object* obj, bool* is) {
    const std::size_t at = offset(v);
    const Kind k = kind(v);
    *is = k == Kind::object;
    if (k == Kind::bad) return malformed(at, value_fault(text_, at));
    if (!*is) {
      fault(at, std::string(what) + " must be an object {...}, not " + kind_name(k));
      return true;
    }
    if (v.get_object().get(*obj)) return broken(true);
    return true;
  }

  // Reads a text member into t; a repeated or mistyped member is a fault.
  bool text_member(std::string_view name, std::size_t name_at, od::value& v, RowText* t) {
    if (t->given) {
      fault(name_at, "\"" + std::string(name) + "\" is given twice");
      return true;
    }
    const std::size_t at = offset(v);
    const Kind k = kind(v);
    t->given = true;
    t->at = places_.at(at);
    if (k != Kind::string) {
      t->bad = true;  // named, so no "missing" fault besides this one
      return mistyped(at, k, name, "a text in quotes");
    }
    return text(v, at, &t->text);
  }

  void missing(std::size_t at, const char* what, const std::pair<const char*, const RowText*>* f,
               std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!f[i].second->given) fault(at, std::string(what) + " without \"" + f[i].first + "\"");
    }
  }

  bool category(od::value& v, std::vector<CategoryRow>* cats) {
    const std::size_t at = offset(v);
    od::object obj;
    bool is = false;
    if (!row_object(v, "a category", &obj, &is)) return false;
    if (!is) return true;
    CategoryRow c;
    c.at = places_.at(at);
    bool allowad_given = false;
    bool read = members(obj, [&](std::string_view name, std::size_t name_at, od::value& m) {
      if (name == "name") return text_member(name, name_at, m, &c.name);
      if (name == "key2see") return text_member(name, name_at, m, &c.key2see);
      if (name == "key2use") return text_member(name, name_at, m, &c.key2use);
      if (name == "key2mod") return text_member(name, name_at, m, &c.key2mod);
      if (name == "moderator") return text_member(name, name_at, m, &c.moderator);
      if (name == "allowad") {
        if (allowad_given) {
          fault(name_at, "\"allowad\" is given twice");
          return true;
        }
        allowad_given = true;
        const std::size_t vat = offset(m);
        const Kind k = kind(m);
        if (k != Kind::boolean) return mistyped(vat, k, name, "true or false");
        if (m.get_bool().get(c.allowad)) return malformed(vat, "an unknown word where a value should be");
        return true;
      }
      fault(name_at, "unknown field " + excerpt(name) +
                         " in a category (it holds \"name\", \"key2see\", \"key2use\", "
                         "\"key2mod\", \"moderator\" and \"allowad\")");
      return true;
    });
    if (!read) return false;
    const std::pair<const char*, const RowText*> fields[] = {
        {"name", &c.name},       {"key2see", &c.key2see},     {"key2use", &c.key2use},
        {"key2mod", &c.key2mod}, {"moderator", &c.moderator}};
    missing(at, "a category", fields, std::size(fields));
    if (!allowad_given) fault(at, "a category without \"allowad\"");
    cats->push_back(std::move(c));
    return true;
  }

  bool lines(std::size_t name_at, od::value& v, EntryRow* e) {
    if (e->has_lines) {
      fault(name_at, "\"lines\" is given twice");
      return true;
    }
    e->has_lines = true;
    const std::size_t at = offset(v);
    const Kind k = kind(v);
    if (k != Kind::array) return mistyped(at, k, "lines", "a list of four texts");
    od::array arr;
    if (v.get_array().get(arr)) return broken(false);
    std::size_t n = 0;
    bool read = elements(arr, [&](od::value& l) {
      const std::size_t lat = offset(l);
      const Kind lk = kind(l);
      if (lk != Kind::string) {
        ++n;
        return mistyped(lat, lk, "lines", "a list of texts");
      }
      std::string s;
      if (!text(l, lat, &s)) return false;
      if (n < e->lines.size()) e->lines[n] = {std::move(s), places_.at(lat), true};
      ++n;
      return true;
    });
    if (!read) return false;
    if (n != e->lines.size()) {
      fault(name_at, "\"lines\" holds " + std::to_string(n) + (n == 1 ? " text" : " texts") +
                         "; it holds 4 (empty ones as \"\")");
    }
    return true;
  }

  bool entry(od::value& v, std::vector<EntryRow>* ents) {
    const std::size_t at = offset(v);
    od::object obj;
    bool is = false;
    if (!row_object(v, "an entry", &obj, &is)) return false;
    if (!is) return true;
    EntryRow e;
    e.at = places_.at(at);
    bool read = members(obj, [&](std::string_view name, std::size_t name_at, od::value& m) {
      if (name == "category") return text_member(name, name_at, m, &e.category);
      if (name == "title") return text_member(name, name_at, m, &e.title);
      if (name == "phone") return text_member(name, name_at, m, &e.phone);
      if (name == "note") return text_member(name, name_at, m, &e.note);
      if (name == "lines") return lines(name_at, m, &e);
      fault(name_at, "unknown field " + excerpt(name) +
                         " in an entry (it holds \"category\", \"title\", \"phone\", \"note\" "
                         "and \"lines\")");
      return true;
    });
    if (!read) return false;
    const std::pair<const char*, const RowText*> fields[] = {
        {"category", &e.category}, {"title", &e.title}, {"phone", &e.phone}, {"note", &e.note}};
    missing(at, "an entry", fields, std::size(fields));
    ents->push_back(std::move(e));
    return true;
  }

  std::string_view text_;
  Places places_;
  std::vector<ImportFault>* faults_;
  simdjson::padded_string padded_;
  od::parser parser_;
  od::document doc_;
};

}  // namespace

bool read_json_directory(std::string_view text, std::vector<CategoryRow>* categories,
                         std::vector<EntryRow>* entries, std::vector<ImportFault>* faults) {
  return RowReader(text, faults).document(categories, entries);
}

}  // namespace qorzl::tools
