// wslay's event API with callbacks that only move bytes: reads come from the receive() in
// progress and end with WOULDBLOCK when it is used up; writes always go whole to the output
// buffer, so one wslay_event_send() empties wslay's queue. SHA-1 is OpenSSL's (libcrypto,
// which libssh already brings), base64 libsodium's.
#include "server/web/websocket.h"

#include <openssl/evp.h>
#include <sodium.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <new>

namespace qorzl::server {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool valid_key(std::string_view key) {
  unsigned char nonce[16];
  std::size_t length = 0;
  const char* end = nullptr;
  const int r = sodium_base642bin(nonce, sizeof nonce, key.data(), key.size(), nullptr, &length,
                                  &end, sodium_base64_VARIANT_ORIGINAL);
  return r == 0 && length == sizeof nonce && end == key.data() + key.size();
}

std::string close_reason(std::uint16_t code) {
  switch (code) {
    case WSLAY_CODE_PROTOCOL_ERROR: return "a websocket protocol error (1002)";
    case WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA: return "websocket text that is not UTF-8 (1007)";
    case WSLAY_CODE_MESSAGE_TOO_BIG: return "a websocket message over its limit (1009)";
    default: return "the websocket closed with " + std::to_string(code);
  }
}

}  // namespace

std::string websocket_accept(std::string_view key) {
  const std::string input = std::string(key) + std::string(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    throw std::bad_alloc();  // only a library without SHA-1 or without memory gets here
  }
  char encoded[sodium_base64_ENCODED_LEN(EVP_MAX_MD_SIZE, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(encoded, sizeof encoded, digest, size, sodium_base64_VARIANT_ORIGINAL);
  return encoded;
}

UpgradeAnswer check_upgrade(const HttpRequest& request) {
  if (request.method != "GET" || request.minor != 1) {
    return {400, "", "a websocket opens with an HTTP/1.1 GET"};
  }
  if (!request.has_token("upgrade", "websocket") || !request.has_token("connection", "upgrade")) {
    return {400, "", "the request asks for no websocket upgrade"};
  }
  const std::optional<std::string> version = request.header("sec-websocket-version");
  if (!version) return {400, "", "the request names no websocket version"};
  if (*version != "13") return {426, "", "only websocket version 13 is spoken"};
  const std::optional<std::string> key = request.header("sec-websocket-key");
  if (!key || !valid_key(*key)) return {400, "", "the websocket key is not 16 bytes in base64"};
  return {101, websocket_accept(*key), ""};
}

std::string upgrade_response(std::string_view accept) {
  return http_head(101, {{"Upgrade", "websocket"},
                         {"Connection", "Upgrade"},
                         {"Sec-WebSocket-Accept", std::string(accept)}});
}

struct WebSocket::Callbacks {
  static WebSocket& self(void* user) { return *static_cast<WebSocket*>(user); }

  static ssize_t recv(wslay_event_context* ctx, std::uint8_t* buf, std::size_t len, int,
                      void* user) {
    std::string_view& in = self(user).input_;
    if (in.empty()) {
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    const std::size_t n = std::min(len, in.size());
    std::copy_n(in.data(), n, buf);
    in.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }

  static ssize_t send(wslay_event_context*, const std::uint8_t* data, std::size_t len, int,
                      void* user) {
    self(user).out_.append(std::string_view(reinterpret_cast<const char*>(data), len));
    return static_cast<ssize_t>(len);
  }

  static void message(wslay_event_context*, const wslay_event_on_msg_recv_arg* arg, void* user) {
    if (arg->opcode != WSLAY_TEXT_FRAME && arg->opcode != WSLAY_BINARY_FRAME) return;
    self(user).messages_.emplace_back(
        arg->opcode == WSLAY_TEXT_FRAME ? Kind::text : Kind::binary,
        std::string(reinterpret_cast<const char*>(arg->msg), arg->msg_length));
  }
};

void WebSocket::Free::operator()(wslay_event_context* ctx) const { wslay_event_context_free(ctx); }

WebSocket::WebSocket(OutputBuffer& out, MessageHandler on_message, std::size_t max_message)
    : out_(out), on_message_(std::move(on_message)) {
  const wslay_event_callbacks callbacks = {
      &Callbacks::recv, &Callbacks::send, nullptr, nullptr, nullptr, nullptr, &Callbacks::message};
  wslay_event_context* ctx = nullptr;
  if (wslay_event_context_server_init(&ctx, &callbacks, this) != 0) throw std::bad_alloc();
  ctx_.reset(ctx);
  wslay_event_config_set_max_recv_msg_length(ctx, max_message);
}

WebSocket::~WebSocket() = default;

void WebSocket::flush() {
  if (wslay_event_send(ctx_.get()) != 0 && failure_.ok()) {
    failure_ = Status::Invalid("the websocket could not queue its output");
  }
}

void WebSocket::decode(std::string_view piece) {
  input_ = piece;
  const int r = wslay_event_recv(ctx_.get());
  input_ = {};
  if (r == WSLAY_ERR_CALLBACK_FAILURE) {
    // Our callbacks never fail, so this is a frame wslay's framing layer refused (a control
    // frame too long or fragmented, a length not in its shortest form). wslay queued a close
    // without a code for it; the protocol error's own close goes out instead.
    wslay_event_shutdown_write(ctx_.get());
    out_.append(std::string_view("\x88\x02\x03\xea", 4));
    closed_here_ = true;
    failure_ = Status::Invalid(close_reason(WSLAY_CODE_PROTOCOL_ERROR));
  } else if (r != 0) {
    failure_ = Status::Invalid("the websocket ran out of memory");
  } else {
    flush();
    if (wslay_event_get_close_received(ctx_.get())) {
      failure_ = Status::Invalid(
          "the caller closed the websocket (" +
          std::to_string(wslay_event_get_status_code_received(ctx_.get())) + ")");
    } else if (!wslay_event_get_read_enabled(ctx_.get())) {
      failure_ = Status::Invalid(close_reason(wslay_event_get_status_code_sent(ctx_.get())));
    }
  }
}

Status WebSocket::receive(std::string_view wire) {
  if (!failure_.ok()) return failure_;
  // A piece at a time, each answered before the next: a pong goes out before a later close.
  for (const std::string& piece : cuts_.take(wire)) {
    decode(piece);
    if (!failure_.ok()) break;
  }
  std::vector<std::pair<Kind, std::string>> messages;
  messages.swap(messages_);
  // Outside wslay's callbacks, so the handler may send freely.
  for (const auto& [kind, message] : messages) {
    if (on_message_) on_message_(kind, message);
  }
  return failure_;
}

void WebSocket::send(Kind kind, std::string_view message) {
  const wslay_event_msg msg = {
      static_cast<std::uint8_t>(kind == Kind::text ? WSLAY_TEXT_FRAME : WSLAY_BINARY_FRAME),
      reinterpret_cast<const std::uint8_t*>(message.data()), message.size()};
  if (wslay_event_queue_msg(ctx_.get(), &msg) == 0) flush();
}

void WebSocket::close(std::uint16_t code) {
  if (wslay_event_queue_close(ctx_.get(), code, nullptr, 0) == 0) flush();
}

bool WebSocket::close_sent() const {
  return closed_here_ || wslay_event_get_close_sent(ctx_.get()) != 0;
}
bool WebSocket::close_received() const { return wslay_event_get_close_received(ctx_.get()) != 0; }

}  // namespace qorzl::server
