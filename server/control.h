// The control socket of a running host: a Unix stream socket in its data directory (mode
// 0600), served by the host's reactor. Each connection sends one request line and gets one
// answer, after the progress lines of long work; a peer of another uid than the host's is refused. The operator's live commands
// arrive here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/status.h"
#include "server/control_protocol.h"
#include "server/loop/outbuf.h"
#include "server/loop/reactor.h"
#include "server/loop/socket.h"

namespace qorzl::server {

class ControlServer {
 public:
  // Runs on the reactor's thread, between two calls into the module, for each request. Long
  // work tells progress as it goes: the lines go out at once when the socket takes them, and
  // are left out while the peer has not read the last, so a slow reader never holds the host.
  using Handler = std::function<Answer(const Request&, const ProgressFn& progress)>;

  // The reactor must outlive the server.
  ControlServer(Reactor& reactor, Handler handler);
  // Stops listening, drops the connections and removes the socket file it made.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds path (a file left there by a host that crashed is replaced), mode 0600, and watches
  // it. On error nothing listens and the status names the path and the reason.
  Status listen(const std::filesystem::path& path);

 private:
  struct Conn {
    UniqueFd fd;
    Token token = 0;
    std::string in;
    OutputBuffer out;
    bool answered = false;
    TimerId timer = 0;
  };
  void on_accept();
  void on_io(Token token, IoEvents events);
  void answer(Conn& c, const Answer& a);
  void drop(Token token);

  Reactor& reactor_;
  Handler handler_;
  std::filesystem::path path_;
  UniqueFd listen_fd_;
  Token listen_token_ = 0;
  std::unordered_map<Token, std::unique_ptr<Conn>> conns_;
};

}  // namespace qorzl::server
