// Socket helpers for the telnet front end: an owned fd, listening on H:P, accepting, reading,
// and sending a connection's output without SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "server/loop/outbuf.h"
#include "server/loop/reactor.h"

namespace qorzl::server {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Endpoint {
  std::string host;  // as given: a name, an IPv4 address or an IPv6 address without brackets
  std::uint16_t port = 0;
  std::string to_string() const;  // "127.0.0.1:2323", "[::1]:2323"
};

// Parses "H:P" or "[v6]:P"; P is 0 to 65535. Invalid names the text and what is wrong.
Status parse_endpoint(std::string_view text, Endpoint& out);

struct Listener {
  UniqueFd fd;     // non-blocking, close-on-exec
  Endpoint bound;  // the host as given, the port actually bound (the chosen one for port 0)
};

// Binds and listens on address ("H:P", port 0: the kernel chooses). On error out is untouched
// and the status names the address and the reason (in use, no such host, not permitted).
Status listen_on(std::string_view address, Listener& out);

struct Accepted {
  UniqueFd fd;       // non-blocking, close-on-exec, TCP_NODELAY
  std::string peer;  // numeric address without port; an IPv4-mapped IPv6 address as IPv4
};

// Accepts one waiting connection. NotFound when none is waiting (or it vanished before being
// accepted); IoError for anything else, such as running out of fds: then the listener stays
// readable, so pause its read interest for a while rather than spin.
Status accept_one(int listen_fd, Accepted& out);

struct ReadResult {
  Status status;        // IoError names the reason (connection reset ...)
  bool closed = false;  // the peer closed its side; nothing more will come
};

// One read of at most max bytes, appended to into. Nothing waiting: ok, nothing appended.
ReadResult read_some(int fd, std::string& into, std::size_t max = 16384);

// Sends from the front of out until it is empty or the socket would block, with MSG_NOSIGNAL.
// What was sent is consumed. IoError (peer gone, reset) leaves the rest in out.
Status send_some(int fd, OutputBuffer& out);

// send_some(), then write interest on exactly while bytes remain unsent.
Status flush_output(Reactor& reactor, Token token, int fd, OutputBuffer& out);

}  // namespace qorzl::server
