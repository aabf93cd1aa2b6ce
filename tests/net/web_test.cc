// The web listener of `qorzl serve` over real sockets: the page and its files, refusals by
// status, a request that never finishes, a visit over the websocket with its console lines,
// the limits (a page request holds no place, a websocket does), and X-Forwarded-For believed
// from trusted proxies only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/net/harness.h"
#include "tests/net/ws_client.h"

namespace qorzl::nettest {
namespace {

// ---- Plain requests ---------------------------------------------------------------------

struct RequestCase {
  const char* name;
  std::string request;  // "{port}" stands for the listener's port
  int status;
  const char* content_type;  // "" where any will do
  const char* body_has;      // "" where the body is not looked at
  const char* header = "";   // a header the answer must hold, "name: value"
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
};

std::string with_port(std::string text, int port) {
  for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) {
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n";
}

std::string upgrade(std::string_view origin_line) {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         std::string(origin_line) + "\r\n";
}

class WebRequestTest : public ::testing::TestWithParam<RequestCase> {};

// Every answer to a plain request ends the connection.
TEST_P(WebRequestTest, IsAnsweredAndClosed) {
  const RequestCase& c = GetParam();
  Server server;
  const int port = server.web_port();
  HttpAnswer a = http_request(port, with_port(c.request, port));
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.status, c.status) << a.body;
  if (*c.content_type) {
    EXPECT_EQ(a.headers["content-type"], c.content_type);
  }
  if (*c.body_has) {
    EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body;
  }
  if (*c.header) {
    const std::string h = c.header;
    const std::size_t colon = h.find(": ");
    EXPECT_EQ(a.headers[h.substr(0, colon)], h.substr(colon + 2));
  }
  if (a.headers.count("content-length")) {
    const std::size_t length = std::stoul(a.headers["content-length"]);
    EXPECT_EQ(a.body.size(), c.request.rfind("HEAD", 0) == 0 ? 0 : length);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, WebRequestTest,
    ::testing::Values(
        RequestCase{"Root", get("/"), 200, "text/html; charset=utf-8", "xterm.js",
                    "x-content-type-options: nosniff"},
        RequestCase{"Index", get("/index.html"), 200, "text/html; charset=utf-8", "qorzl.js"},
        RequestCase{"Script", get("/qorzl.js"), 200, "text/javascript; charset=utf-8",
                    "new WebSocket"},
        RequestCase{"Xterm", get("/xterm.js"), 200, "text/javascript; charset=utf-8", ""},
        RequestCase{"Style", get("/xterm.css"), 200, "text/css; charset=utf-8", ".xterm"},
        RequestCase{"WithQuery", get("/qorzl.css?v=2"), 200, "text/css; charset=utf-8", ""},
        RequestCase{"Head", "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 200,
                    "text/html; charset=utf-8", ""},
        RequestCase{"Http10", "GET /qorzl.css HTTP/1.0\r\n\r\n", 200, "text/css; charset=utf-8",
                    ""},
        RequestCase{"Missing", get("/favicon.ico"), 404, "", ""},
        RequestCase{"OutOfTheTree", get("/../etc/passwd"), 404, "", ""},
        RequestCase{"Post",
                    "POST / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 5\r\n\r\nhello",
                    405, "", "", "allow: GET, HEAD"},
        RequestCase{"Garbage", "HELLO\r\n\r\n", 400, "", ""},
        RequestCase{"SocketWithoutOrigin", upgrade(""), 403, "", ""},
        RequestCase{"SocketFromAnotherSite", upgrade("Origin: http://evil.example\r\n"), 403, "",
                    ""},
        RequestCase{"SocketFromAnotherPort", upgrade("Origin: http://127.0.0.1:1\r\n"), 403, "",
                    ""},
        RequestCase{"SocketByHead",
                    "HEAD /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 405, "", "",
                    "allow: GET"},
        RequestCase{"SocketWithoutUpgrade", get("/ws"), 400, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Both names the browser may give the loopback listener open the websocket.
TEST(WebSocketTest, OpensFromThePagesOwnOrigins) {
  Server server;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    WsClient c(server.web_port(),
               {.origin = "http://" + host + ":" + std::to_string(server.web_port())});
    EXPECT_TRUE(c.upgraded()) << host << ": " << c.refusal().status;
    if (c.upgraded()) c.expect(text(HostText::name_prompt));
  }
}

// A connection that never finishes its request head is dropped when the request time is up,
// unanswered, and never counted as a caller.
class UnfinishedRequestTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UnfinishedRequestTest, IsDroppedAtTheDeadline) {
  Server server;
  const int fd = connect_loopback(server.web_port());
  const std::string part = with_port(GetParam(), server.web_port());
  if (!part.empty()) {
    ASSERT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  }
  std::string got;
  char buf[4096];
  ssize_t n = 0;
  // Blocks until the server closes; the deadline is the server's own, well inside this.
  timeval limit{static_cast<time_t>(kWait.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0) << "the connection was not closed by the server";
  EXPECT_EQ(got, "");
  close(fd);
  EXPECT_EQ(server.console_count("over web"), 0);
}

INSTANTIATE_TEST_SUITE_P(Heads, UnfinishedRequestTest,
                         ::testing::Values("", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"));

// ---- The websocket as a caller -----------------------------------------------------------

TEST(WebVisitTest, LogsInListsAddsAndLeaves) {
  Server server({.before = plumbers});
  WsClient c(server.web_port(), {.cols = 100, .rows = 30});
  ASSERT_TRUE(c.upgraded()) << c.refusal().status;
  c.login("Sysop", server.sysop_password());
  EXPECT_TRUE(server.wait_console(
      "login \"Sysop\" from 127.0.0.1 over web (terminal xterm-256color, 100x30)"));

  say(c, "s", 39);
  say(c, "plumbers", 42);
  const std::string list = say(c, "l", 42);
  EXPECT_EQ(count(list, msg(47)), 2) << list;
  EXPECT_LT(list.find("Joe's Pipes"), list.find("Drain Masters")) << list;
  add_entry(c, "Pipe Dreams", "555-0199", "by the hour");

  EXPECT_TRUE(leave(c));
  EXPECT_EQ(c.close_code(), 1000);
  EXPECT_TRUE(server.wait_console("logoff \"Sysop\" from 127.0.0.1"));
  const Contents files = read_contents(server.dir());
  EXPECT_EQ(files.entries_per_category.at("Plumbers"), 3);
}

// A new window size alone, nothing typed after it, reaches the console: the page sends one
// whenever the browser's window changes.
struct ResizeCase {
  const char* name;
  std::unique_ptr<LineClient> (*connect)(const Server& server);  // at 100x30
  const char* over;
  friend void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }
};

class ResizeTest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeTest, ASizeAloneReachesTheConsole) {
  const ResizeCase& rc = GetParam();
  Server server;
  std::unique_ptr<LineClient> c = rc.connect(server);
  c->login("Sysop", server.sysop_password());
  EXPECT_TRUE(server.wait_console("login \"Sysop\" from 127.0.0.1 over " + std::string(rc.over)));
  EXPECT_EQ(server.console_count("window \""), 0);
  c->resize(120, 40);
  EXPECT_TRUE(server.wait_console("window \"Sysop\" from 127.0.0.1 120x40"));
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ResizeTest,
    ::testing::Values(
        ResizeCase{"Web",
                   [](const Server& s) -> std::unique_ptr<LineClient> {
                     return std::make_unique<WsClient>(s.web_port(),
                                                       WsOptions{.cols = 100, .rows = 30});
                   },
                   "web (terminal xterm-256color, 100x30)"},
        ResizeCase{"Telnet",
                   [](const Server& s) -> std::unique_ptr<LineClient> {
                     return std::make_unique<Client>(
                         s.port(), ClientOptions{.terminal = "xterm", .width = 100, .height = 30});
                   },
                   "telnet (terminal xterm, 100x30)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A ping between keystrokes is answered and the keystrokes still make their line; a line
// split over fragments arrives whole.
TEST(WebVisitTest, PingsAndFragmentsBetweenKeystrokes) {
  Server server;
  WsClient c(server.web_port());
  c.expect(text(HostText::name_prompt));
  c.send_raw("Sys");
  c.send_frame(0x89, "are you there");
  c.send_frame(0x02, "o");    // a binary message begun,
  c.send_frame(0x00, "p\r");  // continued,
  c.send_frame(0x80, "");     // and ended
  c.expect(text(HostText::password_prompt));
  EXPECT_EQ(c.pongs(), std::vector<std::string>{"are you there"});
}

// ---- Limits --------------------------------------------------------------------------------

struct WebLimitCase {
  const char* setting;
  std::string refusal;
  const char* console;
  friend void PrintTo(const WebLimitCase& c, std::ostream* os) { *os << c.setting; }
};

class WebLimitTest : public ::testing::TestWithParam<WebLimitCase> {};

// With room for one caller: an unfinished page request and answered ones take no place, the
// websocket takes it, and the next websocket or telnet caller is refused until it is gone.
TEST_P(WebLimitTest, OnlyTheWebsocketHoldsAPlace) {
  const WebLimitCase& lc = GetParam();
  Server server({.config = {{lc.setting, "1"}}});
  const int pending = connect_loopback(server.web_port());
  ASSERT_EQ(write(pending, "GET / HTTP/1.1\r\n", 16), 16);

  auto first = std::make_unique<WsClient>(server.web_port());
  first->expect(text(HostText::name_prompt));
  EXPECT_EQ(http_get(server.web_port(), "/").status, 200);

  WsClient second(server.web_port());
  EXPECT_TRUE(second.upgraded());
  second.expect(lc.refusal);
  bool closed = false;
  second.until_closed(kWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(second.close_code(), 1000);
  EXPECT_TRUE(server.wait_console(std::string("refused 127.0.0.1 over web (") + lc.console + ")"));
  Client telnet(server.port());
  telnet.expect(lc.refusal);
  EXPECT_TRUE(server.wait_console(std::string("refused 127.0.0.1 over telnet (") + lc.console + ")"));

  first.reset();
  ASSERT_TRUE(server.wait_console("hang-up from 127.0.0.1"));
  WsClient third(server.web_port());
  third.login("Sysop", server.sysop_password());
  close(pending);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, WebLimitTest,
    ::testing::Values(WebLimitCase{"max_users", text(HostText::full), "the directory is full"},
                      WebLimitCase{"connections_per_address",
                                   text(HostText::too_many_from_address),
                                   "too many connections from the address"}),
    [](const auto& info) { return std::string(info.param.setting); });

// ---- Shutdown -----------------------------------------------------------------------------

// What a new connection to port is told after sending request, read to the server's close;
// "" when the connection is refused, or reset unanswered from the listener's queue.
std::string told(int port, std::string_view request) {
  try {
    return http_request(port, request, std::chrono::seconds(10)).body;
  } catch (const std::runtime_error&) {
    return "";
  }
}

// Once shutdown begins (held open here by a walk to a client that does not read), the web
// listener takes no one new, as the telnet listener does.
TEST(WebShutdownTest, TheListenerClosesWhenShutdownBegins) {
  Server server({.before = [](const std::filesystem::path& dir) {
    Fixture f(dir);
    f.category("Big");
    for (int i = 0; i < 3000; ++i) f.entry("Big", "Entry " + std::to_string(i), "555-0100", "");
  }});
  Client reader(server.port(), {.receive_buffer = 4096});
  reader.login("Sysop", server.sysop_password());
  say(reader, "s", 39);
  say(reader, "big", 42);
  reader.send_line("l");
  reader.expect(msg(45));
  const std::string page_request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_NE(told(server.web_port(), page_request), "");

  kill(server.pid(), SIGTERM);
  ASSERT_TRUE(server.wait_console("shutdown begins (SIGTERM): 1 users told"));
  EXPECT_EQ(told(server.web_port(), page_request), "");
  EXPECT_EQ(told(server.port(), ""), "");
  EXPECT_EQ(server.console_count("shutdown complete"), 0) << "the walk ended too soon to tell";
}

// ---- Behind a proxy ------------------------------------------------------------------------

struct ForwardedCase {
  const char* name;
  bool trusted;             // trusted_proxies = ["127.0.0.1"], or none
  std::string header;       // the request's X-Forwarded-For line; "" for none
  const char* caller;       // the address the console names
  friend void PrintTo(const ForwardedCase& c, std::ostream* os) { *os << c.name; }
};

class ForwardedForTest : public ::testing::TestWithParam<ForwardedCase> {};

TEST_P(ForwardedForTest, NamesTheCallerOnlyFromATrustedProxy) {
  const ForwardedCase& fc = GetParam();
  nettest::Setup setup;
  if (fc.trusted) setup.config["trusted_proxies"] = "[\"127.0.0.1\"]";
  Server server(setup);
  WsOptions options;
  if (!fc.header.empty()) options.extra_headers.push_back(fc.header);
  WsClient c(server.web_port(), options);
  c.login("Sysop", server.sysop_password());
  EXPECT_TRUE(server.wait_console("login \"Sysop\" from " + std::string(fc.caller) + " over web"))
      << testing::PrintToString(server.console());
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ForwardedForTest,
    ::testing::Values(
        ForwardedCase{"Trusted", true, "X-Forwarded-For: 198.51.100.7", "198.51.100.7"},
        ForwardedCase{"Untrusted", false, "X-Forwarded-For: 198.51.100.7", "127.0.0.1"},
        ForwardedCase{"TrustedChain", true, "X-Forwarded-For: 203.0.113.1, 198.51.100.7, 127.0.0.1",
                      "198.51.100.7"},
        ForwardedCase{"TrustedIpv6", true, "X-Forwarded-For: 2001:db8::7", "2001:db8::7"},
        ForwardedCase{"TrustedNoAddress", true, "X-Forwarded-For: unknown", "127.0.0.1"},
        ForwardedCase{"TrustedNoHeader", true, "", "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit per address counts the callers a trusted proxy names, not the proxy.
TEST(ForwardedForTest, TheLimitPerAddressCountsTheForwardedCallers) {
  Server server({.config = {{"connections_per_address", "1"}, {"trusted_proxies", "[\"127.0.0.1\"]"}}});
  WsClient a(server.web_port(), {.extra_headers = {"X-Forwarded-For: 198.51.100.7"}});
  WsClient b(server.web_port(), {.extra_headers = {"X-Forwarded-For: 198.51.100.8"}});
  a.expect(text(HostText::name_prompt));
  b.expect(text(HostText::name_prompt));
  WsClient again(server.web_port(), {.extra_headers = {"X-Forwarded-For: 198.51.100.7"}});
  again.expect(text(HostText::too_many_from_address));
  EXPECT_TRUE(server.wait_console(
      "refused 198.51.100.7 over web (too many connections from the address)"));
}

}  // namespace
}  // namespace qorzl::nettest
