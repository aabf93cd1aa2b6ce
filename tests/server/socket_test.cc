// Socket helpers on loopback: endpoints, listen and accept, reads, sends to a closed peer,
// and the output buffer's count.
#include "server/loop/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

namespace qorzl::server {
namespace {

TEST(EndpointTest, ParseTable) {
  struct Row {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // An IPv6 host needs brackets so that its colons cannot be taken for the one before the port:
  // "[::1]:23" gives "::1" and 23, while "::1:23" is refused. Port 65535 is the last accepted, and
  // "000023" fails although its value is in range.
  const Row rows[] = {
      {"127.0.0.1:2323", true, "127.0.0.1", 2323},
      {"localhost:0", true, "localhost", 0},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"[::1]:23", true, "::1", 23},
      {"127.0.0.1", false, "", 0},
      {":23", false, "", 0},
      {"h:", false, "", 0},
      {"h:65536", false, "", 0},
      {"h:-1", false, "", 0},
      {"h:23x", false, "", 0},
      {"h:000023", false, "", 0},
      {"::1:23", false, "", 0},
      {"[::1]23", false, "", 0},
      {"[::1", false, "", 0},
  };
  for (const Row& r : rows) {
    Endpoint e;
    const Status s = parse_endpoint(r.text, e);
    EXPECT_EQ(s.ok(), r.ok) << r.text << ": " << s.message();
    if (s.ok() && r.ok) {
      EXPECT_EQ(e.host, r.host);
      EXPECT_EQ(e.port, r.port);
    } else if (!s.ok()) {
      EXPECT_NE(s.message().find(r.text), std::string::npos) << s.message();
    }
  }
  EXPECT_EQ((Endpoint{"::1", 23}).to_string(), "[::1]:23");
  EXPECT_EQ((Endpoint{"127.0.0.1", 0}).to_string(), "127.0.0.1:0");
}

// Returns an empty descriptor on failure. The kernel completes a loopback connect from the listen
// queue, so a single thread can connect first and accept afterwards.
UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.reset();
  return fd;
}

TEST(SocketTest, ListenOnChosenPortAndAccept) {
  Listener l;
  Status s = listen_on("127.0.0.1:0", l);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_NE(l.bound.port, 0);
  EXPECT_EQ(l.bound.to_string(), "127.0.0.1:" + std::to_string(l.bound.port));

  Accepted none;
  // With no client waiting, the call must return not_found at once instead of blocking.
  EXPECT_EQ(accept_one(l.fd.get(), none).code(), Status::Code::not_found);

  UniqueFd client = connect_to(l.bound.port);
  ASSERT_TRUE(client);
  Accepted a;
  s = accept_one(l.fd.get(), a);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(a.peer, "127.0.0.1");
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(a.fd.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  EXPECT_NE(fcntl(a.fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(SocketTest, PortInUseIsAClearError) {
  Listener first;
  ASSERT_TRUE(listen_on("127.0.0.1:0", first).ok());
  // The address carries the port the system chose, and the first listener stays open, so the
  // second bind must collide.
  const std::string addr = first.bound.to_string();
  Listener second;
  const Status s = listen_on(addr, second);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find(addr), std::string::npos) << s.message();
  EXPECT_FALSE(second.fd);

  // The .invalid domain is reserved and never resolves.
  EXPECT_FALSE(listen_on("no-such-host.invalid:23", second).ok());
  EXPECT_FALSE(listen_on("127.0.0.1", second).ok());
}

TEST(SocketTest, ReadSomeTellsDataNothingAndEnd) {
  int fds[2];
  // This pair is blocking, so the first read below returns only if read_some itself avoids
  // waiting.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd ours(fds[0]), peer(fds[1]);
  std::string got = "old:";
  ReadResult r = read_some(ours.get(), got);
  EXPECT_TRUE(r.status.ok());
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(got, "old:");
  ASSERT_EQ(write(peer.get(), "hello", 5), 5);
  // The limit of 3 takes "hel" and leaves "lo" in the socket for the next call. New bytes are
  // appended after the existing "old:".
  r = read_some(ours.get(), got, 3);
  EXPECT_EQ(got, "old:hel");
  r = read_some(ours.get(), got);
  EXPECT_EQ(got, "old:hello");
  EXPECT_FALSE(r.closed);
  peer.reset();
  r = read_some(ours.get(), got);
  EXPECT_TRUE(r.status.ok());
  EXPECT_TRUE(r.closed);
}

// Without MSG_NOSIGNAL this would kill the test process with SIGPIPE.
TEST(SocketTest, SendToAClosedPeerIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd ours(fds[0]), peer(fds[1]);
  peer.reset();
  OutputBuffer out;
  out.append("goodbye\r\n");
  const Status s = send_some(ours.get(), out);
  EXPECT_EQ(s.code(), Status::Code::io_error);
  EXPECT_EQ(out.size(), 9u) << "nothing consumed";
}

TEST(OutputBufferTest, CountsUnsentBytesAcrossPartialSends) {
  OutputBuffer out;
  std::string all;
  // This makes 13890 bytes, and the steps below consume 9099 of them, leaving 4791 unsent when
  // "tail" is added.
  for (int i = 0; i < 3000; ++i) all += std::to_string(i) + ",";
  out.append(all);
  EXPECT_EQ(out.size(), all.size());
  std::size_t sent = 0;
  for (std::size_t step : {1u, 4095u, 3u, 5000u}) {
    out.consume(step);
    sent += step;
    EXPECT_EQ(out.pending(), std::string_view(all).substr(sent));
    EXPECT_EQ(out.size(), all.size() - sent);
  }
  out.append("tail");
  EXPECT_EQ(out.pending(), all.substr(sent) + "tail");
  // Consuming 10 bytes more than are held empties the buffer and does not wrap its count.
  out.consume(out.size() + 10);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.pending(), "");
}

}  // namespace
}  // namespace qorzl::server
