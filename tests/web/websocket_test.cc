// The websocket's server side: the handshake answer (the key and accept of the protocol's own
// example, and a table of requests), the example frames of the protocol's framing section in
// both directions at every split, and the ways a connection ends with their close codes.
#include "server/web/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/split.h"

namespace qorzl::server {
namespace {

using testing::all_splits;
using testing::describe;
using testing::visible;
using Kind = WebSocket::Kind;
using namespace std::string_literals;

// This is the mask of the protocol's own "Hello" example, so frame() can be checked against those
// published bytes.
constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// A client frame: FIN and opcode byte, then masked (as a client must) unless told otherwise.
std::string frame(unsigned first, std::string_view payload, bool masked = true) {
  // The length takes the shortest of three forms: below 126 in the second byte itself, up to 65535
  // as 126 and two bytes, beyond that as 127 and eight bytes, high byte first. A masked frame of
  // 256 bytes thus starts with its first byte and then fe 01 00.
  std::string f(1, static_cast<char>(first));
  const unsigned char m = masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(m | n);
  } else if (n < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
  }
  // Without a mask there is neither a key nor an XOR; the payload follows the length as it is.
  if (!masked) return f + std::string(payload);
  f.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return f;
}

// The code goes high byte first: 1000 becomes 03 e8. The braces build a string of exactly these
// two characters.
std::string close_payload(unsigned code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// One connection: what the handler got, and the frames sent.
struct Peer {
  // The socket is given this buffer and a callback that fills got, so both are declared before ws
  // and outlive it. The callback captures this, so a Peer has to stay where it was built.
  OutputBuffer out;
  std::vector<std::pair<Kind, std::string>> got;
  WebSocket ws;
  explicit Peer(std::size_t max = WebSocket::kMaxMessage)
      : ws(
            out, [this](Kind k, std::string_view m) { got.emplace_back(k, std::string(m)); }, max) {
  }
  // Empties the buffer after copying it, so each check sees just the frames sent since the last
  // one.
  std::string sent() {
    std::string s(out.pending());
    out.clear();
    return s;
  }
};

TEST(WebSocketHandshakeTest, TheProtocolsExampleKey) {
  // The accept value is the base64 of the SHA-1 of the key text followed by the protocol's fixed
  // GUID; the key isn't decoded for it.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshakeTest, UpgradeRequestsTable) {
  const std::string good_key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Row {
    const char* name;
    std::string head;  // what follows "GET /ws HTTP/1.1\r\nHost: a\r\n" (or the whole head)
    int status;
  };
  // What a valid request needs besides its key, so a row made from it can be refused for nothing
  // but the key.
  const std::string base =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  // A missing version is a bad request, 400, whereas a version other than 13 gets 426. The
  // Connection header is a list, and "keep-alive, Upgrade" must be accepted because one of its
  // tokens matches.
  const Row rows[] = {
      {"as a browser sends it",
       "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: " +
           good_key + "\r\n",
       101},
      {"tokens in any letter case",
       "Upgrade: WebSocket\r\nConnection: upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: " +
           good_key + "\r\n",
       101},
      {"no Upgrade",
       "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + good_key +
           "\r\n",
       400},
      {"another Upgrade",
       "Upgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: " +
           good_key + "\r\n",
       400},
      {"no Connection: Upgrade",
       "Upgrade: websocket\r\nConnection: keep-alive\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
           good_key + "\r\n",
       400},
      {"no version",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + good_key + "\r\n", 400},
      {"version 8",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n"
       "Sec-WebSocket-Key: " +
           good_key + "\r\n",
       426},
      {"no key", base, 400},
      {"a key of 15 bytes", base + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n", 400},
      {"a key of 17 bytes", base + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZSE=\r\n", 400},
      {"a key that is not base64", base + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZ*==\r\n", 400},
      {"two keys",
       base + "Sec-WebSocket-Key: " + good_key + "\r\nSec-WebSocket-Key: " + good_key + "\r\n",
       400},
  };
  for (const Row& row : rows) {
    HttpParser p;
    // The head must be parsed to its end before check_upgrade() may judge it, so an incomplete one
    // stops the test here.
    ASSERT_EQ(p.feed("GET /ws HTTP/1.1\r\nHost: a\r\n" + row.head + "\r\n"),
              HttpParser::State::complete)
        << row.name;
    const UpgradeAnswer a = check_upgrade(p.request());
    EXPECT_EQ(a.status, row.status) << row.name;
    // A refusal has to give a reason, and an accepted upgrade has none.
    EXPECT_EQ(a.reason.empty(), row.status == 101) << row.name;
    if (row.status == 101) {
      EXPECT_EQ(a.accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") << row.name;
    }
  }
  // An upgrade needs GET and at least HTTP/1.1. These two heads are otherwise complete, so the
  // method and the version are what gets them refused. The 1.0 head needs no Host.
  for (const char* head : {"HEAD /ws HTTP/1.1\r\nHost: a\r\n", "GET /ws HTTP/1.0\r\n"}) {
    HttpParser p;
    p.feed(head + base + "Sec-WebSocket-Key: " + good_key + "\r\n\r\n");
    EXPECT_EQ(check_upgrade(p.request()).status, 400) << head;
  }
}

TEST(WebSocketHandshakeTest, TheSwitchingAnswer) {
  EXPECT_EQ(upgrade_response("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebSocketFramesTest, TheProtocolsMaskedExamplesAtEverySplit) {
  // A masked "Hello"; "Hel" and "lo" as two fragments with a ping between them; a masked
  // ping "Hello"; 256 bytes in a binary frame with a 16-bit length; an empty text message.
  const std::string masked_hello = "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"s;
  // Checks the helper against literal bytes first, since the rest of the stream is built with it.
  ASSERT_EQ(visible(frame(0x81, "Hello")), visible(masked_hello));
  const std::string big(256, '\x5a');
  // 0x01 opens a text message without the FIN bit and 0x80 is the continuation that ends it. The
  // ping 0x89 lies between them, because control frames may interrupt a fragmented message.
  const std::string stream = masked_hello + frame(0x01, "Hel") + frame(0x89, "mid") +
                             frame(0x80, "lo") + frame(0x89, "Hello") + frame(0x82, big) +
                             frame(0x81, "");
  const std::string pongs = "\x8a\x03mid\x8a\x05Hello"s;
  for (const auto& reads : all_splits(stream)) {
    Peer p;
    for (const std::string& r : reads) ASSERT_TRUE(p.ws.receive(r).ok()) << describe(reads);
    // The fragments arrive as one "Hello", the pings don't reach the handler, and the empty text
    // is still handed on as a message.
    const std::vector<std::pair<Kind, std::string>> want = {
        {Kind::text, "Hello"}, {Kind::text, "Hello"}, {Kind::binary, big}, {Kind::text, ""}};
    EXPECT_EQ(p.got, want) << describe(reads);
    EXPECT_EQ(visible(p.sent()), visible(pongs)) << describe(reads);
  }
}

TEST(WebSocketFramesTest, SentFramesAreTheProtocolsUnmaskedExamples) {
  Peer p;
  p.ws.send(Kind::text, "Hello");
  EXPECT_EQ(visible(p.sent()), visible("\x81\x05\x48\x65\x6c\x6c\x6f"));
  p.ws.send(Kind::binary, std::string(256, 'x'));
  // 0x7e is 126, the mark of a two-byte length, and 01 00 is 256.
  EXPECT_EQ(visible(p.sent().substr(0, 4)), visible("\x82\x7e\x01\x00"s));
  // 65536 is the first size that two length bytes can't hold, so the header grows to 10 bytes:
  // two, and eight of length.
  p.ws.send(Kind::binary, std::string(65536, 'x'));
  const std::string huge = p.sent();
  EXPECT_EQ(huge.size(), 10u + 65536u);
  EXPECT_EQ(visible(huge.substr(0, 10)), visible("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s));
}

TEST(WebSocketFramesTest, TheHandlerMaySendAnAnswer) {
  OutputBuffer out;
  // The handler must name the socket it belongs to, which doesn't exist yet when the lambda is
  // made. The pointer has to be set before the first receive(), as the handler uses it unchecked.
  WebSocket* self = nullptr;
  WebSocket ws(out, [&](Kind, std::string_view m) { self->send(Kind::binary, m); });
  self = &ws;
  ASSERT_TRUE(ws.receive(frame(0x82, "echo") + frame(0x81, "twice")).ok());
  // The answers are written from inside receive() and keep the order of the messages. The literals
  // are cut because a hex escape takes every hex digit after it: "\x04echo" would swallow the e
  // and the c.
  EXPECT_EQ(visible(out.pending()), visible("\x82\x04"
                                            "echo"
                                            "\x82\x05"
                                            "twice"));
}

struct EndCase {
  const char* name;
  std::string wire;    // after a first good message "a"
  std::string answer;  // the frames we send in return
  const char* reason;  // a word of the status
};

TEST(WebSocketFramesTest, EndingsAndTheirCloseCodes) {
  // A close frame 0x88 with two bytes of payload, 03 ea, which is 1002.
  const std::string close1002 = "\x88\x02\x03\xea"s;
  const EndCase rows[] = {
      {"the client closes with 1000", frame(0x88, close_payload(1000)), "\x88\x02\x03\xe8"s,
       "closed"},
      {"the client closes with 1001", frame(0x88, close_payload(1001)), "\x88\x02\x03\xe9"s,
       "closed"},
      {"the client closes without a code", frame(0x88, ""), "\x88\x00"s, "closed"},
      {"an unmasked frame", frame(0x81, "Hello", false), close1002, "1002"},
      {"a continuation with nothing to continue", frame(0x80, "lo"), close1002, "1002"},
      {"a new message inside a fragmented one", frame(0x01, "Hel") + frame(0x81, "x"), close1002,
       "1002"},
      {"a reserved bit", frame(0xC1, "x"), close1002, "1002"},
      {"an unknown opcode", frame(0x83, "x"), close1002, "1002"},
      {"a ping over 125 bytes", frame(0x89, std::string(126, 'p')), close1002, "1002"},
      {"a fragmented ping", frame(0x09, "p"), close1002, "1002"},
      {"a length not in its shortest form", "\x82\xfe\x00\x01"s + std::string(4, '\0') + "x",
       close1002, "1002"},
      {"text that is not UTF-8", frame(0x81, "caf\xE9"), "\x88\x02\x03\xef"s, "1007"},
      {"a message over the bound", frame(0x82, std::string(1025, 'x')), "\x88\x02\x03\xf1"s,
       "1009"},
      {"fragments over the bound",
       frame(0x02, std::string(1000, 'x')) + frame(0x80,
                                                   "123456789"
                                                   "0123456789"
                                                   "0123456789"),
       "\x88\x02\x03\xf1"s, "1009"},
  };
  for (const EndCase& row : rows) {
    // With a bound of 1024, the row of 1025 bytes is one too many, and the fragments make 1000 +
    // 29 = 1029 although neither is too long by itself.
    Peer p(1024);
    // The faulty bytes stand between two good messages in one read: the one before must arrive,
    // and the one after must not.
    const Status s = p.ws.receive(frame(0x81, "a") + row.wire + frame(0x81, "never"));
    EXPECT_FALSE(s.ok()) << row.name;
    EXPECT_NE(s.message().find(row.reason), std::string::npos) << row.name << ": " << s.message();
    // A client's close is echoed with its code, and one without a code gets an empty close, 88 00.
    // For errors the code is ours.
    EXPECT_EQ(visible(p.sent()), visible(row.answer)) << row.name;
    const std::vector<std::pair<Kind, std::string>> first = {{Kind::text, "a"}};
    EXPECT_EQ(p.got, first) << row.name;
    EXPECT_TRUE(p.ws.close_sent()) << row.name;
    // Nothing more is decoded or sent.
    EXPECT_EQ(p.ws.receive(frame(0x81, "b")).message(), s.message()) << row.name;
    p.ws.send(Kind::binary, "late");
    EXPECT_EQ(p.sent(), "") << row.name;
    EXPECT_EQ(p.got.size(), 1u) << row.name;
  }
}

// A control frame cut across reads ends the connection as the same frame read at once does:
// wslay takes a control frame's payload as it comes, so it is handed on whole.
TEST(WebSocketFramesTest, ControlFramesEndTheSameAtEverySplit) {
  struct CutCase {
    const char* name;
    std::string wire;
  };
  // The third row keeps 20 bytes: two of header, four of mask and 14 of the 102 bytes of payload,
  // so the frame stays incomplete.
  const CutCase rows[] = {
      {"a close whose reason is not UTF-8, then a frame with reserved bits",
       frame(0x88, close_payload(1000) + "\xe8\x62") + frame(0xE1, "x")},
      {"a close with a reason, then text", frame(0x88, close_payload(1001) + "bye") + frame(0x81, "x")},
      {"a close that never ends", frame(0x88, close_payload(1000) + std::string(100, 'r')).substr(0, 20)},
      {"a ping, then a close", frame(0x89, "p") + frame(0x88, close_payload(1000))},
  };
  for (const CutCase& row : rows) {
    // One read of the whole input sets the expected outcome and answer, so the table needs to
    // spell out neither; the test is about being the same at each split.
    Peer whole;
    const std::string at_once = whole.ws.receive(row.wire).message();
    const std::string answer = whole.sent();
    for (const auto& reads : all_splits(row.wire)) {
      SCOPED_TRACE(std::string(row.name) + ", " + describe(reads));
      Peer p;
      std::string outcome;
      for (const std::string& r : reads) {
        const Status s = p.ws.receive(r);
        // The reads go on after the connection has ended, so just the first failure is kept.
        if (!s.ok() && outcome.empty()) outcome = s.message();
      }
      EXPECT_EQ(outcome, at_once);
      EXPECT_EQ(visible(p.sent()), visible(answer));
    }
  }
}

TEST(WebSocketFramesTest, AMessageAtTheBoundIsTaken) {
  Peer p(1024);
  ASSERT_TRUE(
      p.ws.receive(frame(0x02, std::string(1000, 'x')) + frame(0x80, std::string(24, 'y'))).ok());
  // 1000 + 24 is exactly 1024, so the bound is inclusive and counts the joined message.
  ASSERT_EQ(p.got.size(), 1u);
  EXPECT_EQ(p.got[0].second.size(), 1024u);
}

TEST(WebSocketFramesTest, OurCloseThenTheClientsAnswer) {
  Peer p;
  p.ws.send(Kind::binary, "bye");
  // Without an argument the code is 1000, seen below as 03 e8.
  p.ws.close();
  EXPECT_EQ(visible(p.sent()), visible("\x82\x03"
                                       "bye"
                                       "\x88\x02\x03\xe8"s));
  EXPECT_TRUE(p.ws.close_sent());
  // The connection is now half closed: we send no more, but the client's close is still to come,
  // so receiving goes on.
  EXPECT_FALSE(p.ws.close_received());
  p.ws.send(Kind::binary, "late");
  // A second close is ignored, even with another code, since a side may send one close frame.
  p.ws.close(1001);
  EXPECT_EQ(p.sent(), "");
  // What the client sent before it saw our close still arrives; its close ends the connection.
  const Status s = p.ws.receive(frame(0x82, "typed") + frame(0x88, close_payload(1000)));
  // An orderly end is reported as a status that isn't ok too, which tells the caller to stop
  // reading.
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(p.ws.close_received());
  const std::vector<std::pair<Kind, std::string>> want = {{Kind::binary, "typed"}};
  EXPECT_EQ(p.got, want);
  // The client's close was the answer to ours, so it gets none in return.
  EXPECT_EQ(p.sent(), "");
}

}  // namespace
}  // namespace qorzl::server
