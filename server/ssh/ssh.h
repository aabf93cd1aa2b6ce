// The ssh protocol of one connection over libssh's server API, driven from our loop: libssh
// reads and writes the (non-blocking) socket itself whenever pump() lets it, never waits,
// and keeps no thread. What the client asks is handled here where the answer is the
// protocol's (one session channel with a pty and a shell; exec, subsystems, forwarding,
// agent and X11 refused); its authentication is handed to the front end, which answers
// later, once the account database said.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "host/hasher.h"
#include "server/loop/clock.h"
#include "server/loop/outbuf.h"
#include "server/transport.h"

struct ssh_bind_struct;
struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_message_struct;
struct ssh_key_struct;
struct ssh_event_struct;

namespace qorzl::server {

// What every ssh connection of one listener shares: the host key and the algorithms.
class SshServer {
 public:
  // Takes the host key (from load_host_key) in every case. With legacy, the older key
  // exchange, ciphers, MACs and RSA signatures some terminal programs still need are offered
  // after the preferred ones; never "none". IoError naming what libssh refused.
  static Status make(ssh_key_struct* host_key, bool legacy, std::unique_ptr<SshServer>* out);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  ssh_bind_struct* bind() const { return bind_; }

 private:
  SshServer() = default;
  ssh_bind_struct* bind_ = nullptr;
};

// One request to log in, as the client made it.
struct SshAuth {
  enum class Method : std::uint8_t {
    password,              // password, or the answer to keyboard-interactive's prompt
    key_query,             // would this key do? (asked before the client signs)
    key_signed,            // the key, its signature checked by libssh
  };
  Method method = Method::password;
  std::string user;        // the ssh user name: the account's
  host::Secret password;   // for password
  std::string key;         // for the key methods: its base64 blob
  std::string key_type;    // "ssh-ed25519" ...
};

class Ssh final : public Transport {
 public:
  struct Events {
    // A request to log in; answer it with accept(), refuse() or key_would_do(). No other
    // request comes before the answer.
    std::function<void(SshAuth)> auth;
    // The client opened its session and asked for the shell: the session may begin.
    std::function<void()> shell;
    // A request refused for what it asked ("exec", "a second channel" ...), for the console.
    std::function<void(std::string_view what)> refused;
  };

  // Takes a duplicate of fd (the caller's stays its own) and starts the key exchange.
  // Throws std::bad_alloc when libssh cannot make its state.
  Ssh(const SshServer& server, int fd, DataHandler on_data, Events events, TimePoint now);
  ~Ssh() override;
  Ssh(const Ssh&) = delete;
  Ssh& operator=(const Ssh&) = delete;

  std::string_view name() const override { return "ssh"; }

  // Never used: libssh reads the socket itself (see pump()).
  Status receive(std::string_view wire) override;
  // Queues text for the channel: a LF not preceded by CR gets one, as a pty would give it.
  void send(std::string_view text) override;
  // Ends the channel: end of data, exit status 0, close.
  void finish() override;
  // The text waiting for the channel's window.
  OutputBuffer& output() override { return out_; }
  const OutputBuffer& output() const override { return out_; }

  // With a pty the client's terminal is raw and echoes nothing; without one it edits lines.
  bool host_echoes() const override { return pty_; }
  // The shell was asked for: the pty (if any) came before it.
  bool settled(TimePoint) const override { return shell_; }
  TimePoint settle_deadline() const override { return deadline_; }
  std::uint16_t width() const override { return width_; }
  std::uint16_t height() const override { return height_; }
  const std::string& terminal_type() const override { return ttype_; }

  bool owns_socket() const override { return true; }
  Pumped pump() override;
  bool push() override;
  void take_data(bool on) override;
  bool wants_read() const override { return !pending_; }
  // libssh flushes after each channel write, and its flush reads and handles what came.
  bool wants_pump() const override { return wrote_; }

  // Answers the login request in waiting. accept(): logged in. refuse(): the client may try
  // again (the methods left are named). key_would_do(): the key offered is the account's,
  // the client may sign with it.
  void accept();
  void refuse();
  void key_would_do();
  bool authenticated() const { return authenticated_; }
  bool exchanged() const { return kex_done_; }
  // Sends a disconnect with the reason and closes; what output() held is dropped.
  void disconnect(std::string_view reason);

 private:
  struct MessageFree {
    void operator()(ssh_message_struct* m) const;
  };
  using Message = std::unique_ptr<ssh_message_struct, MessageFree>;

  void handle(Message m);
  void handle_auth(Message m);
  void handle_channel_open(Message m);
  void handle_channel_request(Message m);
  void drop_ended_channel();
  static int on_channel_data(ssh_session_struct*, ssh_channel_struct*, void* data,
                             std::uint32_t len, int is_stderr, void* self);
  static void on_channel_eof(ssh_session_struct*, ssh_channel_struct*, void* self);
  Status failure(std::string_view what) const;

  DataHandler on_data_;
  Events events_;
  TimePoint deadline_;
  OutputBuffer out_;
  std::string incoming_;      // channel data of the pump in progress
  std::string kbdint_user_;   // keyboard-interactive: whose answer is awaited
  std::string ttype_;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  bool kex_done_ = false;
  bool authenticated_ = false;
  bool pty_ = false;
  bool shell_ = false;
  bool taking_ = true;
  bool held_ = false;         // data was left with libssh while not taking
  bool peer_eof_ = false;
  bool channel_done_ = false;  // the channel ended before its shell
  bool in_event_ = false;     // the session was added to event_
  bool wrote_ = false;        // the last push() wrote to the channel
  bool last_out_cr_ = false;
  Status failed_;
  Message pending_;           // the login request awaiting the front end's answer
  struct Callbacks;
  std::unique_ptr<Callbacks> callbacks_;  // libssh keeps a pointer to them
  ssh_channel_struct* channel_ = nullptr;
  ssh_session_struct* session_ = nullptr;
  ssh_event_struct* event_ = nullptr;
};

}  // namespace qorzl::server
