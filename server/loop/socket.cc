// Socket helpers over the POSIX calls; every failure names the address or call and the reason.
#include "server/loop/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace qorzl::server {

namespace {

// Makes listening sockets from text addresses, accepts connections and moves bytes between a
// socket and its buffers. listen_on parses the address, tries the resolved candidates in turn and
// reports the port it really got. Reading and sending do not block, and having nothing to do now
// is kept apart from a failure, so the caller can go back to the reactor. flush_output ties what
// is left unsent to the reactor's write interest.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string numeric_host(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = {};
  if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  std::string_view h(host);
  // An IPv4 client on an IPv6 socket shows as ::ffff:a.b.c.d; dropping 7 characters leaves
  // a.b.c.d, as an IPv4 socket would give it. Without a dot the text stays whole.
  if (h.starts_with("::ffff:") && h.find('.') != std::string_view::npos) h.remove_prefix(7);
  return std::string(h);
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::string Endpoint::to_string() const {
  const std::string p = std::to_string(port);
  return host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
}

Status parse_endpoint(std::string_view text, Endpoint& out) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // For [::1]:80 the bracket closes at 4, the colon must be at 5 and the port starts at 6. The
    // size test comes first, as text[close + 1] could otherwise lie past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Status::Invalid("address " + quoted + " is not [host]:port");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Split at the last colon: ::1:80 leaves ::1 as host, whose own colons get it refused below,
    // since the 80 could be part of the address.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return Status::Invalid("address " + quoted + " has no :port");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Status::Invalid("address " + quoted + ": write an IPv6 host in brackets");
    }
  }
  if (host.empty()) return Status::Invalid("address " + quoted + " has no host");
  unsigned value = 0;
  // Parsing stops at the first non-digit, so 80x leaves end short and fails; 99999 passes the
  // length test but not the limit. Port 0 is accepted and lets the kernel choose in listen_on.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() ||
      value > 65535) {
    return Status::Invalid("address " + quoted + ": port is not a number from 0 to 65535");
  }
  out.host = std::string(host);
  out.port = static_cast<std::uint16_t>(value);
  return Status::Ok();
}

Status listen_on(std::string_view address, Listener& out) {
  Endpoint want;
  if (Status s = parse_endpoint(address, want); !s.ok()) return s;
  const std::string where = "cannot listen on " + want.to_string() + ": ";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(want.port);
  if (int rc = getaddrinfo(want.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Status::Invalid(where + gai_strerror(rc));
  }
  std::string reason = "no usable address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Owned by this round of the loop, so each continue closes the socket before the next
    // candidate is tried.
    UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      reason = errno_text("socket");
      continue;
    }
    const int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = std::strerror(errno);
      continue;
    }
    if (listen(fd.get(), SOMAXCONN) != 0) {
      reason = std::strerror(errno);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // Asked of the kernel because a wanted port of 0 is bound to one it picked.
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      reason = errno_text("getsockname");
      continue;
    }
    freeaddrinfo(found);
    const auto* sa = reinterpret_cast<const sockaddr*>(&bound);
    const in_port_t nport = sa->sa_family == AF_INET6
                                ? reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port
                                : reinterpret_cast<const sockaddr_in*>(sa)->sin_port;
    out.fd = std::move(fd);
    out.bound = Endpoint{want.host, ntohs(nport)};
    return Status::Ok();
  }
  freeaddrinfo(found);
  return Status::IoError(where + reason);
}

Status accept_one(int listen_fd, Accepted& out) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  UniqueFd fd(accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                      SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd) {
    // A client that gave up before being accepted counts as none waiting, not as a failure of the
    // listener.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return Status::NotFound("no connection waiting");
    }
    return Status::IoError(errno_text("accept"));
  }
  const int one = 1;
  if (setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return Status::IoError(errno_text("setsockopt TCP_NODELAY"));
  }
  out.peer = numeric_host(reinterpret_cast<sockaddr*>(&peer), len);
  out.fd = std::move(fd);
  return Status::Ok();
}

ReadResult read_some(int fd, std::string& into, std::size_t max) {
  if (max == 0) return {};  // a zero-length recv would look like the end of file
  const std::size_t old = into.size();
  // Grown by max so recv writes straight into the string, then cut to what came: 10 bytes held and
  // 100 received end at 110.
  into.resize(old + max);
  ssize_t n;
  do {
    n = recv(fd, into.data() + old, max, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    into.resize(old);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {Status::IoError(errno_text("recv")), false};
  }
  into.resize(old + static_cast<std::size_t>(n));
  return {Status::Ok(), n == 0};
}

Status send_some(int fd, OutputBuffer& out) {
  while (!out.empty()) {
    const std::string_view bytes = out.pending();
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here rather than a SIGPIPE that could end
    // the process.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Status::IoError(errno_text("send"));
    }
    out.consume(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

Status flush_output(Reactor& reactor, Token token, int fd, OutputBuffer& out) {
  Status s = send_some(fd, out);
  // Level-triggered epoll reports a writable socket on every wait, so interest left on with
  // nothing queued would keep the loop spinning. A failed send turns it off too.
  reactor.want_write(token, s.ok() && !out.empty());
  return s;
}

}  // namespace qorzl::server
