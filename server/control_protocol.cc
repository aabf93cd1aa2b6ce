// The control socket's request and answer lines.
#include "server/control_protocol.h"

#include <algorithm>
#include <charconv>

namespace qorzl::server {

namespace {
// A TAB separates fields and a line end closes the request, so either inside an argument would
// shift what the other side reads.
bool carried(char c) { return c != '\t' && c != '\n' && c != '\r' && c != '\0'; }
}  // namespace

Status encode_request(const Request& request, std::string* line) {
  std::string out = request.command;
  for (std::size_t i = 0; i < request.args.size(); ++i) {
    for (char c : request.args[i]) {
      if (!carried(c)) {
        return Status::Invalid("argument " + std::to_string(i + 1) +
                               " holds a tab, a line end or a NUL, which cannot be sent");
      }
    }
    out += '\t';
    out += request.args[i];
  }
  out += '\n';
  if (request.command.empty()) return Status::Invalid("no command");
  // The size counts the closing "\n". *line is assigned only after this check, so a refused
  // request leaves it as it was.
  if (out.size() > kMaxRequest) {
    return Status::Invalid("the request is longer than " + std::to_string(kMaxRequest) +
                           " bytes");
  }
  *line = std::move(out);
  return Status::Ok();
}

Status decode_request(std::string_view line, Request* out) {
  // The "\n" is already gone here, so 8191 bytes is the longest line taken: with its end it makes
  // kMaxRequest.
  if (line.size() >= kMaxRequest) return Status::Invalid("request too long");
  for (char c : line) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and they would
    // be refused as controls.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      return Status::Invalid("request holds a control character");
    }
  }
  Request r;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    // With no TAB left the field runs to the end of the line. Empty fields are kept: "x\ta\t"
    // gives command "x" and arguments "a" and "".
    std::string field(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (first) {
      r.command = std::move(field);
      first = false;
    } else {
      r.args.push_back(std::move(field));
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (r.command.empty()) return Status::Invalid("request without a command");
  *out = std::move(r);
  return Status::Ok();
}

std::string encode_answer(const Answer& answer) {
  // The text needs no escaping, since the reader takes everything after the first line as it
  // stands.
  return (answer.ok ? "ok\n" : "refused\n") + answer.text;
}

Status decode_answer(std::string_view bytes, Answer* out) {
  AnswerReader reader;
  reader.feed(bytes);
  return reader.finish(out);
}

std::string ProgressLines::line(int64_t done, int64_t total) {
  if (ended_) return {};
  // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow.
  done = std::clamp<int64_t>(done, 0, std::max<int64_t>(total, 0));
  const int64_t percent = total > 0 ? done * 100 / total : 100;
  // Of 1000 records, 10 gives a line at 1 percent, 15 is still 1 and gives none, and 20 gives the
  // next.
  if (percent == percent_ && done != total) return {};
  percent_ = percent;
  ended_ = done == total;
  return std::string(kProgress) + "\t" + std::to_string(done) + "\t" + std::to_string(total) +
         "\n";
}

namespace {

// A count of a progress line: decimal digits, no sign.
bool count(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Parsing must reach the end of the field, so "12x" fails, as does a number too large for
  // int64_t.
  return ec == std::errc() && end == s.data() + s.size() && *out >= 0;
}

}  // namespace

void AnswerReader::feed(std::string_view bytes) {
  while (!answered_ && !bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // An unfinished line waits here: "o" and then "k\nhi" still read as "ok" with text "hi".
      line_.append(bytes);
      return;
    }
    line_.append(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
    std::string line = std::move(line_);
    line_.clear();
    head(line);
  }
  // Once answered, later bytes are text, line ends included; before that, nothing is left to
  // append.
  text_.append(bytes);
}

void AnswerReader::head(std::string_view line) {
  // The first fault stays; later lines are consumed but neither answer nor report progress.
  if (!fault_.ok()) return;
  if (line == "ok" || line == "refused") {
    answered_ = true;
    ok_ = line == "ok";
    return;
  }
  const std::string prefix = std::string(kProgress) + "\t";
  const std::size_t tab = line.rfind('\t');
  int64_t done = 0, total = 0;
  // For "progress\t5\t10" the prefix is 9 long and the last TAB at 10, leaving "5" and "10". In
  // "progress\t5" the last TAB is the prefix's own, at 8, so the line is refused.
  if (line.starts_with(prefix) && tab >= prefix.size() &&
      count(line.substr(prefix.size(), tab - prefix.size()), &done) &&
      count(line.substr(tab + 1), &total)) {
    if (progress_) progress_(done, total);
    return;
  }
  fault_ = Status::Corrupt("the host's answer does not begin with ok or refused");
}

Status AnswerReader::finish(Answer* out) {
  if (!fault_.ok()) return fault_;
  // An "ok" whose line end never came is still in line_, so it counts as no answer.
  if (!answered_) return Status::Corrupt("the host's answer does not begin with ok or refused");
  out->ok = ok_;
  out->text = text_;
  return Status::Ok();
}

}  // namespace qorzl::server
