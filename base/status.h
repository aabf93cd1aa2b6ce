// A small status type for the host's fallible calls: a code and a message naming the thing.
#pragma once

#include <string>
#include <utility>

namespace qorzl {

// Carries a call's outcome by value: a named factory pairs a failure code with its message, and
// callers test ok() before they branch on code() or print ToString().
class Status {
 public:
  enum class Code { ok, not_found, invalid, corrupt, io_error, busy, exists };

  Status() = default;
  static Status Ok() { return {}; }
  static Status NotFound(std::string m) { return {Code::not_found, std::move(m)}; }
  static Status Invalid(std::string m) { return {Code::invalid, std::move(m)}; }
  static Status Corrupt(std::string m) { return {Code::corrupt, std::move(m)}; }
  static Status IoError(std::string m) { return {Code::io_error, std::move(m)}; }
  static Status Busy(std::string m) { return {Code::busy, std::move(m)}; }
  static Status Exists(std::string m) { return {Code::exists, std::move(m)}; }

  bool ok() const { return code_ == Code::ok; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // Leaves the code out, so a failure made with an empty message prints as an empty string.
  std::string ToString() const { return ok() ? std::string("OK") : message_; }

 private:
  // Private, so outside code cannot pair Code::ok with a message; success comes from the default
  // constructor.
  Status(Code c, std::string m) : code_(c), message_(std::move(m)) {}
  Code code_ = Code::ok;
  std::string message_;
};

}  // namespace qorzl
