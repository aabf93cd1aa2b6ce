// One connection of the web listener as a transport: an HTTP request for the page or one of
// its files, answered and then closed; or GET /ws, upgraded to a websocket that carries the
// session. Keystrokes come as binary messages; the page tells its window size by a text
// message {"cols":N,"rows":M} (any other text message is data too); the session's text goes
// out as binary messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "server/loop/clock.h"
#include "server/loop/outbuf.h"
#include "server/transport.h"
#include "server/web/http.h"
#include "server/web/site.h"
#include "server/web/websocket.h"

namespace qorzl::server {

class Web final : public Transport {
 public:
  // How long the first prompt waits for the page's window size.
  static constexpr std::chrono::seconds kSettleTime{1};
  // How long a connection may take to send its whole request head.
  static constexpr std::chrono::seconds kRequestTime{10};

  // peer is the connection's numeric address; site is shared by the listener's connections.
  // Throws std::bad_alloc when the websocket cannot make its state.
  Web(DataHandler on_data, TimePoint connected_at, std::string peer,
      std::shared_ptr<const WebSite> site);
  ~Web() override;
  Web(const Web&) = delete;
  Web& operator=(const Web&) = delete;

  std::string_view name() const override { return "web"; }

  // Before the upgrade: takes the request head, then queues the answer (the file, 404, 403
  // for /ws from another origin, the parser's error status) and ignores everything after
  // it; returns ok. After: decodes websocket frames, the data of the messages to the
  // handler and a size message to width()/height(); a status that is not ok is
  // WebSocket::receive's, and output() then ends with the closing frame.
  Status receive(std::string_view wire) override;

  // Queues text for the page as one binary message. Text sent before the upgrade is held
  // and goes out right after it; it is dropped when the connection is a plain request.
  void send(std::string_view text) override;
  // Closes the websocket (1000); before the upgrade, it is closed as soon as it opens.
  void finish() override;

  OutputBuffer& output() override { return out_; }
  const OutputBuffer& output() const override { return out_; }

  // xterm.js leaves the echo to the host.
  bool host_echoes() const override { return true; }
  // The page told its window size, or the settle time has passed.
  bool settled(TimePoint now) const override;
  TimePoint settle_deadline() const override { return settle_deadline_; }
  // The size from the page's latest size message; 0 until one came.
  std::uint16_t width() const override { return width_; }
  std::uint16_t height() const override { return height_; }
  // The page's terminal is xterm.js: "xterm-256color".
  const std::string& terminal_type() const override;

  // The request was answered with a file or an error: once output() is sent, the
  // connection ends. False while the request head is still coming and after an upgrade.
  bool response_only() const { return response_only_; }
  // GET /ws was accepted: the session's bytes run over the websocket now.
  bool upgraded() const { return socket_ != nullptr; }
  // The request head must have come by then, or the connection is dropped.
  TimePoint request_deadline() const { return request_deadline_; }
  // The caller's address named by a trusted proxy's X-Forwarded-For; empty when the peer is
  // no trusted proxy, the header is absent or names no address, or the head is not in yet.
  std::string forwarded_for() const { return forwarded_for_; }

 private:
  void answer(const HttpRequest& request);
  void answer_file(const HttpRequest& request, const WebAsset& file);
  void refuse(int status, bool head_only, std::vector<HttpHeader> extra = {});
  void open(std::string_view accept);
  void on_message(WebSocket::Kind kind, std::string_view message);

  DataHandler on_data_;
  std::string peer_;
  std::shared_ptr<const WebSite> site_;
  TimePoint settle_deadline_;
  TimePoint request_deadline_;
  OutputBuffer out_;
  HttpParser parser_;
  std::unique_ptr<WebSocket> socket_;
  bool response_only_ = false;
  bool finish_on_open_ = false;
  bool size_known_ = false;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::string held_;     // text sent before the upgrade
  std::string decoded_;  // data of the receive() in progress
  std::string forwarded_for_;
};

// The window size a page's text message tells, "{"cols":N,"rows":M}" with the two members in
// either order and white space between tokens, each 1 to 65535; nullopt for any other text.
struct WindowSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
std::optional<WindowSize> parse_window_size(std::string_view message);

}  // namespace qorzl::server
