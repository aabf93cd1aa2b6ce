// What a session needs of the protocol its caller speaks: bytes read from the wire in, the
// data they carry out; text for the caller in, the bytes to write out; what the peer tells of
// its terminal. Telnet is one implementation, without I/O; ssh, whose library reads and
// writes the socket itself, is another. The login, the line editor, the character set, colour
// and the pager sit above this and know nothing of the protocol.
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

  // The protocol's name, for the console: "telnet", "ssh".
  virtual std::string_view name() const = 0;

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

  // ---- The socket ----------------------------------------------------------------------
  // A protocol framed on the plain byte stream leaves the socket to the session: it reads the
  // socket into receive() and writes output() to it. One whose library talks to the socket
  // itself says so; then the session never reads or writes the socket, calls pump() on each
  // of its events and push() to send what output() holds.
  virtual bool owns_socket() const { return false; }
  // Lets the library read and write what the socket allows and handle what came, then hands
  // the data to the handler. closed: the peer ended the connection. A status that is not ok
  // names why the connection must be dropped.
  struct Pumped {
    Status status;
    bool closed = false;
  };
  virtual Pumped pump() { return {}; }
  // Moves output() on towards the socket; true while the socket must be watched for writing.
  virtual bool push() { return false; }
  // Data is taken only while on; off, the peer's data waits in the protocol, whose flow
  // control stops the peer.
  virtual void take_data(bool /*on*/) {}
  // Whether the library may have read what came while push() sent (it polls its socket then
  // too), so pump() must run again though the socket may have nothing more to tell.
  virtual bool wants_pump() const { return false; }
  // For a protocol that owns the socket: whether its read events are wanted now (off while
  // the peer waits on an answer of ours, so a peer that does not wait cannot pile up more).
  virtual bool wants_read() const { return true; }
};

}  // namespace qorzl::server
