// Plain scans of a JSON text's bytes (see json_scan.h).
#include "tools/json_scan.h"

#include <cstdio>
#include <vector>

#include "host/text.h"

namespace qorzl::tools {
namespace {

// JSON's four white space characters and no more; isspace would also accept a form feed or
// vertical tab.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at text[i]; -1 when they are not there.
long hex4(std::string_view text, std::size_t i) {
  // Each digit shifts the value by four bits: "00E9" gives 14 * 16 + 9 = 233. The largest value is
  // 0xFFFF, so -1 cannot be mistaken for one.
  if (i + 4 > text.size()) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int d = hex_digit(text[k]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

// The offset just past the text in quotes that begins at text[quote], or the text's size.
std::size_t string_end(std::string_view text, std::size_t quote) {
  // A backslash takes the byte after it along, so an escaped quote does not end the text: in
  // "a\"b" the scan visits offsets 1, 2, 4 and 5 and returns 6. A backslash as the last byte
  // carries i past the size, hence the < below.
  std::size_t i = quote + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i < text.size() ? i + 1 : text.size();
}

// The last byte before at that is not white space; npos when there is none.
std::size_t before(std::string_view text, std::size_t at) {
  // The decrement comes first, so the byte at the given offset is never examined itself.
  while (at > 0) {
    if (!space(text[--at])) return at;
  }
  return std::string_view::npos;
}

// Whether the text in quotes that ends at text[close] is a member name: what stands before
// its opening quote is '{' or ','. A quote is escaped when an odd run of backslashes is
// before it.
bool ends_a_name(std::string_view text, std::size_t close) {
  // Walks back to the opening quote. For {"a" with close at 3, it stops at 1 and finds '{' before
  // it. A member's value has ':' there instead. In a list a ',' also precedes texts, so the answer
  // means something only inside an object.
  std::size_t i = close;
  while (i > 0) {
    if (text[--i] != '"') continue;
    std::size_t slashes = 0;
    while (slashes < i && text[i - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) break;
  }
  std::size_t b = before(text, i);
  return b != std::string_view::npos && (text[b] == '{' || text[b] == ',');
}

std::string found(std::string_view text, std::size_t at) {
  return at < text.size() ? shown_byte(text[at]) : "the end of the text";
}

}  // namespace

std::string shown_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  // A space is below 0x21 and so shown as byte 0x20, which is easier to see than a blank between
  // quotes.
  if (u >= 0x21 && u < 0x7F) return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "byte 0x%02X", u);
  return buf;
}

std::optional<JsonFault> utf8_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const host::text::Utf8Unit u = host::text::utf8_unit(text, i);
    if (u.kind != host::text::Utf8Kind::character) {
      std::string bytes;
      for (std::size_t k = 0; k < u.length; ++k) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%s0x%02X", k ? " " : "", static_cast<unsigned char>(text[i + k]));
        bytes += buf;
      }
      return JsonFault{i, (u.length == 1 ? "byte " : "bytes ") + bytes +
                              (u.kind == host::text::Utf8Kind::cut_short
                                   ? " begin a character the file ends inside"
                                   : (u.length == 1 ? " is" : " are") + std::string(" not UTF-8")) +
                              " (the file must be UTF-8)"};
    }
    // Moves by whole characters, so i is at the start of a unit on each round.
    i += u.length;
  }
  return std::nullopt;
}

std::optional<JsonFault> string_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    const std::size_t quote = i;
    // Bytes outside quotes are passed over unjudged. Inside, line ends are tested before the other
    // control characters to get their own message, and the unsigned value keeps UTF-8 bytes from
    // 0x80 up out of the control range.
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\n' || c == '\r') return JsonFault{i, "a text in quotes runs past the end of its line"};
      if (c < 0x20) {
        return JsonFault{i, "a control character inside a text in quotes (write it as \\u00XX)"};
      }
      if (c == '\\') ++i;
    }
    // Reported at the opening quote, as the end of the text would not show which one was left
    // open.
    if (i >= text.size()) return JsonFault{quote, "a text in quotes is not closed"};
  }
  return std::nullopt;
}

std::optional<JsonFault> escape_fault(std::string_view text, std::size_t quote) {
  const std::size_t end = string_end(text, quote);
  // The bound keeps text[i + 1] within the text in quotes, even when it is not closed.
  for (std::size_t i = quote + 1; i + 1 < end; ++i) {
    if (text[i] != '\\') continue;
    const char e = text[i + 1];
    if (e != 'u') {
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return JsonFault{i, "an unknown escape: a backslash before " + shown_byte(e) +
                                " in a text in quotes"};
      }
      // Together with the loop's own step this passes both bytes, so the second backslash of a
      // pair is not taken for a new escape.
      ++i;
      continue;
    }
    const long cp = hex4(text, i + 2);
    if (cp < 0) return JsonFault{i, "\\u must be followed by four hex digits"};
    // A low half that belongs to a pair is skipped along with its high half below, so one met here
    // stands alone.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return JsonFault{i, "a lone low surrogate \\u escape is not a character"};
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const bool paired = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                          hex4(text, i + 8) >= 0xDC00 && hex4(text, i + 8) <= 0xDFFF;
      if (!paired) {
        return JsonFault{i, "a high surrogate \\u escape without its low half is not a character"};
      }
      i += 6;
    }
    i += 5;
  }
  return std::nullopt;
}

std::optional<JsonFault> nesting_fault(std::string_view text, std::size_t start) {
  // Kept on the heap rather than by recursion, so deep nesting cannot exhaust the call stack. Only
  // brackets are matched; commas and colons are not looked at.
  std::vector<char> open;  // the closing bracket each open one wants
  std::size_t i = start;
  // text[start] must be '{' or '['. The stack is empty until that byte is read, so the test comes
  // at the end; from then on the loop stops when the stack empties, which keeps open.back() valid.
  do {
    const char c = text[i];
    if (c == '"') {
      // Jumps over the whole text, so brackets inside quotes do not count.
      i = string_end(text, i);
      continue;
    }
    if (c == '{' || c == '[') {
      open.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      // In {[} the '}' at offset 2 meets a wanted ']', giving "expected ']', found '}'".
      if (open.back() != c) {
        return JsonFault{i, "expected " + shown_byte(open.back()) + ", found " + shown_byte(c)};
      }
      open.pop_back();
    }
    ++i;
  } while (i < text.size() && !open.empty());
  if (!open.empty()) {
    return JsonFault{text.size(), open.back() == '}' ? "the text ends inside an object (a '}' is missing)"
                                                     : "the text ends inside a list (a ']' is missing)"};
  }
  while (i < text.size() && space(text[i])) ++i;
  if (i < text.size()) return JsonFault{i, "text after the end of the value"};
  return std::nullopt;
}

std::string separator_fault(std::string_view text, std::size_t at, bool in_object) {
  if (at >= text.size()) {
    return in_object ? "the text ends inside an object (a '}' is missing)"
                     : "the text ends inside a list (a ']' is missing)";
  }
  const std::size_t b = before(text, at);
  // The byte before the fault tells what was due next. '\0' stands for nothing before it and
  // matches none of the cases.
  const char prev = b == std::string_view::npos ? '\0' : text[b];
  if (!in_object) {
    if (prev == ',' && text[at] == ']') return "a ',' before ']' leaves an empty element";
    return "expected ',' or ']', found " + found(text, at);
  }
  // Tested before the next line, which would take any ',' as a call for a member name.
  if (prev == ',' && text[at] == '}') return "a ',' before '}' leaves an empty member";
  if (prev == '{' || prev == ',') return "expected a member name in quotes, found " + found(text, at);
  // A closing quote may end a name or a value: {"a" 1} lacks a ':', while {"a":"b" "c" lacks a ','
  // or '}'.
  if (prev == '"' && ends_a_name(text, b)) {
    return "expected ':' after the member name, found " + found(text, at);
  }
  return "expected ',' or '}', found " + found(text, at);
}

bool json_number(std::string_view t) {
  std::size_t i = 0;
  // Moves the shared i over a run of digits; false when there is none, which refuses "-", "1." and
  // "1e".
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading 0 stands alone, so "01" stops at offset 1 and fails the final length test.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

std::string value_fault(std::string_view text, std::size_t at) {
  if (at >= text.size()) return "the text ends where a value should be";
  const std::size_t b = before(text, at);
  // For [1,] with at on the ']', the byte before is ',' and the message speaks of an empty element
  // instead of an unexpected bracket.
  if (b != std::string_view::npos && text[b] == ',' && (text[at] == ']' || text[at] == '}')) {
    return std::string("a ',' before ") + shown_byte(text[at]) + " leaves an empty " +
           (text[at] == ']' ? "element" : "member");
  }
  return "unexpected " + found(text, at) + " where a value should be";
}

}  // namespace qorzl::tools
