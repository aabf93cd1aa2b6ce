// The load's connections over the tests' clients (see sessions.h).
#include "bench/load/sessions.h"

#include <chrono>
#include <type_traits>

#include "tests/net/harness.h"
#include "tests/net/ssh_client.h"
#include "tests/net/ws_client.h"

namespace qorzl::load {
namespace {

using namespace std::chrono_literals;

// Puts the different test clients behind Conn, so that one loop can drive them all. connect()
// makes the client for a transport, logs it in where there is a login, and hands it to at_top(),
// which checks for the top prompt and moves the client into a ConnOf, its owner from then on.
// Calls are forwarded as they are, except that poll() passes a zero timeout and buffers_reads() is
// settled by the client's type, true for SshClient alone.
template <class C>
class ConnOf final : public Conn {
 public:
  explicit ConnOf(std::unique_ptr<C> c) : c_(std::move(c)) {}
  int fd() const override { return c_->fd(); }
  void send_line(std::string_view line) override { c_->send_line(line); }
  void poll() override { c_->poll(0ms); }
  const std::string& text() const override { return c_->text(); }
  void clear_text() override { c_->clear_text(); }
  bool closed() const override { return c_->closed(); }
  bool buffers_reads() const override { return std::is_same_v<C, nettest::SshClient>; }

 private:
  std::unique_ptr<C> c_;
};

// At the top prompt when its marker came; the login's text is forgotten.
template <class C>
std::unique_ptr<Conn> at_top(std::unique_ptr<C> c, std::string* error) {
  // This looks only at text already read and does not wait, so the prompt must have arrived before
  // the call.
  if (c->text().find(nettest::msg(10)) == std::string::npos) {
    *error = "no top prompt after the login; got: " + c->text().substr(0, 300);
    return nullptr;
  }
  // The first script line typed at the top also waits for message 10; the login's marker, if left
  // in the text, would pass for its answer.
  c->clear_text();
  return std::make_unique<ConnOf<C>>(std::move(c));
}

}  // namespace

const char* transport_name(Transport t) {
  switch (t) {
    case Transport::telnet: return "telnet";
    case Transport::ssh: return "ssh";
    case Transport::web: return "web";
    case Transport::floor: return "floor";
  }
  return "?";
}

// Sessions count from 0 and accounts from 1: session 0 logs in as "Load 1". The server must
// already have these accounts.
std::string account(int i) { return "Load " + std::to_string(i + 1); }

std::unique_ptr<Conn> connect(Transport t, int port, int session, std::string* error) {
  try {
    switch (t) {
      // The floor has no login or top prompt, so it skips at_top() and its text is not cleared.
      case Transport::floor:
        return std::make_unique<ConnOf<nettest::Client>>(std::make_unique<nettest::Client>(port));
      case Transport::telnet: {
        auto c = std::make_unique<nettest::Client>(port);
        c->login(account(session), kPassword);
        return at_top(std::move(c), error);
      }
      case Transport::web: {
        auto c = std::make_unique<nettest::WsClient>(port);
        if (!c->upgraded()) {
          *error = "the websocket upgrade was refused";
          return nullptr;
        }
        c->login(account(session), kPassword);
        return at_top(std::move(c), error);
      }
      case Transport::ssh: {
        // The name and password go in with the ssh connection itself, so there is no login() call,
        // only the wait for the prompt.
        auto c = std::make_unique<nettest::SshClient>(
            port, nettest::SshOptions{.user = account(session), .password = std::string(kPassword)});
        if (!c->has_shell()) {
          *error = "ssh login failed: " + c->error();
          return nullptr;
        }
        c->expect(nettest::msg(10));
        return at_top(std::move(c), error);
      }
    }
  } catch (const std::exception& e) {
    *error = e.what();
  }
  // Reached after an exception, whose text is then in *error; the half-made client has already
  // been destroyed by its unique_ptr.
  return nullptr;
}

}  // namespace qorzl::load
