// The control socket's request and answer lines.
#include "server/control_protocol.h"

namespace qorzl::server {

namespace {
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
  if (out.size() > kMaxRequest) {
    return Status::Invalid("the request is longer than " + std::to_string(kMaxRequest) +
                           " bytes");
  }
  *line = std::move(out);
  return Status::Ok();
}

Status decode_request(std::string_view line, Request* out) {
  if (line.size() >= kMaxRequest) return Status::Invalid("request too long");
  for (char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      return Status::Invalid("request holds a control character");
    }
  }
  Request r;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t tab = line.find('\t', start);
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
  return (answer.ok ? "ok\n" : "refused\n") + answer.text;
}

Status decode_answer(std::string_view bytes, Answer* out) {
  const std::size_t nl = bytes.find('\n');
  const std::string_view head = bytes.substr(0, nl);
  if (nl == std::string_view::npos || (head != "ok" && head != "refused")) {
    return Status::Corrupt("the host's answer does not begin with ok or refused");
  }
  out->ok = head == "ok";
  out->text = std::string(bytes.substr(nl + 1));
  return Status::Ok();
}

}  // namespace qorzl::server
