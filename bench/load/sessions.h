// The load's connections: the tests' own clients (telnet, ssh, websocket) logged in, or a
// telnet client of the floor's echo server, behind one small interface a poll loop drives.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qorzl::load {

enum class Transport { telnet, ssh, web, floor };
const char* transport_name(Transport t);

class Conn {
 public:
  virtual ~Conn() = default;
  virtual int fd() const = 0;  // to wait on; -1 once closed
  virtual void send_line(std::string_view line) = 0;
  virtual void poll() = 0;  // reads what is there now, never waits
  virtual const std::string& text() const = 0;  // read since the last clear_text
  virtual void clear_text() = 0;
  virtual bool closed() const = 0;
  // libssh may take bytes off the socket while it sends: poll after every send.
  virtual bool buffers_reads() const { return false; }
};

// The account name of load session i; every one has the same password.
std::string account(int i);
inline constexpr std::string_view kPassword = "load-password";

// Connects to port and, except for the floor, logs in as account(session) and waits for the
// top prompt. Null, with the reason in *error, when that fails.
std::unique_ptr<Conn> connect(Transport t, int port, int session, std::string* error);

}  // namespace qorzl::load
