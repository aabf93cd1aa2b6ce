// The control socket's wire format: one request line of TAB-separated fields (the command,
// then its arguments), answered by "ok" or "refused" on a line of its own and the answer's
// text; the host closes the connection after the answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace qorzl::server {

inline constexpr std::string_view kControlSocket = "control.sock";  // in the data directory
inline constexpr std::size_t kMaxRequest = 8192;  // bytes of a request line, its end included

struct Request {
  std::string command;
  std::vector<std::string> args;
};

struct Answer {
  bool ok = true;
  std::string text;  // lines, each ended by "\n"; for a refusal one line naming the reason
  static Answer Ok(std::string text = {}) { return {true, std::move(text)}; }
  static Answer Refused(std::string why) { return {false, std::move(why) + "\n"}; }
};

// The line for a request, "\n" included. Invalid, naming the field, when a field holds a TAB,
// a line end or a NUL (they cannot be carried), or the line would pass kMaxRequest.
Status encode_request(const Request& request, std::string* line);
// The request of one line, its "\n" already removed. Invalid for an empty command, a control
// character other than TAB, or more than kMaxRequest bytes; *out is untouched then.
Status decode_request(std::string_view line, Request* out);

std::string encode_answer(const Answer& answer);
// The answer of everything the host sent before it closed. Corrupt when the first line is
// neither "ok" nor "refused".
Status decode_answer(std::string_view bytes, Answer* out);

}  // namespace qorzl::server
