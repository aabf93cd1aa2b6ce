// The floor of a line's round trip: a server on the host's own reactor and socket helpers that
// answers every typed line at once with one screen, and does nothing else. A line of digits
// asks for a screen of that many bytes (16 to 1 MiB), any other line for 1 KiB; every screen
// ends in the marker "@0@" and a prompt. Prints "listening on telnet H:P" once it accepts;
// runs until killed. Usage: qorzl_echo [H:P]   (default 127.0.0.1:0, the port chosen)
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/loop/reactor.h"
#include "server/loop/socket.h"

namespace qorzl::server {
namespace {

constexpr std::string_view kPrompt = "@0@Command: ";
constexpr std::size_t kDefaultScreen = 1024;

std::size_t screen_size(std::string_view line) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  if (line.empty() || ec != std::errc() || end != line.data() + line.size()) return kDefaultScreen;
  return std::clamp<std::size_t>(n, 16, std::size_t{1} << 20);
}

// n bytes of text lines, the prompt last.
std::string screen(std::size_t n) {
  std::string s;
  s.reserve(n);
  const std::size_t body = n > kPrompt.size() ? n - kPrompt.size() : 0;
  while (s.size() < body) {
    const std::size_t row = std::min<std::size_t>(78, body - s.size());
    s.append(row > 2 ? row - 2 : row, 'x');
    if (row > 2) s += "\r\n";
  }
  s += kPrompt;
  return s;
}

struct Connection {
  UniqueFd fd;
  std::string in;
  OutputBuffer out;
};

class Echo {
 public:
  explicit Echo(Listener listener) : listener_(std::move(listener)) {}

  Status run() {
    Token t = 0;
    Status s = reactor_.watch(listener_.fd.get(), [this](Token, IoEvents) { accept(); }, t);
    return s.ok() ? reactor_.run() : s;
  }

 private:
  void accept() {
    for (;;) {
      Accepted a;
      if (!accept_one(listener_.fd.get(), a).ok()) return;
      auto c = std::make_unique<Connection>();
      c->fd = std::move(a.fd);
      Token token = 0;
      const int fd = c->fd.get();
      if (!reactor_.watch(fd, [this](Token t, IoEvents e) { serve(t, e); }, token).ok()) continue;
      connections_.emplace(token, std::move(c));
    }
  }

  void serve(Token token, IoEvents events) {
    Connection& c = *connections_.at(token);
    if (events.readable || events.hangup) {
      const ReadResult r = read_some(c.fd.get(), c.in);
      if (r.closed || !r.status.ok()) return drop(token);
      for (std::size_t nl; (nl = c.in.find('\n')) != std::string::npos;) {
        std::string_view line(c.in.data(), nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        c.out.append(screen(screen_size(line)));
        c.in.erase(0, nl + 1);
      }
    }
    if (!flush_output(reactor_, token, c.fd.get(), c.out).ok()) drop(token);
  }

  void drop(Token token) {
    reactor_.remove(token);
    reactor_.post([this, token] { connections_.erase(token); });
  }

  Listener listener_;
  Reactor reactor_;
  std::unordered_map<Token, std::unique_ptr<Connection>> connections_;
};

}  // namespace
}  // namespace qorzl::server

int main(int argc, char** argv) {
  using namespace qorzl::server;
  using qorzl::Status;
  Listener listener;
  const Status s = listen_on(argc > 1 ? argv[1] : "127.0.0.1:0", listener);
  if (!s.ok()) {
    std::fprintf(stderr, "qorzl_echo: %s\n", s.message().c_str());
    return 1;
  }
  std::printf("listening on telnet %s\n", listener.bound.to_string().c_str());
  std::fflush(stdout);
  Echo echo(std::move(listener));
  const Status r = echo.run();
  std::fprintf(stderr, "qorzl_echo: %s\n", r.message().c_str());
  return 1;
}
