// The control socket's wire format: one request line of TAB-separated fields (the command,
// then its arguments), answered by "ok" or "refused" on a line of its own and the answer's
// text; the host closes the connection after the answer. Before the answer, long work (an
// import, a repair) may send progress lines, "progress<TAB>DONE<TAB>TOTAL".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace qorzl::server {

inline constexpr std::string_view kControlSocket = "control.sock";  // in the data directory
inline constexpr std::size_t kMaxRequest = 8192;  // bytes of a request line, its end included
inline constexpr std::string_view kProgress = "progress";  // the first field of a progress line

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

// How far long work has come: done of total records.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

std::string encode_answer(const Answer& answer);
// The answer of everything the host sent before it closed, progress lines passed over.
// Corrupt as AnswerReader::finish says.
Status decode_answer(std::string_view bytes, Answer* out);

// Which progress lines the host sends: one each time the whole percent done changes, and one
// for the end, so a long piece of work sends about a hundred whatever its size.
class ProgressLines {
 public:
  // The line for done of total ("progress\t5\t10\n"), or "" when it adds nothing to the last.
  std::string line(int64_t done, int64_t total);

 private:
  int64_t percent_ = -1;  // of the last line given
  bool ended_ = false;
};

// The client's side: the host's bytes fed as they arrive, in any pieces. Each progress line is
// told once it has ended, in order; the rest after "ok" or "refused" is the answer's text.
class AnswerReader {
 public:
  explicit AnswerReader(ProgressFn progress = {}) : progress_(std::move(progress)) {}
  void feed(std::string_view bytes);
  // Everything the host sent has been fed: the answer into *out. Corrupt, *out untouched, when
  // no line was "ok" or "refused", or a line before it is not one of these or a progress line
  // of two counts.
  Status finish(Answer* out);

 private:
  void head(std::string_view line);
  ProgressFn progress_;
  std::string line_;  // of the head, not yet ended
  bool answered_ = false;
  bool ok_ = false;
  std::string text_;
  Status fault_;
};

}  // namespace qorzl::server
