// Where a JSON text breaks the grammar, found by plain scans of its bytes: the places of the
// faults the JSON parser reports for the text as a whole, and the wording of a fault it
// reports at a place. Every scan is a loop over the bytes, never a recursion.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qorzl::tools {

struct JsonFault {
  std::size_t offset = 0;  // of the byte at fault; the text's size when it ends too soon
  std::string message;     // "a text in quotes is not closed"
};

// A byte as a fault names it: "'x'" when printable ASCII, else "byte 0x01".
std::string shown_byte(char c);

// The first bytes that are not UTF-8; none when the text is UTF-8.
std::optional<JsonFault> utf8_fault(std::string_view text);

// The first fault of the texts in quotes, walking the text from its start: a control
// character inside one, or one that the text ends inside. None when there is none.
std::optional<JsonFault> string_fault(std::string_view text);

// The first fault of the escapes in the text in quotes that begins at text[quote]: an unknown
// escape, \u without four hex digits, or half of a surrogate pair. None when they are sound.
std::optional<JsonFault> escape_fault(std::string_view text, std::size_t quote);

// How the brackets of the object or list that begins at text[start] ('{' or '[') fail to
// nest: a bracket that closes another kind, the text ending inside one, or text after it
// ends. Texts in quotes are passed over. None when they nest and only white space follows.
std::optional<JsonFault> nesting_fault(std::string_view text, std::size_t start);

// Why text[at] cannot go on the object (in_object) or list that is open there: a missing
// ',' or ':', a member name not in quotes, a ',' before the closing bracket; at the text's
// size, that the text ends inside it.
std::string separator_fault(std::string_view text, std::size_t at, bool in_object);

// Whether token is a number as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view token);

// Why no value can begin at text[at]: a ',' before a closing bracket, or the byte found.
std::string value_fault(std::string_view text, std::size_t at);

}  // namespace qorzl::tools
