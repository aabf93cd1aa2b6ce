// The browser's transport as whole conversations: the page and its files served, refusals
// by status, the upgrade with data both ways, the size message, the ways it closes, and
// whom a proxy's X-Forwarded-For names.
#include "server/web/web.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/server/split.h"

namespace qorzl::server {
namespace {

using testing::all_splits;
using testing::describe;
using testing::visible;
using namespace std::string_literals;

// Time is passed in rather than read from a clock, so the deadlines can be compared exactly.
const TimePoint kT0{std::chrono::seconds(1000)};
// This is 35 bytes long, a number the HEAD row below spells out, so a change to the text must
// change that row as well.
const std::string kPage = "<!doctype html><title>qorzl</title>";
// The key and kAccept belong together: the accept value is computed from the key, so neither can
// change alone.
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Built once and shared by the connections, which matters as the request table opens a new one for
// each split. It is const, so one test can't change what another sees. The origins and trusted
// proxies set here are what the 403 rows and the forwarding rows below depend on.
std::shared_ptr<const WebSite> site() {
  static const auto shared = std::make_shared<const WebSite>(
      WebSite::Settings{.origins = {"http://127.0.0.1:8080", "https://dir.example"},
                        .trusted_proxies = {"10.0.0.9", "10.0.0.10"}},
      std::map<std::string, WebAsset, std::less<>>{
          {"/index.html", {"text/html; charset=utf-8", kPage}},
          {"/qorzl.js", {"text/javascript; charset=utf-8", "'use strict';"}}});
  return shared;
}

// The origin lines go in as they stand, so they bring their own line ends. An empty argument
// leaves the header out, and two lines send it twice. The last \r\n is the blank line that ends
// the head.
std::string upgrade(std::string_view origin_line = "Origin: http://127.0.0.1:8080\r\n") {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
         kKey + "\r\n" + std::string(origin_line) + "\r\n";
}

// A client frame, masked with a fixed key.
std::string frame(unsigned first, std::string_view payload) {
  static constexpr unsigned char mask[4] = {1, 2, 3, 4};
  // The length goes straight into the low seven bits beside the mask bit 0x80, so a payload may
  // have at most 125 bytes; 126 and 127 announce a longer length field.
  std::string f{static_cast<char>(first), static_cast<char>(0x80 | payload.size())};
  f.append(reinterpret_cast<const char*>(mask), 4);
  // Masking is an XOR with the key repeated every four bytes, so the receiver undoes it with the
  // same operation.
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// One connection from a peer: the data handed on, each receive()'s data apart.
struct Conn {
  std::vector<std::string> data;
  // Declared after data, so the vector that the callback appends to exists before web and outlives
  // it. The callback captures this, so a Conn has to stay where it was built.
  Web web;
  explicit Conn(std::string peer = "192.0.2.7")
      : web([this](std::string_view d) { data.emplace_back(d); }, kT0, std::move(peer), site()) {}
  // Takes the output: the bytes are copied before the buffer is cleared, so the next call returns
  // just what was written since.
  std::string sent() {
    std::string s(web.output().pending());
    web.output().clear();
    return s;
  }
  // Opens the websocket and takes the 101 answer from the output.
  void open() {
    // A failed ASSERT returns from this helper alone; the test that called it carries on.
    ASSERT_TRUE(web.receive(upgrade()).ok());
    ASSERT_TRUE(web.upgraded());
    // The status line with its \r\n is 34 bytes. Calling sent() also drains the answer, so later
    // checks see frames and no HTTP.
    ASSERT_EQ(sent().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  }
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;
};

// Gives status 0 if the text doesn't start as HTTP/1.1 or its head has no end, so a broken answer
// shows up as a wrong status. The body is whatever follows the blank line, without regard to
// Content-Length, which lets a test compare the two.
Answer parse_answer(std::string_view wire) {
  Answer a;
  const std::size_t end = wire.find("\r\n\r\n");
  if (wire.substr(0, 9) != "HTTP/1.1 " || end == std::string_view::npos) return a;
  a.status = std::stoi(std::string(wire.substr(9, 3)));
  // The view runs from the first header up to and including the \r\n of the last one, so the loop
  // can cut each line at its own line end. An answer with no headers gives an empty view.
  std::string_view lines = wire.substr(wire.find("\r\n") + 2, end - wire.find("\r\n"));
  while (lines.size() > 2) {
    const std::size_t eol = lines.find("\r\n");
    const std::string_view line = lines.substr(0, eol);
    const std::size_t colon = line.find(": ");
    // A header sent twice keeps its last value.
    a.headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
    lines.remove_prefix(eol + 2);
  }
  a.body = std::string(wire.substr(end + 4));
  return a;
}

// The status also decides the other checks: 101 means upgraded, and anything else means an answer
// that closes the connection.
struct RequestCase {
  const char* name;
  std::string request;
  int status;
  std::string body;    // for 200; other statuses carry their own short text
  const char* header;  // a header the answer must have ("" for none) ...
  const char* value;   // ... with this value
};

TEST(WebTest, RequestsAndTheirAnswersAtEverySplit) {
  const RequestCase rows[] = {
      {"the page at /", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 200, kPage, "Content-Type",
       "text/html; charset=utf-8"},
      {"the page by name", "GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n", 200, kPage,
       "X-Content-Type-Options", "nosniff"},
      {"a query is no other page", "GET /?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 200, kPage,
       "Cache-Control", "no-cache"},
      {"HEAD tells the length and leaves out the body", "HEAD / HTTP/1.0\r\n\r\n", 200, "",
       "Content-Length", "35"},
      {"a script", "GET /qorzl.js HTTP/1.1\r\nHost: h\r\n\r\n", 200, "'use strict';",
       "Content-Type", "text/javascript; charset=utf-8"},
      {"the policy names the websockets", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 200, kPage,
       "Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
       "font-src 'self'; connect-src 'self' ws://127.0.0.1:8080 wss://dir.example; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"no such file", "GET /secret HTTP/1.1\r\nHost: h\r\n\r\n", 404, "", "Connection", "close"},
      {"a file's name as a folder", "GET /index.html/ HTTP/1.1\r\nHost: h\r\n\r\n", 404, "", "",
       ""},
      {"an encoded name is not decoded", "GET /index%2ehtml HTTP/1.1\r\nHost: h\r\n\r\n", 404, "",
       "", ""},
      {"POST", "POST / HTTP/1.1\r\nHost: h\r\n\r\n", 405, "", "Allow", "GET, HEAD"},
      {"HEAD of the websocket", "HEAD /ws HTTP/1.1\r\nHost: h\r\n\r\n", 405, "", "Allow", "GET"},
      {"a 1.1 request without Host", "GET / HTTP/1.1\r\n\r\n", 400, "", "", ""},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 505, "", "", ""},
      {"a body", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab", 413, "", "", ""},
      {"the upgrade", upgrade(), 101, "", "Sec-WebSocket-Accept", kAccept.c_str()},
      {"the origin in other letter case", upgrade("Origin: HTTP://127.0.0.1:8080\r\n"), 101, "", "",
       ""},
      {"the proxy's origin", upgrade("Origin: https://dir.example\r\n"), 101, "", "", ""},
      {"no origin", upgrade(""), 403, "", "", ""},
      {"another host's origin", upgrade("Origin: http://evil.example\r\n"), 403, "", "", ""},
      {"another port", upgrade("Origin: http://127.0.0.1:8081\r\n"), 403, "", "", ""},
      {"a page from a file", upgrade("Origin: null\r\n"), 403, "", "", ""},
      {"two origins", upgrade("Origin: http://127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n"),
       403, "", "", ""},
      {"no upgrade asked", "GET /ws HTTP/1.1\r\nHost: h\r\nOrigin: http://127.0.0.1:8080\r\n\r\n",
       400, "", "", ""},
      {"an old websocket version",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: " +
           kKey + "\r\nOrigin: http://127.0.0.1:8080\r\n\r\n",
       426, "", "Sec-WebSocket-Version", "13"},
  };
  for (const RequestCase& row : rows) {
    // A new connection for each split, because one connection answers a single request.
    for (const auto& reads : all_splits(row.request)) {
      Conn c;
      // A refusal is still ok() here: the status goes to the client in the output, and receive()
      // doesn't report it as a failure.
      for (const std::string& r : reads) ASSERT_TRUE(c.web.receive(r).ok()) << row.name;
      Answer a = parse_answer(c.web.output().pending());
      const std::string where = std::string(row.name) + ", " + describe(reads);
      EXPECT_EQ(a.status, row.status) << where;
      EXPECT_EQ(c.web.upgraded(), row.status == 101) << where;
      EXPECT_EQ(c.web.response_only(), row.status != 101) << where;
      if (*row.header != '\0') {
        // Looking up a missing header with [] adds an empty string, so its absence fails as a
        // mismatch. This is also why the answer isn't const.
        EXPECT_EQ(a.headers[row.header], row.value) << where;
      }
      if (row.status != 101) {
        EXPECT_EQ(a.headers["Connection"], "close") << where;
      }
      if (row.status == 200) {
        EXPECT_EQ(a.body, row.body) << where;
        // HEAD sends no body but must tell the length GET would have: Content-Length is 35 while
        // row.body is empty. The one HEAD row with status 200 asks for the page, hence kPage.
        const bool head = row.request.starts_with("HEAD");
        EXPECT_EQ(a.headers["Content-Length"],
                  std::to_string(head ? kPage.size() : row.body.size()))
            << where;
      }
    }
  }
}

TEST(WebTest, NothingAfterTheAnswerIsTaken) {
  Conn c;
  // The second request starts in the same read as the first and is completed by the next
  // receive(), so both the leftover bytes and the later read have to be dropped.
  ASSERT_TRUE(c.web.receive("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /qorzl.js HTTP/1.1\r\n").ok());
  const std::string first = c.sent();
  EXPECT_EQ(parse_answer(first).body, kPage);
  EXPECT_TRUE(c.web.receive("Host: h\r\n\r\n").ok());
  // Once an HTTP answer has gone out, text or a close frame would land behind its body, so send()
  // and finish() must write nothing.
  c.web.send("Name: ");
  c.web.finish();
  EXPECT_EQ(c.sent(), "");
  EXPECT_TRUE(c.data.empty());
}

TEST(WebTest, DataBothWaysAfterTheUpgrade) {
  Conn c;
  // Frames in the same read as the request head are not lost.
  ASSERT_TRUE(c.web.receive(upgrade() + frame(0x82, "sy")).ok());
  // Draining the 101 here leaves just the pong for the check further down.
  EXPECT_EQ(parse_answer(c.sent()).status, 101);
  ASSERT_TRUE(
      c.web.receive(frame(0x82, "sop\r") + frame(0x81, "caf\xC3\xA9") + frame(0x89, "p")).ok());
  // "sy" came with the request head, in the first receive(). The binary and the text message of
  // the second receive() are joined into one string.
  const std::vector<std::string> want = {"sy", "sop\rcaf\xC3\xA9"};
  EXPECT_EQ(c.data, want);  // one hand-over per receive(), text messages as data too
  // The ping 0x89 is answered by a pong 0x8a with the same payload, and the ping's "p" doesn't
  // reach the data.
  EXPECT_EQ(visible(c.sent()), visible("\x8a\x01p"));
  c.web.send("Name: \x1b[1m");
  // The length byte 0x0a is 10: six bytes of "Name: " and four of the escape sequence. The
  // server's frame has no mask.
  EXPECT_EQ(visible(c.sent()), visible("\x82\x0aName: \x1b[1m"));
}

TEST(WebTest, TextHeldBeforeTheUpgradeFollowsIt) {
  Conn c;
  // No frame may go out before the 101, so the text waits, and so does the close that finish()
  // asks for.
  c.web.send("Name: ");
  // Twenty bytes end inside the name of the Host header, so the second send() and finish() come
  // with the request half read.
  ASSERT_TRUE(c.web.receive(upgrade().substr(0, 20)).ok());
  c.web.send("again ");
  c.web.finish();
  EXPECT_EQ(c.sent(), "");
  ASSERT_TRUE(c.web.receive(upgrade().substr(20)).ok());
  const std::string out = c.sent();
  const std::size_t head = out.find("\r\n\r\n") + 4;
  EXPECT_EQ(parse_answer(out.substr(0, head)).status, 101);
  // The two held texts leave as one binary frame of 12 bytes (0x0c), and the close with code 1000
  // (0x03e8) comes after it, so nothing held is lost.
  EXPECT_EQ(visible(out.substr(head)), visible("\x82\x0cName: again \x88\x02\x03\xe8"s));
}

TEST(WebTest, TheSizeMessageSettlesTheTerminal) {
  Conn c;
  EXPECT_FALSE(c.web.settled(kT0));
  // The end of the settle time is inclusive: at exactly kT0 + kSettleTime the terminal counts as
  // settled even without a size message.
  EXPECT_TRUE(c.web.settled(kT0 + Web::kSettleTime));
  EXPECT_EQ(c.web.settle_deadline(), kT0 + Web::kSettleTime);
  // Both deadlines count from the time given to the constructor.
  EXPECT_EQ(c.web.request_deadline(), kT0 + Web::kRequestTime);
  c.open();
  // A width of 0 means that no size has been told yet. The upgrade alone doesn't settle the
  // terminal.
  EXPECT_EQ(c.web.width(), 0);
  EXPECT_FALSE(c.web.settled(kT0));
  ASSERT_TRUE(c.web.receive(frame(0x81, R"({"cols":132,"rows":43})")).ok());
  // Asked at kT0 again, so it is the message that settled it and not the passing of time.
  EXPECT_TRUE(c.web.settled(kT0));
  EXPECT_EQ(c.web.width(), 132);
  EXPECT_EQ(c.web.height(), 43);
  // The order of the two keys is free, and a later message replaces the size. It is used up on the
  // way: just the "x" of the binary frame is handed on as data.
  ASSERT_TRUE(c.web.receive(frame(0x81, R"({"rows":20,"cols":70})") + frame(0x82, "x")).ok());
  EXPECT_EQ(c.web.width(), 70);
  EXPECT_EQ(c.web.height(), 20);
  const std::vector<std::string> want = {"x"};
  EXPECT_EQ(c.data, want);
  // The same words in a binary message are keystrokes.
  ASSERT_TRUE(c.web.receive(frame(0x82, R"({"cols":1,"rows":1})")).ok());
  EXPECT_EQ(c.web.width(), 70);
  EXPECT_EQ(c.data.back(), R"({"cols":1,"rows":1})");
  EXPECT_EQ(c.web.terminal_type(), "xterm-256color");
  EXPECT_TRUE(c.web.host_echoes());
}

TEST(WebTest, WindowSizeMessages) {
  struct Row {
    const char* text;
    int cols;  // 0: not a size message
    int rows;
  };
  // A size needs both keys once, nothing else, and whole numbers from 1 to 65535. White space
  // between the parts is allowed. A leading zero, a sign, a fraction or a quoted number makes the
  // whole text no size message, so no half-read size comes out.
  const Row rows[] = {
      {R"({"cols":80,"rows":24})", 80, 24},
      {" { \"rows\" : 24 ,\n\"cols\":80 } ", 80, 24},
      {R"({"cols":65535,"rows":1})", 65535, 1},
      {R"({"cols":65536,"rows":24})", 0, 0},
      {R"({"cols":0,"rows":24})", 0, 0},
      {R"({"cols":080,"rows":24})", 0, 0},
      {R"({"cols":-80,"rows":24})", 0, 0},
      {R"({"cols":80.5,"rows":24})", 0, 0},
      {R"({"cols":"80","rows":24})", 0, 0},
      {R"({"cols":80})", 0, 0},
      {R"({"cols":80,"cols":24})", 0, 0},
      {R"({"cols":80,"rows":24,"x":1})", 0, 0},
      {R"({"cols":80,"rows":24}x)", 0, 0},
      {R"({"cols":80 "rows":24})", 0, 0},
      {"{}", 0, 0},
      {"", 0, 0},
      {"hello", 0, 0},
  };
  for (const Row& row : rows) {
    const std::optional<WindowSize> size = parse_window_size(row.text);
    // Zero is never a valid width, so it can mark the rows that must be refused.
    EXPECT_EQ(size.has_value(), row.cols != 0) << row.text;
    if (size) {
      EXPECT_EQ(size->cols, row.cols) << row.text;
      EXPECT_EQ(size->rows, row.rows) << row.text;
    }
  }
}

TEST(WebTest, ClosingEitherWay) {
  Conn ours;
  ours.open();
  ours.web.finish();
  EXPECT_EQ(visible(ours.sent()), visible("\x88\x02\x03\xe8"s));
  ours.web.send("late");
  EXPECT_EQ(ours.sent(), "");
  // The client's answer to our close ends the connection, which receive() reports as a status that
  // isn't ok even though the ending is orderly. No second close frame may follow.
  EXPECT_FALSE(ours.web.receive(frame(0x88, "\x03\xe8"s)).ok());
  EXPECT_EQ(ours.sent(), "");

  Conn theirs;
  theirs.open();
  // Data ahead of the close in the same read must still be handed on, so "bye" arrives although
  // this receive() fails.
  const Status s = theirs.web.receive(frame(0x82, "bye") + frame(0x88, "\x03\xe9"s));
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("1001"), std::string::npos) << s.message();
  // The close is answered with the client's own code: 0x03e9 is 1001.
  EXPECT_EQ(visible(theirs.sent()), visible("\x88\x02\x03\xe9"s));
  const std::vector<std::string> want = {"bye"};
  EXPECT_EQ(theirs.data, want);

  Conn broken;
  broken.open();
  // The length byte 0x01 lacks the mask bit. Client frames must be masked, so this ends with 1002
  // (0x03ea), a protocol error.
  std::string unmasked = "\x82\x01x";
  EXPECT_FALSE(broken.web.receive(unmasked).ok());
  EXPECT_EQ(visible(broken.sent()), visible("\x88\x02\x03\xea"s));
}

TEST(WebTest, ForwardedForIsBelievedFromTrustedProxiesOnly) {
  struct Row {
    const char* name;
    const char* peer;
    std::string headers;
    const char* caller;
  };
  const Row rows[] = {
      {"a trusted proxy", "10.0.0.9", "X-Forwarded-For: 203.0.113.5\r\n", "203.0.113.5"},
      {"any other peer", "192.0.2.7", "X-Forwarded-For: 203.0.113.5\r\n", ""},
      {"no header", "10.0.0.9", "", ""},
      {"the entry the proxy added", "10.0.0.9", "X-Forwarded-For: 198.51.100.1, 203.0.113.5\r\n",
       "203.0.113.5"},
      {"past a second trusted proxy", "10.0.0.9", "X-Forwarded-For: 203.0.113.5, 10.0.0.10\r\n",
       "203.0.113.5"},
      {"only trusted proxies", "10.0.0.9", "X-Forwarded-For: 10.0.0.10\r\n", ""},
      {"two headers in order", "10.0.0.9",
       "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 203.0.113.5\r\n", "203.0.113.5"},
      {"no address", "10.0.0.9", "X-Forwarded-For: unknown\r\n", ""},
      {"an address with a port", "10.0.0.9", "X-Forwarded-For: 203.0.113.5:4711\r\n", ""},
      {"a mapped address as IPv4", "10.0.0.9", "X-Forwarded-For: ::ffff:203.0.113.5\r\n",
       "203.0.113.5"},
      {"IPv6 in its short form", "10.0.0.9", "X-Forwarded-For: 2001:DB8:0::1\r\n", "2001:db8::1"},
  };
  for (const Row& row : rows) {
    Conn c(row.peer);
    ASSERT_TRUE(c.web.receive("GET / HTTP/1.1\r\nHost: h\r\n" + row.headers + "\r\n").ok());
    // An empty result means there is no caller to name: an untrusted peer, no header, trusted
    // entries alone, or an entry that isn't a plain address.
    EXPECT_EQ(c.web.forwarded_for(), row.caller) << row.name;
  }
}

}  // namespace
}  // namespace qorzl::server
