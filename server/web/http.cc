// The request head line by line as its bytes arrive; every limit is checked on the partial
// line too, so a request fed byte by byte fails exactly where one fed whole does.
#include "server/web/http.h"

#include <algorithm>

#include "host/text.h"

namespace qorzl::server {

namespace {

// Fed bytes gather in a buffer and are cut at each LF; the first line goes to request_line(),
// later ones to header_line(), and an empty line has finish_head() judge the head as a whole. One
// state drives this: fail() makes an error final, and feed() does nothing once the state has left
// need_more. Header names are stored in lower case, which the Host check relies on. http_list()
// serves both token lookups and the Content-Length check. The functions that build answers share
// no state with the parser.
bool tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tchar); }

// Visible ASCII, space, tab and bytes above 127 (obs-text); no other control character.
bool field_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c == '\t' || (u >= 0x20 && u != 0x7F);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A host name, an IPv4 address or a bracketed IPv6 address, with an optional port.
bool host_value(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("-._~%!$&'()*+;=:[]").find(c) != std::string_view::npos;
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  std::optional<std::string> joined;
  for (const HttpHeader& h : headers) {
    if (!host::text::same(h.name, name)) continue;
    // This tests whether a value was found, not whether it is empty: an empty first value followed
    // by "b" gives ", b".
    if (joined) {
      *joined += ", ";
      *joined += h.value;
    } else {
      joined = h.value;
    }
  }
  return joined;
}

bool HttpRequest::has_token(std::string_view name, std::string_view wanted) const {
  const std::optional<std::string> value = header(name);
  if (!value) return false;
  // The tokens are views into value, which must therefore outlive them.
  const std::vector<std::string_view> tokens = http_list(*value);
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](std::string_view t) { return host::text::same(t, wanted); });
}

std::string_view HttpRequest::path() const {
  // Without a '?' find() gives npos and the whole target is the path. The view is valid only while
  // target is unchanged.
  return std::string_view(target).substr(0, target.find('?'));
}

// Clearing the buffer invalidates the line views that point into it, so a caller returns this
// result at once and does not touch its line again.
HttpParser::State HttpParser::fail(int status, std::string reason) {
  state_ = State::error;
  error_status_ = status;
  error_reason_ = std::move(reason);
  buffer_.clear();
  return state_;
}

HttpParser::State HttpParser::line_too_long() {
  if (!have_request_line_) {
    return fail(414, "the request line is longer than its limit");
  }
  return fail(431, "a header line is longer than its limit");
}

HttpParser::State HttpParser::feed(std::string_view bytes) {
  if (state_ != State::need_more) return state_;
  buffer_.append(bytes);
  std::size_t start = 0;
  while (state_ == State::need_more) {
    // The search skips bytes already known to hold no LF, so a long line fed byte by byte is not
    // rescanned on every call.
    const std::size_t lf = buffer_.find('\n', std::max(start, scanned_));
    if (lf == std::string::npos) break;
    const std::size_t length = lf + 1 - start;
    // Limits are checked before the line's content. Otherwise an overlong line that is also
    // malformed would get a different status when it arrives whole than when it arrives in parts.
    if (check_limits(head_size_, length) == State::error) return state_;
    head_size_ += length;
    std::string_view line(buffer_.data() + start, length - 1);
    if (line.empty() || line.back() != '\r') return fail(400, "a line ends in LF without CR");
    line.remove_suffix(1);
    // start moves past the line first, so if this line completes the head, rest_ begins right
    // after its LF.
    start = lf + 1;
    take_line(line);
  }
  if (state_ == State::error) return state_;
  if (state_ == State::complete) {
    rest_ = buffer_.substr(start);
    buffer_.clear();
    return state_;
  }
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  // The line's LF is still to come.
  return check_limits(head_size_, buffer_.size() + 1);
}

HttpParser::State HttpParser::check_limits(std::size_t head_before, std::size_t length) {
  const bool line_over = length > limits_.line_bytes;
  // With the defaults, 1000 bytes before a 5000-byte line leave room for 7192, so the line limit
  // of 4096 is met first. After 8000 bytes only 192 remain and the head limit is met first. The
  // subtraction below cannot wrap, because each line taken has already passed this check.
  const bool head_over = head_before + length > limits_.head_bytes;
  // Of the two, the line's is reached first when its limit is no more than the head's room.
  if (line_over && (!head_over || limits_.line_bytes <= limits_.head_bytes - head_before)) {
    return line_too_long();
  }
  if (head_over) return fail(431, "the request head is too long");
  return state_;
}

HttpParser::State HttpParser::take_line(std::string_view line) {
  // An empty line ends the head only after the request line; one that comes first is parsed as a
  // request line and fails with 400.
  if (!have_request_line_) {
    have_request_line_ = true;
    return request_line(line);
  }
  if (line.empty()) return finish_head();
  return header_line(line);
}

HttpParser::State HttpParser::request_line(std::string_view line) {
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted, so a doubled space between method and target fails here.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail(400, "the request line is not method, target and version");
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!token(method)) return fail(400, "the method is not a token");
  if (target.empty() || target.front() != '/') {
    return fail(400, "the target is not a path");
  }
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '#') return fail(400, "the target holds a byte not allowed");
  }
  // The size test comes first and makes the fixed indexes below valid.
  const bool digits = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                      version[5] >= '0' && version[5] <= '9' && version[6] == '.' &&
                      version[7] >= '0' && version[7] <= '9';
  if (!digits) return fail(400, "the version is not HTTP/x.y");
  // Well-formed versions such as HTTP/1.2 or HTTP/2.0 get 505 instead of 400. This precedes the
  // method check, so POST with HTTP/2.0 also gets 505.
  if (version[5] != '1' || version[7] > '1') return fail(505, "only HTTP/1.0 and 1.1 are served");
  if (method != "GET" && method != "HEAD") return fail(405, "only GET and HEAD are served");
  request_.method = std::string(method);
  request_.target = std::string(target);
  request_.minor = version[7] - '0';
  return state_;
}

HttpParser::State HttpParser::header_line(std::string_view line) {
  // front() needs a line that is not empty; take_line() has already sent empty ones to
  // finish_head().
  if (line.front() == ' ' || line.front() == '\t') {
    return fail(400, "a header is folded onto a second line");
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail(400, "a header line has no colon");
  const std::string_view name = line.substr(0, colon);
  // The name is not trimmed, so a space before the colon, as in "Host : a", fails the token check.
  if (!token(name)) return fail(400, "a header name is not a token");
  const std::string_view value = trim(line.substr(colon + 1));
  if (!std::all_of(value.begin(), value.end(), field_char)) {
    return fail(400, "a header value holds a control character");
  }
  // The count is tested before adding, so with the default limit 64 headers pass and the next one
  // fails.
  if (request_.headers.size() >= limits_.headers) return fail(431, "too many headers");
  request_.headers.push_back({lower(name), std::string(value)});
  return state_;
}

HttpParser::State HttpParser::finish_head() {
  int hosts = 0;
  for (const HttpHeader& h : request_.headers) {
    if (h.name != "host") continue;
    ++hosts;
    if (!host_value(h.value)) return fail(400, "the Host header is not a host");
  }
  if (hosts > 1) return fail(400, "more than one Host header");
  if (hosts == 0 && request_.minor == 1) return fail(400, "an HTTP/1.1 request without Host");
  // Presence alone refuses the request, whatever the value.
  if (request_.header("transfer-encoding")) return fail(400, "a request with a body");
  if (const auto length = request_.header("content-length")) {
    for (std::string_view one : http_list(*length)) {
      if (!host::text::all_digits(one)) return fail(400, "Content-Length is not a number");
      // Searching for a nonzero digit avoids converting a number that could overflow: "000" passes
      // and "5" gives 413. Repeated headers arrive joined, so each value is checked.
      if (one.find_first_not_of('0') != std::string_view::npos) {
        return fail(413, "a request with a body");
      }
    }
  }
  state_ = State::complete;
  return state_;
}

std::vector<std::string_view> http_list(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t comma = value.find(',');
    // Without a comma, substr() takes all that is left, and the loop ends after that element. The
    // results are views into the caller's text.
    const std::string_view one = trim(value.substr(0, comma));
    if (!one.empty()) out.push_back(one);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

std::string_view http_reason(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

std::string http_head(int status, const std::vector<HttpHeader>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head += http_reason(status);
  head += "\r\n";
  for (const HttpHeader& h : headers) head += h.name + ": " + h.value + "\r\n";
  head += "\r\n";
  return head;
}

std::string http_error(int status, bool head_only, std::vector<HttpHeader> extra) {
  const std::string body = std::to_string(status) + " " + std::string(http_reason(status)) + "\n";
  extra.push_back({"Content-Type", "text/plain; charset=utf-8"});
  // The length is that of the body even when head_only leaves it out, so HEAD reports what GET
  // would send: 14 for "404 Not Found" and its newline.
  extra.push_back({"Content-Length", std::to_string(body.size())});
  extra.push_back({"Cache-Control", "no-store"});
  extra.push_back({"X-Content-Type-Options", "nosniff"});
  extra.push_back({"Connection", "close"});
  std::string answer = http_head(status, extra);
  if (!head_only) answer += body;
  return answer;
}

}  // namespace qorzl::server
