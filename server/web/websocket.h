// The server side of a websocket without I/O: the answer to the opening handshake, then the
// frames of one connection through wslay, read from and written to memory buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "server/loop/outbuf.h"
#include "server/web/frame_cuts.h"
#include "server/web/http.h"

struct wslay_event_context;

namespace qorzl::server {

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key: the base64 of the SHA-1
// of the key followed by the protocol's fixed GUID.
std::string websocket_accept(std::string_view key);

// What an upgrade request deserves: status 101 and the accept value, or the error status
// (400 for a request that is no valid upgrade, 426 for a protocol version other than 13)
// with the reason. The Origin is not looked at here.
struct UpgradeAnswer {
  int status = 0;
  std::string accept;
  std::string reason;
};
UpgradeAnswer check_upgrade(const HttpRequest& request);

// The whole 101 answer head for an accepted upgrade.
std::string upgrade_response(std::string_view accept);

class WebSocket {
 public:
  enum class Kind { text, binary };
  // Takes one whole message from the client. It runs after decoding has returned, so it may
  // send; it must not destroy the WebSocket.
  using MessageHandler = std::function<void(Kind kind, std::string_view message)>;

  static constexpr std::size_t kMaxMessage = 64 * 1024;

  // Frames go to out, which must outlive this object. Throws std::bad_alloc when wslay
  // cannot make its state.
  WebSocket(OutputBuffer& out, MessageHandler on_message, std::size_t max_message = kMaxMessage);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Decodes frames from the client: each whole text or binary message (fragments joined) to
  // the handler, in order; a ping answered with a pong. Returns Invalid, naming why, when the
  // connection is to end: the client's close (answered with the same code), a protocol
  // error such as an unmasked frame (closed with 1002), text that is not UTF-8 (1007), a
  // message over max_message bytes (1009). The closing frame is already in out then, and
  // the messages decoded before that point were delivered; after it, every call returns
  // the same status and decodes nothing.
  Status receive(std::string_view wire);

  // Queues one unmasked message; nothing once a close was sent or queued.
  void send(Kind kind, std::string_view message);
  // Queues a close frame with the code (1000 when all is well); nothing after the first.
  void close(std::uint16_t code = 1000);

  // A close frame went out, or came in.
  bool close_sent() const;
  bool close_received() const;

 private:
  struct Free {
    void operator()(wslay_event_context* ctx) const;
  };
  struct Callbacks;
  void flush();
  void decode(std::string_view piece);

  OutputBuffer& out_;
  MessageHandler on_message_;
  FrameCuts cuts_;
  std::string_view input_;  // the piece wslay is reading, the part it has not read yet
  std::vector<std::pair<Kind, std::string>> messages_;  // decoded in the receive() in progress
  Status failure_;
  bool closed_here_ = false;  // we wrote the close frame ourselves, past wslay
  std::unique_ptr<wslay_event_context, Free> ctx_;
};

}  // namespace qorzl::server
