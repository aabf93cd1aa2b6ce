// The time to log in, over real sockets: connections that hold every place without logging
// in, over each transport and whatever they send, are closed once it is up, and a real caller
// gets in; a client that closed its side while the host checked what it typed is closed once
// it has its answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/net/harness.h"
#include "tests/net/ssh_client.h"

namespace qorzl::nettest {
namespace {

// A client on a plain socket that answers nothing, as a script piping bytes into a socket.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    closed_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when the bytes could not all be sent.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Reads what comes within wait; false once the server has closed.
  bool read_for(std::chrono::milliseconds wait) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Reads until needle has come (true) or the server closed or kWait passed (false).
  bool read_until(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (in_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!read_for(std::chrono::milliseconds(200))) break;
    }
    return in_.find(needle) != std::string::npos;
  }
  // Reads until the server closes; false when it has not within kWait.
  bool read_until_closed() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (read_for(std::chrono::milliseconds(200)) && std::chrono::steady_clock::now() < deadline) {
    }
    return closed_;
  }
  bool closed() const { return closed_; }
  const std::string& received() const { return in_; }  // every byte, protocol included

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string in_;
};

// A browser's websocket at its least: the upgrade, then masked frames; what the server sends
// is read and dropped.
class WebSocketCaller {
 public:
  explicit WebSocketCaller(int port) : conn_(port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    upgraded_ = conn_.send_all("GET /ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                               host +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n") &&
                conn_.read_until("\r\n\r\n") &&
                conn_.received().rfind("HTTP/1.1 101", 0) == 0;
  }

  bool upgraded() const { return upgraded_; }
  bool closed() const { return conn_.closed(); }
  bool read_for(std::chrono::milliseconds wait) { return conn_.read_for(wait); }
  // One frame of fewer than 126 bytes, masked as a client's must be; false when it could
  // not be sent.
  bool send_frame(unsigned char opcode, std::string_view payload) {
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    frame += static_cast<char>(0x80 | payload.size());
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    return conn_.send_all(frame);
  }

 private:
  RawConnection conn_;
  bool upgraded_ = false;
};

constexpr std::string_view kTimeUp = "(no login within 1 min)";

// Every place is held by a caller that never logs in: over telnet one sends NULs and one
// types letters (keys, which put off the idle limit but not this one), over ssh "new" sits at
// the sign-up dialogue sending NULs, and a websocket sends pings. Each is closed when its time
// to log in is up, and the caller refused while they held the places gets in.
TEST(LoginDeadlineTest, CallersHoldingEveryPlaceWithoutALoginAreClosedInTime) {
  Server server({.config = {{"max_users", "4"}, {"login_minutes", "1"}},
                 .minute_seconds = 5});
  Client nuls(server.port());
  Client letters(server.port());
  nuls.expect(text(HostText::name_prompt));
  letters.expect(text(HostText::name_prompt));
  SshClient ssh(server.ssh_port(), {.user = "new", .password = "anything"});
  ASSERT_TRUE(ssh.has_shell()) << ssh.error();
  ssh.expect(text(HostText::new_name));
  WebSocketCaller web(server.web_port());
  ASSERT_TRUE(web.upgraded());

  {
    Client refused(server.port());
    refused.expect(text(HostText::full));
  }

  // Each caller in turn waits up to a second for its close, then sends once more.
  bool nuls_closed = false, letters_closed = false, ssh_closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 2 * kWait;
  while (server.console_count(kTimeUp) < 4 && std::chrono::steady_clock::now() < deadline) {
    if (!nuls_closed) {
      nuls.until_closed(1s, &nuls_closed);
      if (!nuls_closed) nuls.send_raw(std::string(2, '\0'));
    }
    if (!letters_closed) {
      letters.until_closed(1s, &letters_closed);
      if (!letters_closed) letters.send_raw("a");
    }
    if (!ssh_closed) {
      ssh.until_closed(1s, &ssh_closed);
      if (!ssh_closed) ssh.send_raw(std::string(1, '\0'));
    }
    if (!web.closed() && web.read_for(1000ms)) web.send_frame(0x9, "ping");
  }
  for (const char* over : {"telnet", "telnet", "ssh", "web"}) {
    EXPECT_TRUE(server.wait_console("hang-up from 127.0.0.1 over " + std::string(over) + " " +
                                        std::string(kTimeUp),
                                    std::string(over) == "telnet" ? 2 : 1))
        << over;
  }
  EXPECT_EQ(server.console_count("(idle at the login)"), 0);
  nuls.until_closed();
  EXPECT_NE(nuls.text().find(text(HostText::login_time_up)), std::string::npos) << nuls.text();

  Client real(server.port());
  real.login("Sysop", server.sysop_password());
}

struct HalfCloseCase {
  const char* name;
  std::string typed;  // after the name prompt, before the client closes its side
  HostText answer;
  friend void PrintTo(const HalfCloseCase& c, std::ostream* os) { *os << c.name; }
};

class HalfCloseTest : public ::testing::TestWithParam<HalfCloseCase> {};

// Nothing more can come: the connection ends as soon as the answer is out, not at the idle
// limit or the time to log in (an hour each here).
TEST_P(HalfCloseTest, AnAnswerAfterTheClientClosedItsSideEndsTheConnection) {
  const HalfCloseCase& hc = GetParam();
  Server server({.config = {{"idle_minutes_before_login", "60"}, {"login_minutes", "60"}}});
  RawConnection c(server.port());
  ASSERT_TRUE(c.read_until(text(HostText::name_prompt)));
  ASSERT_TRUE(c.send_all(hc.typed));
  c.shutdown_write();
  EXPECT_TRUE(c.read_until_closed());
  EXPECT_NE(c.received().find(text(hc.answer)), std::string::npos) << c.received();
  EXPECT_TRUE(server.wait_console("hang-up from 127.0.0.1 (closed by the client)"));
}

INSTANTIATE_TEST_SUITE_P(
    Login, HalfCloseTest,
    ::testing::Values(HalfCloseCase{"WrongPassword", "Sysop\r\nwrong\r\n", HostText::login_incorrect},
                      HalfCloseCase{"NewNameTaken", "NEW\r\nsysop\r\n", HostText::name_taken}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorzl::nettest
