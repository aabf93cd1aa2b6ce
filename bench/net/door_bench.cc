// How long a caller waits at the door: from connect to the name prompt, for a client that
// negotiates nothing (netcat, a script), against a server that writes its prompt on accept
// and does nothing else: the floor the kernel and loopback set.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "tests/net/harness.h"

namespace qorzl::nettest {
namespace {

constexpr std::string_view kPrompt = "Name";

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads until the prompt came; the bytes of telnet negotiation before it are read and left
// unanswered.
void await_prompt(int fd) {
  std::string got;
  char buf[4096];
  while (got.find(kPrompt) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) std::abort();
    got.append(buf, static_cast<std::size_t>(n));
  }
}

void BM_FirstPromptQorzl(benchmark::State& state) {
  static Server server({.config = {{"max_users", "1000"}, {"connections_per_address", "1000"}}});
  for (auto _ : state) {
    const int fd = connect_to(server.port());
    await_prompt(fd);
    ::close(fd);
  }
}

// A listener on its own thread that writes the prompt to each connection and closes it.
void BM_FirstPromptFloor(benchmark::State& state) {
  static int port = [] {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 64) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    std::thread([l] {
      for (;;) {
        const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        (void)!::write(c, "Name: ", 6);
        ::close(c);
      }
    }).detach();
    return static_cast<int>(ntohs(a.sin_port));
  }();
  for (auto _ : state) {
    const int fd = connect_to(port);
    await_prompt(fd);
    ::close(fd);
  }
}

BENCHMARK(BM_FirstPromptFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FirstPromptQorzl)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qorzl::nettest

BENCHMARK_MAIN();
