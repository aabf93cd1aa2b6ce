// The tests' HTTP and websocket clients (see ws_client.h).
#include "tests/net/ws_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <random>

namespace qorzl::nettest {

namespace {

using Clock = std::chrono::steady_clock;

// Speaks HTTP and the client side of websockets over a loopback socket, so that tests see the
// server's answers as they came. The constructor sends the upgrade, keeps bytes that follow the
// answer's head in wire_, and either stores a refusal or goes on to frames. From then on read_more
// adds bytes to wire_ and take_frame cuts whole frames off its front into data_, pongs_ and
// close_code_. Outgoing frames are built in frame(), which moves mask_state_ on at each call. Once
// a close frame or a refusal is handled, fd_ is -1 and sending reports a test failure.
std::string base64(const unsigned char* p, std::size_t n) {
  // Four characters for each three bytes begun: the 16-byte nonce gives 24, a 20-byte SHA-1 digest
  // 28. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p,
                                  static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// The accept value the protocol asks of a server for the key, computed here on its own.
std::string expected_accept(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return base64(digest, sizeof digest);
}

// Appends what arrives within `wait` to *into; false on the close, a reset or no bytes.
bool receive_some(int fd, std::chrono::milliseconds wait, std::string* into, bool* closed) {
  pollfd p{fd, POLLIN, 0};
  // A timeout returns false with *closed untouched, so callers can tell a quiet socket from a
  // closed one.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[16384];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) {
    *closed = true;
    return false;
  }
  into->append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The status line and headers of an answer head (without its closing empty line).
void parse_head(std::string_view head, HttpAnswer* a) {
  std::size_t at = head.find("\r\n");
  const std::string_view status_line = head.substr(0, at);
  // Twelve characters are the shortest line with a whole code, as in "HTTP/1.1 101"; anything else
  // leaves status at 0.
  if (status_line.substr(0, 9) == "HTTP/1.1 " && status_line.size() >= 12) {
    a->status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  }
  while (at != std::string_view::npos) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view line = head.substr(start, at == std::string_view::npos ? at : at - start);
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped; `at` has already moved on, so the loop still advances.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A header that comes twice keeps its last value.
    a->headers[lower(line.substr(0, colon))] = std::string(value);
  }
}

// Splits what came into head and body; false while the head is not all in.
bool split_answer(const std::string& got, HttpAnswer* a, std::string* rest) {
  const std::size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  parse_head(std::string_view(got).substr(0, end), a);
  *rest = got.substr(end + 4);
  return true;
}

}  // namespace

HttpAnswer http_request(int port, std::string_view request, std::chrono::seconds timeout) {
  const int fd = connect_loopback(port);
  send_all(fd, request);
  // Reading goes in slices of 200 ms so that the deadline is checked between them; a silent server
  // can overrun it by about one slice.
  const auto deadline = Clock::now() + timeout;
  std::string got;
  HttpAnswer a;
  while (!a.closed && Clock::now() < deadline) receive_some(fd, std::chrono::milliseconds(200), &got, &a.closed);
  close(fd);
  // Without a complete head the status stays 0 and the body holds all that came, so a test can
  // still show it.
  if (!split_answer(got, &a, &a.body)) a.body = got;
  return a;
}

HttpAnswer http_get(int port, std::string_view path, std::string_view method) {
  // http_request reads until the close, so without "Connection: close" a server that keeps
  // connections open would cost the whole timeout.
  return http_request(port, std::string(method) + " " + std::string(path) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n");
}

// ---- WsClient ---------------------------------------------------------------------------

WsClient::WsClient(int port, WsOptions options) {
  fd_ = connect_loopback(port);
  unsigned char nonce[16];
  std::random_device random;
  for (unsigned char& b : nonce) b = static_cast<unsigned char>(random());
  // Xorshift never leaves zero, so the low bit is set to keep the state from starting there.
  mask_state_ = random() | 1u;
  const std::string key = base64(nonce, sizeof nonce);
  const std::string origin =
      options.origin.empty() ? "http://127.0.0.1:" + std::to_string(port) : options.origin;
  std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\n";
  request += "Origin: " + origin + "\r\n";
  for (const std::string& h : options.extra_headers) request += h + "\r\n";
  send_all(fd_, request + "\r\n");

  const auto deadline = Clock::now() + kWait;
  std::string got;
  HttpAnswer answer;
  // The read that completes the head may also hold the first frames; split_answer puts those bytes
  // in wire_ for take_frame.
  while (!split_answer(got, &answer, &wire_) && !closed_ && Clock::now() < deadline) {
    receive_some(fd_, std::chrono::milliseconds(200), &got, &closed_);
  }
  // A missing accept header reads as an empty string here, which cannot equal the 28 characters
  // expected.
  upgraded_ = answer.status == 101 && answer.headers["sec-websocket-accept"] == expected_accept(key);
  if (!upgraded_) {
    // What a refusal says comes before the server's close.
    while (!closed_ && Clock::now() < deadline) {
      receive_some(fd_, std::chrono::milliseconds(200), &wire_, &closed_);
    }
    refusal_ = std::move(answer);
    refusal_.body = std::move(wire_);
    refusal_.closed = closed_;
    wire_.clear();
    closed_ = true;
    close(fd_);
    fd_ = -1;
    return;
  }
  // The page sends its size as the socket opens, before it reads what came.
  if (options.cols > 0 && options.rows > 0) resize(options.cols, options.rows);
  // Frames that came along with the head are decoded now, since read_more would first wait for new
  // bytes.
  while (take_frame()) {
  }
}

void WsClient::send_bytes(std::string_view bytes) {
  if (fd_ < 0) {
    ADD_FAILURE() << "the websocket is closed";
    return;
  }
  send_wire(bytes);
}

void WsClient::send_frame(unsigned first, std::string_view payload) {
  send_bytes(frame(first, payload));
}

// The second byte carries the mask bit 0x80 and a length up to 125, or 126 or 127 to announce a
// longer one in 2 or 8 bytes, high byte first. A payload of 300 bytes gives 0xFE 0x01 0x2C.
std::string WsClient::frame(unsigned first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(std::uint64_t{n} >> shift);
  }
  // A fresh mask a frame, as a browser does (xorshift: any bytes will do, not the same ones).
  mask_state_ ^= mask_state_ << 13;
  mask_state_ ^= mask_state_ >> 17;
  mask_state_ ^= mask_state_ << 5;
  char mask[4];
  std::memcpy(mask, &mask_state_, 4);
  f.append(mask, 4);
  // XOR with the same four bytes, repeated, gives the payload back at the server.
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

void WsClient::send_raw(std::string_view bytes) { send_frame(0x82, bytes); }

void WsClient::resize(std::uint16_t cols, std::uint16_t rows) {
  send_frame(0x81, "{\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}");
}

// A frame that is not all in leaves wire_ as it was, and the next call starts again from its first
// byte. The bytes 0x82 0x7E 0x01 0x2C read as a length of 126, so two more bytes give 300 and the
// payload starts at 4.
bool WsClient::take_frame() {
  if (wire_.size() < 2) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(wire_[i]); };
  const unsigned opcode = byte(0) & 0x0F;
  if (byte(1) & 0x80) ADD_FAILURE() << "the server masked a frame";
  std::size_t at = 2;
  std::uint64_t len = byte(1) & 0x7F;
  const std::size_t extended = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (wire_.size() < at + extended) return false;
  if (extended > 0) {
    len = 0;
    for (std::size_t i = 0; i < extended; ++i) len = len << 8 | byte(at + i);
    at += extended;
  }
  if (wire_.size() - at < len) return false;
  const std::string payload = wire_.substr(at, static_cast<std::size_t>(len));
  wire_.erase(0, at + static_cast<std::size_t>(len));
  switch (opcode) {
    case 0x0:  // a continuation: its data joins the message's, as it would on the screen
    case 0x1:
    case 0x2:
      data_ += payload;
      break;
    case 0x8:
      // The code is two bytes, high byte first: 0x03 0xE8 is 1000.
      close_code_ = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8 |
                                           static_cast<unsigned char>(payload[1]))
                                        : 1005;
      if (!close_sent_) {
        // The answer is the last word, sent if the socket takes it now: a server flooded with
        // more than it read may have reset the connection, or stopped reading, by then.
        const std::string answer = frame(0x88, payload.substr(0, 2));
        (void)::send(fd_, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      close_sent_ = true;
      closed_ = true;
      close(fd_);
      fd_ = -1;
      // False ends the callers' loops, so bytes behind a close frame are not decoded.
      return false;
    case 0x9:
      // A pong must carry the ping's payload back unchanged.
      send_frame(0x8A, payload);
      break;
    case 0xA:
      pongs_.push_back(payload);
      break;
    default:
      ADD_FAILURE() << "the server sent a frame of opcode " << opcode;
  }
  return true;
}

// True means that bytes came, even if they do not complete a frame yet.
bool WsClient::read_more(std::chrono::milliseconds wait) {
  if (closed_) return false;
  if (!receive_some(fd_, wait, &wire_, &closed_)) {
    // Earlier calls have already decoded each whole frame, so a close here loses at most a partial
    // one.
    if (closed_) {
      close(fd_);
      fd_ = -1;
    }
    return false;
  }
  while (take_frame()) {
  }
  return true;
}

}  // namespace qorzl::nettest
