// What a session needs of the protocol its caller speaks, without I/O: bytes read from the
// wire in, the data they carry out; text for the caller in, the bytes to write out; what the
// peer tells of its terminal. Telnet is one implementation; the login, the line editor, the
// character set, colour and the pager sit above this and know nothing of the protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "server/loop/clock.h"
#include "server/loop/outbuf.h"

namespace qorzl::server {

class Transport {
 public:
  // Receives the data of one receive() call, protocol framing removed, line ends untouched.
  // It runs after the protocol's own decoding has returned; it must not destroy the transport.
  using DataHandler = std::function<void(std::string_view data)>;

  virtual ~Transport() = default;

  // Decodes bytes read from the wire: data to the handler, protocol answers to output(). A
  // status that is not ok names why the connection must be dropped; data decoded before that
  // point was delivered.
  virtual Status receive(std::string_view wire) = 0;
  // Queues text for the caller: its bytes as the caller's terminal is to get them.
  virtual void send(std::string_view text) = 0;
  // The protocol's own ending before the connection closes (a close frame, an end of
  // channel); nothing for a protocol that ends with the connection.
  virtual void finish() {}

  // The encoded bytes waiting for the socket; the caller writes and consumes them.
  virtual OutputBuffer& output() = 0;
  virtual const OutputBuffer& output() const = 0;

  // The caller's side does not echo what is typed, so the host does.
  virtual bool host_echoes() const = 0;
  // What the peer tells of its terminal (type, size) is known, refused or no longer waited
  // for at now.
  virtual bool settled(TimePoint now) const = 0;
  // When settled() turns true at the latest.
  virtual TimePoint settle_deadline() const = 0;
  // The window size last reported; 0 when none was.
  virtual std::uint16_t width() const = 0;
  virtual std::uint16_t height() const = 0;
  // The terminal type as the peer named it, cleaned (see clean_terminal_type); empty when
  // none was named.
  virtual const std::string& terminal_type() const = 0;
};

}  // namespace qorzl::server
