// The request head parser: a table of good and bad requests, each fed whole, cut in two at
// every place and fed byte by byte, all of which must end alike; the limits at and just past
// their values; the answer heads.
#include "server/web/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/split.h"

namespace qorzl::server {
namespace {

using testing::visible;
using State = HttpParser::State;
using namespace std::string_literals;

// A request with `count` headers "X-N: v" after the request line and Host.
std::string with_headers(std::size_t count) {
  // Host counts as a header too, so a count of 63 makes 64 headers and a count of 64 makes 65,
  // either side of the default limit.
  std::string r = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (std::size_t i = 0; i < count; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
  return r + "\r\n";
}

// A GET whose request line, CR LF included, is `bytes` long.
std::string request_line_of(std::size_t bytes) {
  // The frame is 16 bytes, so 4096 gives 4080 letters: 5 for "GET /", 4080, and 11 for " HTTP/1.1"
  // with its CR LF. Fewer than 16 bytes would wrap the unsigned subtraction.
  const std::string frame = "GET / HTTP/1.1\r\n";
  return "GET /" + std::string(bytes - frame.size(), 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

// A GET whose one header line "X: vvv", CR LF included, is `bytes` long.
std::string header_line_of(std::size_t bytes) {
  // The 5 is "X: " and CR LF, so 4096 gives 4091 letters; bytes must be at least 5.
  return "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(bytes - 5, 'v') + "\r\n\r\n";
}

// A GET whose whole head is `bytes` long, in header lines of at most 1,000 bytes.
std::string head_of(std::size_t bytes) {
  // Short lines keep the line limit out of play, so the head limit alone decides. For 8192: 25
  // bytes of start, eight lines of 1,000, a last line of 165 with 160 letters, and 2 for the empty
  // line. The 7 below is the last line's "X: " and CR LF plus that empty line. A size leaving
  // fewer than 5 bytes for the last line would wrap the unsigned length.
  std::string r = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (bytes - r.size() - 2 > 1000) r += "X: " + std::string(995, 'v') + "\r\n";
  r += "X: " + std::string(bytes - r.size() - 7, 'v') + "\r\n";
  return r + "\r\n";
}

struct Case {
  const char* name;
  // A std::string can hold a NUL; the row with one needs the s suffix on its literal, or the text
  // would stop there.
  std::string bytes;
  State state;
  int status;  // the error's status; 0 unless state is error
};

// A well-formed version other than 1.0 and 1.1 gives 505, a malformed one 400. A Content-Length of
// very many digits still counts as a body, 413, while -1 is malformed, 400. Limits give 414 for
// the request line and 431 for header lines, their number and the whole head.
std::vector<Case> cases() {
  // The cut rows turn on whether one more byte could end the line: 4095 bytes may yet get their
  // LF, but request_line_of(4098) cut to 4096 lacks both CR and LF and is already full. In the
  // last row 5,998 bytes come first, so the head limit of 8,192 falls 2,194 bytes into the long
  // line, before that line's own 4,096. Both limits give 431, so only the reason can show a feed
  // that stopped at the other one.
  return {
      {"a plain 1.1 GET", "GET / HTTP/1.1\r\nHost: qorzl.example:8080\r\n\r\n", State::complete, 0},
      {"a 1.0 HEAD needs no Host", "HEAD /index.html HTTP/1.0\r\n\r\n", State::complete, 0},
      {"a bracketed IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", State::complete, 0},
      {"Content-Length 0 is no body", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
       State::complete, 0},
      {"bytes above 127 in a value", "GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: caf\xC3\xA9\r\n\r\n",
       State::complete, 0},
      {"the head so far", "GET / HTTP/1.1\r\nHost: a\r\n", State::need_more, 0},
      {"a request line so far", "GET / HTTP/1.1", State::need_more, 0},
      {"64 headers", with_headers(63), State::complete, 0},
      {"a request line at its limit", request_line_of(4096), State::complete, 0},
      {"a header line at its limit", header_line_of(4096), State::complete, 0},
      {"a head at its limit", head_of(8192), State::complete, 0},

      {"POST", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", State::error, 405},
      {"a lower-case get", "get / HTTP/1.1\r\nHost: a\r\n\r\n", State::error, 405},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", State::error, 505},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", State::error, 505},
      {"HTTP/0.9 spelled out", "GET / HTTP/0.9\r\n\r\n", State::error, 505},
      {"no version", "GET /\r\n\r\n", State::error, 400},
      {"a lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", State::error, 400},
      {"a two-digit minor version", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", State::error, 400},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", State::error, 400},
      {"an empty line first", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", State::error, 400},
      {"an absolute target", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", State::error, 400},
      {"a fragment in the target", "GET /#x HTTP/1.1\r\nHost: a\r\n\r\n", State::error, 400},
      {"a control byte in the target", "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", State::error, 400},
      {"lines ended by LF alone", "GET / HTTP/1.1\nHost: a\n\n", State::error, 400},
      {"a header ended by LF alone", "GET / HTTP/1.1\r\nHost: a\n\r\n", State::error, 400},
      {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", State::error, 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", State::error, 400},
      {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", State::error, 400},
      {"a Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", State::error, 400},
      {"a folded header", "GET / HTTP/1.1\r\nHost: a\r\nX: one\r\n two\r\n\r\n", State::error, 400},
      {"a space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", State::error, 400},
      {"a header without a colon", "GET / HTTP/1.1\r\nHost: a\r\nX\r\n\r\n", State::error, 400},
      {"a control byte in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", State::error,
       400},
      {"a NUL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0z\r\n\r\n"s, State::error, 400},
      {"a CR inside a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rz\r\n\r\n", State::error, 400},
      {"a body by Content-Length", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n",
       State::error, 413},
      {"a Content-Length of many digits",
       "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n", State::error,
       413},
      {"a Content-Length that is no number",
       "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", State::error, 400},
      {"a chunked body", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       State::error, 400},
      {"65 headers", with_headers(64), State::error, 431},
      {"a request line past its limit", request_line_of(4097), State::error, 414},
      // A line that has reached its limit without its LF can no longer fit.
      {"a request line one LF short of its limit", request_line_of(4096).substr(0, 4095),
       State::need_more, 0},
      {"a request line at its limit but for CR LF", request_line_of(4098).substr(0, 4096),
       State::error, 414},
      {"a head one LF short of its limit", head_of(8192).substr(0, 8191), State::need_more, 0},
      {"a head at its limit but for the LF", head_of(8193).substr(0, 8192), State::error, 431},
      {"a request line past its limit, no end", "GET /" + std::string(5000, 'a'), State::error,
       414},
      {"a header line past its limit", header_line_of(4097), State::error, 431},
      {"a header line past its limit, no end",
       "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(5000, 'v'), State::error, 431},
      {"a head past its limit", head_of(8193), State::error, 431},
      // Over both limits: the head's is reached first, however the bytes are cut.
      {"a header line past both limits, the head's first",
       head_of(6000).substr(0, 5998) + "X: " + std::string(5000, 'v') + "\r\n\r\n", State::error,
       431},
  };
}

// Holds copies, since the parser they are read from ends with parse().
struct Outcome {
  State state;
  int status;
  std::string reason;
  HttpRequest request;
};

// Feeding goes on past an error or a complete head, so the result relies on an ended parser
// staying as it is.
Outcome parse(const std::vector<std::string>& reads) {
  HttpParser p;
  for (const std::string& r : reads) p.feed(r);
  return {p.state(), p.error_status(), p.error_reason(), p.request()};
}

// A request of n bytes, n under 300, gives n + 1 feeds: whole, n - 1 cuts and single bytes. A head
// of 8192 gives 85 cuts.
std::vector<std::vector<std::string>> feeds(const std::string& bytes) {
  std::vector<std::vector<std::string>> out = {{bytes}};
  // Cuts in two everywhere for the short requests; the long ones at every 97th byte.
  const std::size_t step = bytes.size() < 300 ? 1 : 97;
  for (std::size_t i = 1; i < bytes.size(); i += step) {
    out.push_back({bytes.substr(0, i), bytes.substr(i)});
  }
  std::vector<std::string> one_by_one;
  for (char c : bytes) one_by_one.emplace_back(1, c);
  out.push_back(one_by_one);
  return out;
}

TEST(HttpParserTest, EveryWayOfFeedingEndsAlike) {
  for (const Case& c : cases()) {
    // The table holds no reason texts: the whole feed's reason is the measure, so wording may
    // change but must not depend on the cuts.
    const std::string reason = parse({c.bytes}).reason;
    for (const auto& reads : feeds(c.bytes)) {
      const Outcome o = parse(reads);
      EXPECT_EQ(o.state, c.state) << c.name << ", " << testing::describe(reads);
      EXPECT_EQ(o.status, c.status) << c.name << ", " << testing::describe(reads);
      EXPECT_EQ(o.reason, reason) << c.name << ", " << testing::describe(reads);
    }
  }
}

TEST(HttpParserTest, TheRequestAsParsed) {
  HttpParser p;
  ASSERT_EQ(p.feed("HEAD /ws?x=1&y HTTP/1.0\r\nhOsT: Qorzl:8080\r\nUpgrade:\t WebSocket \r\n"
                   "Connection: keep-alive,  Upgrade\r\nX-Forwarded-For: 10.0.0.1\r\n"
                   "x-forwarded-for: 10.0.0.2\r\n\r\n"),
            State::complete);
  const HttpRequest& r = p.request();
  EXPECT_EQ(r.method, "HEAD");
  EXPECT_EQ(r.target, "/ws?x=1&y");
  EXPECT_EQ(r.path(), "/ws");
  EXPECT_EQ(r.minor, 0);
  EXPECT_EQ(r.header("HOST"), "Qorzl:8080");
  EXPECT_EQ(r.header("upgrade"), "WebSocket");
  // Headers whose names differ only in case are joined with ", " in order of arrival.
  EXPECT_EQ(r.header("X-Forwarded-For"), "10.0.0.1, 10.0.0.2");
  EXPECT_EQ(r.header("Origin"), std::nullopt);
  EXPECT_TRUE(r.has_token("connection", "UPGRADE"));
  EXPECT_TRUE(r.has_token("Upgrade", "websocket"));
  // Only a whole token counts, not the beginning of one.
  EXPECT_FALSE(r.has_token("Connection", "upgrad"));
  EXPECT_FALSE(r.has_token("Origin", "x"));
}

TEST(HttpParserTest, BytesAfterTheHeadAreLeftAndLaterOnesIgnored) {
  HttpParser p;
  EXPECT_EQ(p.feed("GET /ws HTTP/1.1\r\nHost: a\r"), State::need_more);
  EXPECT_EQ(p.rest(), "");
  // The LF ends the Host line held back at its CR, CR LF ends the head, and the 5 bytes left
  // become rest().
  EXPECT_EQ(p.feed("\n\r\n\x81\x05hel"), State::complete);
  EXPECT_EQ(visible(p.rest()), visible("\x81\x05hel"));
  // "lo" is not added to rest(): once the head is complete, the caller has to keep later bytes
  // itself.
  EXPECT_EQ(p.feed("lo"), State::complete);
  EXPECT_EQ(visible(p.rest()), visible("\x81\x05hel"));

  // A refusal is final: the good request fed next neither revives the parser nor changes the 405.
  HttpParser bad;
  EXPECT_EQ(bad.feed("PUT / HTTP/1.1\r\n"), State::error);
  EXPECT_EQ(bad.feed("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), State::error);
  EXPECT_EQ(bad.error_status(), 405);
  EXPECT_FALSE(bad.error_reason().empty());
}

TEST(HttpParserTest, SmallerLimitsAreKept) {
  const HttpLimits tight{.head_bytes = 64, .line_bytes = 32, .headers = 1};
  struct Row {
    const char* name;
    std::string bytes;
    int status;
  };
  // For a line limit of 32, 5 + 20 + 11 = 36 is too long and 5 + 16 + 11 = 32 just fits. The last
  // row's lines are 32 and 31 bytes, but with 2 for the empty line they make 65, one past the
  // head's 64. Host alone uses up the one header allowed.
  const Row rows[] = {
      {"fits", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"a second header", "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n\r\n", 431},
      {"a long request line", "GET /" + std::string(20, 'a') + " HTTP/1.1\r\n", 414},
      {"a request line at its limit",
       "GET /" + std::string(16, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"a long head of short lines",
       "GET /" + std::string(16, 'a') + " HTTP/1.1\r\nHost: " + std::string(23, 'h') + "\r\n\r\n",
       431},
  };
  for (const Row& row : rows) {
    HttpParser p(tight);
    p.feed(row.bytes);
    EXPECT_EQ(p.error_status(), row.status) << row.name;
  }
}

TEST(HttpAnswerTest, ErrorsCloseAndHeadLeavesOutTheBody) {
  const std::string get = http_error(405, false, {{"Allow", "GET, HEAD"}});
  EXPECT_EQ(get.substr(0, get.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(get.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
  EXPECT_NE(get.find("\r\nConnection: close\r\n"), std::string::npos);
  const std::string body = get.substr(get.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "405 Method Not Allowed\n");
  EXPECT_NE(get.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);

  const std::string head = http_error(405, true, {{"Allow", "GET, HEAD"}});
  // Byte for byte the other answer cut before its body, so Content-Length still says 23 though
  // nothing follows.
  EXPECT_EQ(head, get.substr(0, get.size() - body.size()));
}

}  // namespace
}  // namespace qorzl::server
