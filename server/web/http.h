// A strict incremental parser of one HTTP/1.x request head (request line and headers) with
// its limits, and the answer heads the web listener sends; no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorzl::server {

struct HttpHeader {
  std::string name;   // lower case
  std::string value;  // white space around it removed
};

struct HttpRequest {
  std::string method;  // "GET" or "HEAD"
  std::string target;  // origin-form: starts with '/'
  int minor = 1;       // HTTP/1.minor: 0 or 1
  std::vector<HttpHeader> headers;

  // The values of every header of that name (any letter case), joined by ", " in the order
  // they came; nullopt when there is none.
  std::optional<std::string> header(std::string_view name) const;
  // True when the header's comma-separated list holds the token, ignoring letter case
  // ("Connection: keep-alive, Upgrade" holds "upgrade"); false when there is no such header.
  bool has_token(std::string_view name, std::string_view token) const;
  // The target up to its query ('?').
  std::string_view path() const;
};

struct HttpLimits {
  std::size_t head_bytes = 8 * 1024;  // the whole head, its closing empty line included
  std::size_t line_bytes = 4 * 1024;  // one line, its CR LF included
  std::size_t headers = 64;
};

class HttpParser {
 public:
  enum class State { need_more, complete, error };

  HttpParser() : HttpParser(HttpLimits{}) {}
  explicit HttpParser(HttpLimits limits) : limits_(limits) {}

  // Takes the next bytes of the connection. Returns error as soon as the bytes so far cannot
  // begin a request we accept: error_status() then holds the answer's status (400; 405 for a
  // method other than GET and HEAD; 413 for a request with a body; 414 for an overlong request
  // line; 431 for an overlong header line, too many headers or an overlong head; 505 for an
  // HTTP version other than 1.0 and 1.1). Once complete or error, further bytes are ignored.
  State feed(std::string_view bytes);

  State state() const { return state_; }
  // The parsed request; complete only when state() is complete.
  const HttpRequest& request() const { return request_; }
  // The bytes that followed the head in the feed that completed it; empty before.
  std::string_view rest() const { return rest_; }
  // The status to answer with and why, when state() is error; 0 and empty otherwise.
  int error_status() const { return error_status_; }
  const std::string& error_reason() const { return error_reason_; }

 private:
  State fail(int status, std::string reason);
  State line_too_long();
  // Fails when a line of at least length bytes (its LF counted), after head_before bytes of
  // the head, is over a limit: the limit its bytes reach first, so that the answer is the
  // same however the bytes are cut.
  State check_limits(std::size_t head_before, std::size_t length);
  State take_line(std::string_view line);
  State request_line(std::string_view line);
  State header_line(std::string_view line);
  State finish_head();

  HttpLimits limits_;
  State state_ = State::need_more;
  std::string buffer_;         // bytes of the head not yet taken as lines
  std::size_t scanned_ = 0;    // buffer_[0, scanned_) holds no LF
  std::size_t head_size_ = 0;  // bytes of the lines taken so far
  bool have_request_line_ = false;
  HttpRequest request_;
  std::string rest_;
  int error_status_ = 0;
  std::string error_reason_;
};

// The elements of a comma-separated header value, white space around each removed; empty
// elements are left out ("a, ,b" gives "a" and "b").
std::vector<std::string_view> http_list(std::string_view value);

// The reason phrase of a status we send ("Not Found"); "Error" for one we never send.
std::string_view http_reason(int status);

// An answer head: the status line, the headers in order, the empty line.
std::string http_head(int status, const std::vector<HttpHeader>& headers);

// A short plain-text error answer that closes the connection; the body is left out for HEAD.
// Extra headers (Allow, Sec-WebSocket-Version) come before the common ones.
std::string http_error(int status, bool head_only, std::vector<HttpHeader> extra = {});

}  // namespace qorzl::server
