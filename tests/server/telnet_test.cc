// Telnet over libtelnet: negotiation as a table (client says -> we send), decoding at every
// split, output encoding, and the events that drop a connection.
#include "server/telnet/telnet.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "server/terminal.h"
#include "tests/server/split.h"

namespace qorzl::server {
namespace {

using testing::all_splits;
using testing::describe;
using testing::visible;

// Feeds raw telnet bytes to receive() and checks what comes out: text through the data callback,
// replies waiting in output(), and state such as echo, window size and terminal type. A read can
// end in the middle of a command, so the negotiation and decoding tests replay their streams
// whole, cut in two at every point, and byte by byte, each time on a new connection. Time is
// passed in as a value, so the settling deadline is tested without waiting.
constexpr int IAC = 255, SB = 250, SE = 240, NOP = 241;
constexpr int WILL = 251, WONT = 252, DO = 253, DONT = 254;
// ECHO is a macro in termios.h, hence the trailing underscore.
constexpr int BINARY = 0, ECHO_ = 1, SGA = 3, TTYPE = 24, NAWS = 31, LINEMODE = 34;
constexpr int COMPRESS2 = 86;

// Takes ints because 255 in a braced list of char would be a narrowing error where char is signed.
// Appending one at a time keeps zero bytes.
std::string b(std::initializer_list<int> bytes) {
  std::string s;
  for (int v : bytes) s += static_cast<char>(v);
  return s;
}
// The 0 after TTYPE means IS, the client's answer; the 1 in the constant below means SEND, our
// question. The name is not escaped, so it must not hold a 0xFF byte.
std::string ttype_is(std::string_view name) {
  return b({IAC, SB, TTYPE, 0}) + std::string(name) + b({IAC, SE});
}
const std::string kTtypeSend = b({IAC, SB, TTYPE, 1, IAC, SE});

const TimePoint kT0{std::chrono::seconds(1000)};

// One connection: the offers already taken from the output.
struct Conn {
  std::string data;
  // Declared after data, which the callback appends to. The callback holds this, so a Conn must
  // stay where it was built.
  Telnet telnet{[this](std::string_view d) { data.append(d); }, kT0};
  // Drops the opening offers, so that sent() shows only replies to the client.
  Conn() { telnet.output().clear(); }
  // Copies the pending bytes before clearing them; a second call returns only what was added
  // since.
  std::string sent() {
    std::string s(telnet.output().pending());
    telnet.output().clear();
    return s;
  }
};

TEST(TelnetTest, OffersAtConnect) {
  Telnet t([](std::string_view) {}, kT0);
  EXPECT_EQ(visible(t.output().pending()),
            visible(b({IAC, WILL, ECHO_, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, BINARY, IAC,
                       DO, BINARY, IAC, DO, NAWS, IAC, DO, TTYPE})));
  // Offering echo is not enough: it counts only once the client answers DO.
  EXPECT_FALSE(t.host_echoes());
  EXPECT_FALSE(t.settled(kT0));
}

struct NegotiationCase {
  const char* name;
  std::string client;  // what the client sends after our offers
  std::string reply;   // all we send back
  bool echo;           // host_echoes() afterwards
  bool settled;        // settled() before the deadline
};

TEST(TelnetTest, NegotiationTableAtEverySplit) {
  const std::string naws = b({IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE});
  // An answer to our own offer gets no reply, and neither does a repeat. In the toggling row the
  // first DO accepts echo and the first DONT gets WONT; the later DOs are neither answered nor
  // obeyed, so echo ends off. Settling early takes both the type and the size, each either given
  // or refused.
  const std::vector<NegotiationCase> rows = {
      {"DO ECHO agrees to our echo", b({IAC, DO, ECHO_}), "", true, false},
      {"DONT ECHO refuses it", b({IAC, DONT, ECHO_}), "", false, false},
      {"a repeated DO ECHO gets no answer", b({IAC, DO, ECHO_, IAC, DO, ECHO_}), "", true, false},
      {"DONT after DO is acknowledged", b({IAC, DO, ECHO_, IAC, DONT, ECHO_}),
       b({IAC, WONT, ECHO_}), false, false},
      {"a toggling client gets one answer",
       b({IAC, DO, ECHO_, IAC, DONT, ECHO_, IAC, DO, ECHO_, IAC, DONT, ECHO_, IAC, DO, ECHO_}),
       b({IAC, WONT, ECHO_}), false, false},
      {"the client's own echo is refused once", b({IAC, WILL, ECHO_, IAC, WILL, ECHO_}),
       b({IAC, DONT, ECHO_}), false, false},
      {"an unknown DO is refused once", b({IAC, DO, 99, IAC, DO, 99, IAC, DO, 99}),
       b({IAC, WONT, 99}), false, false},
      {"linemode is refused once", b({IAC, WILL, LINEMODE, IAC, WILL, LINEMODE}),
       b({IAC, DONT, LINEMODE}), false, false},
      {"COMPRESS2 is never started", b({IAC, DO, COMPRESS2, IAC, DO, COMPRESS2}),
       b({IAC, WONT, COMPRESS2}), false, false},
      {"our terminal type is not offered", b({IAC, DO, TTYPE}), b({IAC, WONT, TTYPE}), false,
       false},
      {"our window size is not offered", b({IAC, DO, NAWS}), b({IAC, WONT, NAWS}), false, false},
      {"answers to our SGA and BINARY need no reply",
       b({IAC, DO, SGA, IAC, WILL, SGA, IAC, DO, BINARY, IAC, WILL, BINARY}), "", false, false},
      {"a refusal followed by an offer is accepted once",
       b({IAC, WONT, BINARY, IAC, WILL, BINARY, IAC, WONT, BINARY, IAC, WILL, BINARY}),
       b({IAC, DO, BINARY}), false, false},
      {"WILL TTYPE asks for the type once", b({IAC, WILL, TTYPE, IAC, WILL, TTYPE}), kTtypeSend,
       false, false},
      {"type and size known: settled", b({IAC, WILL, TTYPE}) + ttype_is("xterm") +
           b({IAC, WILL, NAWS}) + naws, kTtypeSend, false, true},
      {"type and size refused: settled", b({IAC, WONT, TTYPE, IAC, WONT, NAWS}), "", false, true},
      {"size alone does not settle", b({IAC, WILL, NAWS}) + naws, "", false, false},
      {"type alone does not settle", b({IAC, WILL, TTYPE}) + ttype_is("ansi"), kTtypeSend, false,
       false},
      {"a typical client", b({IAC, DO, ECHO_, IAC, DO, SGA, IAC, WILL, SGA, IAC, WILL, TTYPE,
                              IAC, WILL, NAWS}) + naws + ttype_is("XTERM") +
                                b({IAC, DO, ECHO_, IAC, WILL, NAWS}),
       kTtypeSend, true, true},
  };
  for (const NegotiationCase& r : rows) {
    for (const auto& reads : all_splits(r.client)) {
      SCOPED_TRACE(std::string(r.name) + ", " + describe(reads));
      Conn c;
      for (const std::string& read : reads) ASSERT_TRUE(c.telnet.receive(read).ok());
      EXPECT_EQ(visible(c.sent()), visible(r.reply));
      EXPECT_EQ(c.telnet.host_echoes(), r.echo);
      // 999 ms is still before the deadline, so the result here comes from the client's answers
      // alone; at the deadline below, every row is settled.
      EXPECT_EQ(c.telnet.settled(kT0 + std::chrono::milliseconds(999)), r.settled);
      EXPECT_TRUE(c.telnet.settled(c.telnet.settle_deadline()));
      // Negotiation must not leak into the text the user typed.
      EXPECT_EQ(c.data, "");
    }
  }
}

TEST(TelnetTest, SettlesAtTheDeadlineWithoutAnswers) {
  Conn c;
  EXPECT_EQ(c.telnet.settle_deadline(), kT0 + Telnet::kSettleTime);
  // The deadline itself counts as settled, and one nanosecond earlier does not.
  EXPECT_FALSE(c.telnet.settled(c.telnet.settle_deadline() - std::chrono::nanoseconds(1)));
  EXPECT_TRUE(c.telnet.settled(c.telnet.settle_deadline()));
}

TEST(TelnetTest, DecodesAtEverySplit) {
  // Data with an escaped 0xFF, a window size whose width holds an escaped 0xFF, a later
  // resize, a terminal type, a NOP, and the Enter variants left for the line editor.
  const std::string stream = "ab" + b({IAC, IAC}) + "c\r\n" +
                             b({IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE}) + "d" +
                             b({IAC, SB, NAWS, 0, IAC, IAC, 0, 30, IAC, SE}) +
                             std::string("e\r\0", 3) + b({IAC, NOP}) + ttype_is("VT100") + "f\r";
  // The literal is broken after \xff because the "c" that follows is a hex digit and would join
  // the escape. The explicit length of 3 keeps the zero byte.
  const std::string expected = "ab\xff" "c\r\nd" + std::string("e\r\0", 3) + "f\r";
  for (const auto& reads : all_splits(stream)) {
    SCOPED_TRACE(describe(reads));
    Conn c;
    for (const std::string& read : reads) ASSERT_TRUE(c.telnet.receive(read).ok());
    EXPECT_EQ(visible(c.data), visible(expected));
    // The second size report replaces 80 by 24. Its width bytes are 0 and an escaped 255, so the
    // width is 0 * 256 + 255 = 255.
    EXPECT_EQ(c.telnet.width(), 255);
    EXPECT_EQ(c.telnet.height(), 30);
    EXPECT_EQ(c.telnet.terminal_type(), "VT100");
    EXPECT_TRUE(colour_capable(c.telnet.terminal_type()));
    // The size and type came without a WILL before them; they are still taken, and nothing is sent
    // back.
    EXPECT_EQ(c.sent(), "");
  }
}

TEST(TelnetTest, TerminalTypeIsCleaned) {
  Conn c;
  ASSERT_TRUE(c.telnet.receive(ttype_is("xterm\x1b[2J color")).ok());
  // The escape byte and the space are dropped, while the printable "[2J" stays as plain text.
  EXPECT_EQ(c.telnet.terminal_type(), "xterm[2Jcolor");
}

TEST(TelnetTest, SendEncodesLineEndsAndIac) {
  struct Row {
    std::vector<std::string> texts;
    std::string wire;
  };
  // A bare LF goes out as CR LF, an LF already after a CR gains no second one, and 0xFF is doubled
  // because a single one would start a command.
  const std::vector<Row> rows = {
      {{"a\nb"}, "a\r\nb"},
      {{"a\r\nb"}, "a\r\nb"},
      {{"\n\n"}, "\r\n\r\n"},
      {{"x\r", "\ny"}, "x\r\ny"},  // CR LF split over two sends stays one
      {{"x", "\ny"}, "x\r\ny"},
      {{"c\xff"}, "c\xff\xff"},
      {{"\xff\n"}, "\xff\xff\r\n"},
  };
  for (const Row& r : rows) {
    Conn c;
    // All texts go through the same connection before the output is read, so the encoder has to
    // remember a CR from one call to the next.
    for (const std::string& t : r.texts) c.telnet.send(t);
    EXPECT_EQ(visible(c.sent()), visible(r.wire)) << visible(r.texts[0]);
  }
}

// A client in its own line mode sends Ctrl-C as Interrupt Process; other commands carry no data.
TEST(TelnetTest, InterruptProcessIsCtrlC) {
  constexpr unsigned char IP = 244, NOP = 241, AYT = 246;
  Conn c;
  ASSERT_TRUE(c.telnet.receive("a" + b({IAC, IP}) + "b" + b({IAC, NOP, IAC, AYT}) + "c").ok());
  // Interrupt Process arrives as byte 3 in its place between "a" and "b", while NOP and AYT add
  // nothing.
  EXPECT_EQ(c.data, "a\x03" "bc");
}

TEST(TelnetTest, CompressionDropsTheConnection) {
  Conn c;
  // In the COMPRESS2 option this subnegotiation marks the point after which the stream is
  // compressed, so "later" cannot be read as text.
  const Status s = c.telnet.receive("ok" + b({IAC, SB, COMPRESS2, IAC, SE}) + "later");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("compression"), std::string::npos) << s.message();
  EXPECT_EQ(c.data, "ok");  // what came before is delivered, nothing after
  // The failure is lasting: further input is refused and none of it is delivered.
  const Status again = c.telnet.receive("more\r\n");
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(c.data, "ok");
}

TEST(TelnetTest, OverlongSubnegotiationDropsTheConnection) {
  Conn c;
  const std::string huge = b({IAC, SB, TTYPE, 0}) + std::string(20000, 'x') + b({IAC, SE});
  EXPECT_FALSE(c.telnet.receive(huge).ok());
  // libtelnet would hand the rest of it on as typed data
  EXPECT_TRUE(c.data.empty()) << c.data.size() << " bytes delivered";
  // one just below the limit is fine
  Conn d;
  EXPECT_TRUE(d.telnet.receive(ttype_is(std::string(4000, 'v'))).ok());
  // A 4000-byte name is accepted as a subnegotiation, but only its first 40 characters are kept.
  EXPECT_EQ(d.telnet.terminal_type(), std::string(40, 'v'));
}

}  // namespace
}  // namespace qorzl::server
