// The JSON pull reader (see read_json.h).
#include "tools/read_json.h"

#include <cstdio>

namespace qorzl::tools {
namespace {

// Appends one code point as one to four bytes: U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
// lex_string lets no lone surrogate through, and the highest pair gives 0x10FFFF, so four bytes
// are enough.
void put_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only visible ASCII is quoted. A space, a control character or part of a UTF-8 sequence is named
// by number, as in "byte 0x20", so the message stays readable. The cast keeps bytes from 0x80 up
// from turning negative.
std::string shown(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "byte 0x%02X", u);
  return buf;
}

}  // namespace

JsonReader::JsonReader(std::string_view text) : text_(text) {}

// The one place where lines are counted. That is enough, because a text in quotes may not contain
// a raw newline and no other token can.
void JsonReader::ws() {
  while (at_ < text_.size()) {
    char c = text_[at_];
    if (c == '\n') {
      ++line_;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return;
    }
    ++at_;
  }
}

// Only the first fault and its line are kept, since later ones tend to follow from it. The false
// it returns lets a caller write "return fail(...)".
bool JsonReader::fail(std::string why) {
  if (fault_.empty()) {
    fault_ = std::move(why);
    fault_line_ = line_;
  }
  return false;
}

// Judges by the first character alone and consumes only the space before it, so 't' promises a
// boolean that may still prove misspelt. Kind::bad records no fault; skip() does that.
JsonReader::Kind JsonReader::peek() {
  if (failed()) return Kind::bad;
  ws();
  if (at_ >= text_.size()) return Kind::end;
  char c = text_[at_];
  switch (c) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't': case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default: return (c == '-' || is_digit(c)) ? Kind::number : Kind::bad;
  }
}

int JsonReader::line() {
  if (failed()) return fault_line_;
  // Moves to the next token first, so the line is that of the value to come and not of the one
  // just read.
  ws();
  return line_;
}

// After true there is a character at at_ that is not space, so the callers may look at it without
// a test of their own.
bool JsonReader::expect_value_start() {
  if (failed()) return false;
  ws();
  if (at_ >= text_.size()) return fail("the text ends where a value should be");
  return true;
}

bool JsonReader::enter_object() {
  if (!expect_value_start()) return false;
  if (text_[at_] != '{') return fail("expected '{', found " + shown(text_[at_]));
  ++at_;
  // first_ has one entry for each object or list still open, true until its first member or
  // element is met. It tells whether a comma is due.
  first_.push_back(true);
  return true;
}

bool JsonReader::enter_array() {
  if (!expect_value_start()) return false;
  if (text_[at_] != '[') return fail("expected '[', found " + shown(text_[at_]));
  ++at_;
  first_.push_back(true);
  return true;
}

// False means either that the object is closed or that there is a fault, and the caller asks
// failed() which. After true the caller must read or skip the value before it calls again.
bool JsonReader::next_member(std::string* name, int* name_line) {
  if (failed() || first_.empty()) return false;
  ws();
  if (at_ >= text_.size()) return fail("the text ends inside an object (a '}' is missing)");
  // Tested before the comma, so that "{}" and the end after the last member both close here. After
  // a comma a '}' is no longer accepted and fails as a missing member name.
  if (text_[at_] == '}') {
    ++at_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (text_[at_] != ',') return fail("expected ',' or '}', found " + shown(text_[at_]));
    ++at_;
    ws();
    if (at_ >= text_.size()) return fail("the text ends inside an object (a '}' is missing)");
  }
  first_.back() = false;
  if (text_[at_] != '"') return fail("expected a member name in quotes, found " + shown(text_[at_]));
  *name_line = line_;
  if (!lex_string(name)) return false;
  ws();
  if (at_ >= text_.size() || text_[at_] != ':') {
    return fail("expected ':' after the member name \"" + *name + "\"");
  }
  ++at_;
  return true;
}

bool JsonReader::next_element() {
  if (failed() || first_.empty()) return false;
  ws();
  if (at_ >= text_.size()) return fail("the text ends inside a list (a ']' is missing)");
  if (text_[at_] == ']') {
    ++at_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (text_[at_] != ',') return fail("expected ',' or ']', found " + shown(text_[at_]));
    ++at_;
    ws();
    if (at_ >= text_.size()) return fail("the text ends inside a list (a ']' is missing)");
    // Without this, the ']' in "[1,]" would be handed to the caller as the start of a value.
    if (text_[at_] == ']') return fail("a ',' before ']' leaves an empty element");
  }
  first_.back() = false;
  return true;
}

// at_ must stand on the opening quote. After a failure out holds whatever was read up to the
// fault.
bool JsonReader::lex_string(std::string* out) {
  out->clear();
  ++at_;  // the opening quote
  while (true) {
    if (at_ >= text_.size()) return fail("a text in quotes is not closed");
    char c = text_[at_];
    if (c == '"') {
      ++at_;
      return true;
    }
    if (c == '\n' || c == '\r') return fail("a text in quotes runs past the end of its line");
    // The cast matters where char is signed: bytes of UTF-8 text would count as below 0x20. With
    // it they pass and are copied as they are.
    if (static_cast<unsigned char>(c) < 0x20) {
      return fail("a control character inside a text in quotes (write it as \\u00XX)");
    }
    if (c != '\\') {
      out->push_back(c);
      ++at_;
      continue;
    }
    if (at_ + 1 >= text_.size()) return fail("a text in quotes is not closed");
    char e = text_[at_ + 1];
    at_ += 2;
    switch (e) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        // Moves on only after four good digits. The length is tested first, so the loop does not
        // read past the end.
        auto hex4 = [&](uint32_t* v) {
          if (at_ + 4 > text_.size()) return false;
          *v = 0;
          for (int i = 0; i < 4; ++i) {
            int d = hex_digit(text_[at_ + i]);
            if (d < 0) return false;
            *v = (*v << 4) | static_cast<uint32_t>(d);
          }
          at_ += 4;
          return true;
        };
        uint32_t cp = 0;
        if (!hex4(&cp)) return fail("\\u must be followed by four hex digits");
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("a lone low surrogate \\u escape is not a character");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = 0;
          if (at_ + 2 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') {
            return fail("a high surrogate \\u escape without its low half is not a character");
          }
          at_ += 2;
          if (!hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) {
            return fail("a high surrogate \\u escape without its low half is not a character");
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        put_utf8(out, cp);
        break;
      }
      default:
        return fail("an unknown escape: a backslash before " + shown(e) + " in a text in quotes");
    }
  }
}

bool JsonReader::lex_number(std::string_view* out) {
  // i runs ahead and at_ follows only once the whole number is good, so a malformed one leaves the
  // position at its start.
  std::size_t b = at_, i = at_;
  auto digits = [&] {
    std::size_t s = i;
    while (i < text_.size() && is_digit(text_[i])) ++i;
    return i > s;
  };
  if (i < text_.size() && text_[i] == '-') ++i;
  // A leading zero stands alone: in "012" the scan stops after the 0 and the test for what follows
  // refuses the 1.
  if (i < text_.size() && text_[i] == '0') {
    ++i;
  } else if (!digits()) {
    return fail("a malformed number");
  }
  if (i < text_.size() && text_[i] == '.') {
    ++i;
    if (!digits()) return fail("a malformed number");
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digits()) return fail("a malformed number");
  }
  // A number must end where the scan stopped, which refuses "1.2.3" and "12ab" as a whole instead
  // of reading their first part.
  if (i < text_.size() && (is_digit(text_[i]) || text_[i] == '.' || text_[i] == '_' ||
                           (text_[i] >= 'a' && text_[i] <= 'z') || (text_[i] >= 'A' && text_[i] <= 'Z'))) {
    return fail("a malformed number");
  }
  at_ = i;
  *out = text_.substr(b, i - b);
  return true;
}

bool JsonReader::lex_literal(std::string_view word) {
  if (text_.substr(at_, word.size()) != word) return fail("an unknown word where a value should be");
  std::size_t after = at_ + word.size();
  // The word must end here too, so "nullx" and "true1" are refused. At the end of the text there
  // is nothing more to test.
  if (after < text_.size()) {
    char c = text_[after];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_') {
      return fail("an unknown word where a value should be");
    }
  }
  at_ = after;
  return true;
}

bool JsonReader::string(std::string* out) {
  // Another kind of value is no fault: nothing of it is consumed, and the caller may try another
  // reader or skip() it.
  if (peek() != Kind::string) return false;
  return lex_string(out);
}

bool JsonReader::integer(int64_t* out) {
  if (peek() != Kind::number) return false;
  std::size_t save = at_;
  std::string_view n;
  if (!lex_number(&n)) return false;
  bool neg = n[0] == '-';
  std::string_view d = neg ? n.substr(1) : n;
  uint64_t v = 0;
  for (char c : d) {
    // The limit leaves room for one more digit: v * 10 + 9 still fits in 64 bits. A '.', 'e' or
    // 'E' ends here as well, as it is not a digit.
    if (!is_digit(c) || v > (UINT64_MAX - 9) / 10) {
      at_ = save;  // a fraction, an exponent or too large: not an integer; left for skip()
      return false;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The magnitude is held to INT64_MAX for both signs, so the negation below cannot overflow.
  if (v > static_cast<uint64_t>(INT64_MAX)) {
    at_ = save;
    return false;
  }
  *out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

bool JsonReader::boolean(bool* out) {
  if (peek() != Kind::boolean) return false;
  if (text_[at_] == 't') {
    if (!lex_literal("true")) return false;
    *out = true;
  } else {
    if (!lex_literal("false")) return false;
    *out = false;
  }
  return true;
}

// Reads a value of any kind and drops it, through the same readers as a wanted one, so a malformed
// value is a fault here too.
bool JsonReader::skip() {
  switch (peek()) {
    case Kind::object: {
      if (!enter_object()) return false;
      std::string name;
      int l = 0;
      // The loop ends at the closing '}' and at a fault alike, so failed() decides the result.
      while (next_member(&name, &l)) {
        if (!skip()) return false;
      }
      return !failed();
    }
    case Kind::array: {
      if (!enter_array()) return false;
      while (next_element()) {
        if (!skip()) return false;
      }
      return !failed();
    }
    case Kind::string: {
      std::string s;
      return lex_string(&s);
    }
    case Kind::number: {
      std::string_view n;
      return lex_number(&n);
    }
    case Kind::boolean: {
      bool b = false;
      return boolean(&b);
    }
    case Kind::null:
      return lex_literal("null");
    case Kind::end:
      return fail("the text ends where a value should be");
    case Kind::bad:
      // peek() also gives bad after an earlier fault, which is kept. Otherwise at_ is on a real
      // character, since the end of the text has its own kind.
      if (failed()) return false;
      return fail("unexpected " + shown(text_[at_]) + " where a value should be");
  }
  return false;
}

}  // namespace qorzl::tools
