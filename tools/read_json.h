// A small JSON pull reader that keeps line numbers, so a caller reading the shape it expects
// can name the line of every fault it finds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorzl::tools {

class JsonReader {
 public:
  enum class Kind { object, array, string, number, boolean, null, end, bad };

  // Reads text, which must outlive the reader. Lines count from 1.
  explicit JsonReader(std::string_view text);

  // The kind of the next value (white space skipped); end when only white space is left, bad
  // once a syntax fault was found.
  Kind peek();
  // The line of the next token (after white space), or of the syntax fault once failed().
  int line();

  // Containers. enter_* consume the opening bracket and fail on any other token.
  bool enter_object();
  // The next member of the innermost object: its name and the line of the name. false at
  // the closing brace (consumed) or on a syntax fault; then the object is left.
  bool next_member(std::string* name, int* name_line);
  bool enter_array();
  // true when another element follows in the innermost array; false at the closing bracket
  // (consumed) or on a syntax fault.
  bool next_element();

  // Scalars; each fails (false, nothing consumed) when the next value is of another kind, and
  // on a syntax fault. string() gives the decoded bytes; they are not checked for UTF-8.
  bool string(std::string* out);
  bool integer(int64_t* out);  // an integer without fraction or exponent, within 64 bits
  bool boolean(bool* out);
  // Consumes one value of any kind, containers whole.
  bool skip();

  bool failed() const { return !fault_.empty(); }
  // The first syntax fault, e.g. "expected ',' or '}'"; empty when none.
  const std::string& fault() const { return fault_; }
  int fault_line() const { return fault_line_; }

 private:
  void ws();
  bool fail(std::string why);
  bool expect_value_start();
  bool lex_string(std::string* out);
  bool lex_number(std::string_view* out);
  bool lex_literal(std::string_view word);

  std::string_view text_;
  std::size_t at_ = 0;
  int line_ = 1;
  std::vector<bool> first_;  // per open container: no element read yet
  std::string fault_;
  int fault_line_ = 0;
};

}  // namespace qorzl::tools
