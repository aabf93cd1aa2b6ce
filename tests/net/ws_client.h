// The web listener's clients for the end-to-end tests, written apart from the server's code:
// one HTTP request read to the connection's close, and a websocket client (the upgrade, a
// masked-frame writer and a frame reader) that types and waits as the telnet Client does.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/net/harness.h"

namespace qorzl::nettest {

struct HttpAnswer {
  int status = 0;                              // 0: no status line came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;  // the server closed the connection within the timeout
};

// Sends the bytes of a request as they are and reads the answer until the server closes.
HttpAnswer http_request(int port, std::string_view request, std::chrono::seconds timeout = kWait);
// A plain GET (or another method) of path with Host and Connection: close.
HttpAnswer http_get(int port, std::string_view path, std::string_view method = "GET");

struct WsOptions {
  std::string origin;  // the Origin header; "" sends http://127.0.0.1:PORT, as the page would
  std::vector<std::string> extra_headers;  // whole lines without CR LF ("X-Forwarded-For: ...")
  // The size message the page sends right after the upgrade; 0: none is sent.
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

class WsClient final : public LineClient {
 public:
  // Connects and upgrades; upgraded() tells whether the server answered 101 with the right
  // accept value; if not, the answer is in refusal() and the connection is closed.
  explicit WsClient(int port, WsOptions options = {});
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool upgraded() const { return upgraded_; }
  const HttpAnswer& refusal() const { return refusal_; }

  // Keystrokes as one binary message; Enter is CR, as xterm.js sends it.
  void send_raw(std::string_view bytes);
  void send_line(std::string_view line) override { send_raw(std::string(line) + "\r"); }
  // The page's size message {"cols":N,"rows":M}, a text message.
  void resize(std::uint16_t cols, std::uint16_t rows) override;
  // One frame as given (fin bit and opcode in `first`), masked; for fragments and pings.
  void send_frame(unsigned first, std::string_view payload);

  // The status code of the server's close frame; 0 while none came (1005: one without code).
  int close_code() const { return close_code_; }
  // The payloads of the server's pongs, in order.
  const std::vector<std::string>& pongs() const { return pongs_; }

 private:
  bool read_more(std::chrono::milliseconds wait) override;
  std::string data_wire(std::string_view bytes) override { return frame(0x82, bytes); }
  std::string frame(unsigned first, std::string_view payload);  // masked afresh
  void send_bytes(std::string_view bytes);
  bool take_frame();  // one whole frame from wire_; false when it is not all in yet

  bool upgraded_ = false;
  HttpAnswer refusal_;
  std::string wire_;     // bytes read and not yet decoded
  std::string message_;  // fragments of the message in progress
  int close_code_ = 0;
  bool close_sent_ = false;
  std::vector<std::string> pongs_;
  std::uint32_t mask_state_ = 0x9E3779B9u;
};

}  // namespace qorzl::nettest
