// A small ssh client for the end-to-end tests, on libssh's client API (an implementation of
// the protocol independent of the server's use of it): connects, logs in by password,
// keyboard-interactive or key, opens the session channel with a pty and a shell, and waits
// for expected output with a generous timeout, as the telnet Client does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/net/harness.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace qorzl::nettest {

struct SshOptions {
  std::string user = "Sysop";
  std::string password;       // password login, unless key_file is given
  bool keyboard_interactive = false;  // the password as the answer to the server's prompt
  std::string key_file;       // a private key: public key login
  std::string ciphers;        // the client's ciphers, comma-separated; "": libssh's
  std::string terminal = "dumb";  // in the pty request ("dumb" is never probed)
  std::uint16_t width = 80;
  std::uint16_t height = 24;
  bool pty = true;
  bool shell = true;          // ask for the shell once logged in
};

// A new Ed25519 key pair: the private key at path (mode 0600, as ssh wants it); returns the
// public key's OpenSSH line.
std::string make_ssh_key(const std::filesystem::path& path);
// Gives the account the key of an OpenSSH public key line (before the server starts).
void add_ssh_key(const std::filesystem::path& dir, const std::string& name,
                 const std::string& line);
// The fingerprint of the server's host key, "SHA256:...", as clients show it.
std::string host_key_fingerprint(const std::filesystem::path& dir);

class SshClient {
 public:
  // Connects and logs in; the outcome is in connected(), authenticated() and error().
  SshClient(int port, SshOptions options = {});
  ~SshClient();
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

  bool connected() const { return connected_; }
  bool authenticated() const { return authenticated_; }
  bool has_shell() const { return channel_ != nullptr; }
  const std::string& error() const { return error_; }  // libssh's last words
  // The server's disconnect message, once it disconnected with one.
  std::string disconnect_message() const;

  void send_raw(std::string_view bytes);
  void send_line(std::string_view line) { send_raw(std::string(line) + "\r"); }
  // As Client::expect: the text from the last match to the end of this one; fails the test
  // on timeout or close.
  std::string expect(std::string_view needle, std::chrono::seconds timeout = kWait);
  // Reads until the channel closes; returns the rest. False in *closed on timeout.
  std::string until_closed(std::chrono::seconds timeout = kWait, bool* closed = nullptr);
  const std::string& text() const { return data_; }
  // As LineClient's: reads what is there now, or waits up to `wait` for the first bytes;
  // forgets what was read so far; the socket, for waiting on many clients at once (-1 before
  // connecting). libssh may have read bytes off the socket already: poll after every send.
  void poll(std::chrono::milliseconds wait);
  void clear_text() {
    data_.clear();
    cursor_ = 0;
  }
  int fd() const;
  bool closed() const { return closed_ || channel_ == nullptr; }
  void resize(std::uint16_t width, std::uint16_t height);

  // On a new channel of the same connection: whether the server let it run the command.
  bool exec(const std::string& command);
  // Whether the server opens a second session channel.
  bool second_channel();
  // On a new channel: whether a subsystem ("sftp") is granted.
  bool subsystem(const std::string& name);

 private:
  bool read_more(std::chrono::milliseconds wait);

  ssh_session_struct* session_ = nullptr;
  ssh_channel_struct* channel_ = nullptr;
  bool connected_ = false;
  bool authenticated_ = false;
  bool closed_ = false;
  std::string error_;
  std::string data_;
  std::size_t cursor_ = 0;
};

}  // namespace qorzl::nettest
