/*
 * Drives libssh's client calls so that a test can act as an ssh user, and prepares the keys such a
 * user needs. The constructor connects, logs in, opens a channel and asks for pty and shell in
 * that order, stopping at the first failure and leaving flags and an error text for the test to
 * look at. After that the shell's output passes through read_more into one buffer, with a cursor
 * marking how much expect and until_closed have handed out. The key helpers report failure by
 * throwing, while sending, resizing and expecting report it through gtest.
 */
#include "tests/net/ssh_client.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <memory>
#include <stdexcept>

#include "host/accounts.h"

namespace qorzl::nettest {

std::string make_ssh_key(const std::filesystem::path& path) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
    throw std::runtime_error("ssh_pki_generate failed");
  }
  char* b64 = nullptr;
  const bool ok =
      ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, path.c_str()) == SSH_OK &&
      ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK;
  // Freed before the check, so the throw below does not leak the key. The base64 text is a
  // separate allocation and outlives it.
  ssh_key_free(key);
  if (!ok) throw std::runtime_error("the test key could not be written");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  std::string line = std::string("ssh-ed25519 ") + b64 + " test key";
  ssh_string_free_char(b64);
  return line;
}

void add_ssh_key(const std::filesystem::path& dir, const std::string& name,
                 const std::string& line) {
  std::unique_ptr<host::AccountDb> db;
  Status s = host::AccountDb::open(dir / host::kAccountsFile, {}, &db);
  // The key is added only if the open succeeded, so the one check below reports whichever step
  // failed.
  if (s.ok()) s = db->add_ssh_key(name, line);
  if (!s.ok()) throw std::runtime_error("add_ssh_key: " + s.message());
}

std::string host_key_fingerprint(const std::filesystem::path& dir) {
  ssh_key key = nullptr;
  const std::string pub = (dir / "ssh_host_ed25519_key.pub").string();
  if (ssh_pki_import_pubkey_file(pub.c_str(), &key) != SSH_OK) {
    throw std::runtime_error("no host key at " + pub);
  }
  unsigned char* hash = nullptr;
  size_t len = 0;
  std::string out;
  // If the hash or its text cannot be made, the result is an empty string; only a failed import of
  // the file throws.
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    if (fp != nullptr) out = fp;
    ssh_string_free_char(fp);
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return out;
}

SshClient::SshClient(int port, SshOptions o) {
  session_ = ssh_new();
  if (session_ == nullptr) {
    error_ = "ssh_new failed";
    return;
  }
  const std::string host = "127.0.0.1";
  const unsigned int p = static_cast<unsigned int>(port);
  // libssh takes these options by pointer and reads a fixed type behind each: a long in seconds
  // here, an unsigned int for the port, a bool for the config switch.
  long timeout = std::chrono::duration_cast<std::chrono::seconds>(kWait).count();
  bool no = false;
  // Keeps the ssh configuration of the machine and user running the tests from changing the
  // outcome.
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(session_, SSH_OPTIONS_PORT, &p);
  ssh_options_set(session_, SSH_OPTIONS_USER, o.user.c_str());
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
  if (!o.ciphers.empty()) {
    ssh_options_set(session_, SSH_OPTIONS_CIPHERS_C_S, o.ciphers.c_str());
    ssh_options_set(session_, SSH_OPTIONS_CIPHERS_S_C, o.ciphers.c_str());
  }
  if (ssh_connect(session_) != SSH_OK) {
    error_ = ssh_get_error(session_);
    return;
  }
  // ssh_connect includes the key exchange, so a refused login still counts as connected, while a
  // failed cipher negotiation does not.
  connected_ = true;
  // This value stands if the key file cannot be loaded, so that case ends as a failed login.
  int rc = SSH_AUTH_DENIED;
  if (!o.key_file.empty()) {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_file(o.key_file.c_str(), nullptr, nullptr, nullptr, &key) ==
        SSH_OK) {
      rc = ssh_userauth_publickey(session_, nullptr, key);
      ssh_key_free(key);
    }
  } else if (o.keyboard_interactive) {
    rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
    // A round may carry no prompt at all; it is still answered by calling again. The loop ends
    // once the server accepts, refuses or fails.
    while (rc == SSH_AUTH_INFO) {
      if (ssh_userauth_kbdint_getnprompts(session_) >= 1) {
        ssh_userauth_kbdint_setanswer(session_, 0, o.password.c_str());
      }
      rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
    }
  } else {
    rc = ssh_userauth_password(session_, nullptr, o.password.c_str());
  }
  if (rc != SSH_AUTH_SUCCESS) {
    error_ = ssh_get_error(session_);
    return;
  }
  authenticated_ = true;
  // Without a shell channel_ stays null, so closed() is true and expect gives up at once; exec,
  // subsystem and second_channel open channels of their own.
  if (!o.shell) return;
  channel_ = ssh_channel_new(session_);
  // The order matters: the channel must be open before anything is requested on it, and the pty
  // comes before the shell so that the shell starts with its terminal and size.
  if (channel_ == nullptr || ssh_channel_open_session(channel_) != SSH_OK ||
      (o.pty && ssh_channel_request_pty_size(channel_, o.terminal.c_str(), o.width, o.height) !=
                    SSH_OK) ||
      ssh_channel_request_shell(channel_) != SSH_OK) {
    error_ = ssh_get_error(session_);
    if (channel_ != nullptr) ssh_channel_free(channel_);
    // Back to null, so has_shell() is false and the destructor does not free it a second time.
    channel_ = nullptr;
  }
}

SshClient::~SshClient() {
  // The channel goes first, because ssh_free also releases the channels its session still holds.
  if (channel_ != nullptr) {
    ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  if (session_ != nullptr) {
    if (connected_) ssh_disconnect(session_);
    ssh_free(session_);
  }
}

std::string SshClient::disconnect_message() const {
  const char* m = session_ != nullptr ? ssh_get_disconnect_message(session_) : nullptr;
  return m != nullptr ? m : "";
}

void SshClient::send_raw(std::string_view bytes) {
  // A fatal assertion returns from this function only; the calling test runs on.
  ASSERT_NE(channel_, nullptr) << "no shell to type into: " << error_;
  ASSERT_EQ(ssh_channel_write(channel_, bytes.data(), static_cast<uint32_t>(bytes.size())),
            static_cast<int>(bytes.size()))
      << ssh_get_error(session_);
}

// Makes one read of at most 4096 bytes and returns true only if some came. After false, closed_
// tells an ended channel from a quiet one.
bool SshClient::read_more(std::chrono::milliseconds wait) {
  if (channel_ == nullptr || closed_) return false;
  char buf[4096];
  const int n = ssh_channel_read_timeout(channel_, buf, sizeof buf, 0,
                                         static_cast<int>(wait.count()));
  if (n > 0) {
    data_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Zero bytes alone do not mean the end, so the channel's state is asked too. closed_ is not
  // reset, and later reads return at once.
  if (n < 0 || ssh_channel_is_eof(channel_) || !ssh_channel_is_open(channel_)) closed_ = true;
  return false;
}

void SshClient::poll(std::chrono::milliseconds wait) {
  if (read_more(wait)) {
    while (read_more(std::chrono::milliseconds(0))) {
    }
  }
}

int SshClient::fd() const { return session_ != nullptr ? ssh_get_fd(session_) : -1; }

// Matches are consumed in order. With "abcdef" buffered and the cursor at 1, expect("de") returns
// "bcde" and leaves the cursor at 5.
std::string SshClient::expect(std::string_view needle, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t at = data_.find(needle, cursor_);
    if (at != std::string::npos) {
      const std::size_t end = at + needle.size();
      std::string got = data_.substr(cursor_, end - cursor_);
      cursor_ = end;
      return got;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked after the search, so text that arrived just before a close can still match. On
    // failure the cursor stays where it was.
    if (closed_ || channel_ == nullptr || left <= std::chrono::milliseconds(0)) {
      ADD_FAILURE() << (closed_ ? "closed" : "timed out") << " waiting for \"" << needle
                    << "\"; got after the last match: \"" << data_.substr(cursor_) << "\" "
                    << error_;
      return data_.substr(cursor_);
    }
    // Waits at most a second at a time and not past the deadline, then searches again.
    read_more(std::min(left, std::chrono::milliseconds(1000)));
  }
}

// Running out of time does not fail the test here; the caller has to look at *closed. The deadline
// is checked between reads, so the call may run up to a second over.
std::string SshClient::until_closed(std::chrono::seconds timeout, bool* closed) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && channel_ != nullptr && std::chrono::steady_clock::now() < deadline) {
    read_more(std::chrono::milliseconds(1000));
  }
  if (closed) *closed = closed_ || channel_ == nullptr;
  std::string rest = data_.substr(cursor_);
  cursor_ = data_.size();
  return rest;
}

void SshClient::resize(std::uint16_t width, std::uint16_t height) {
  ASSERT_NE(channel_, nullptr);
  ASSERT_EQ(ssh_channel_change_pty_size(channel_, width, height), SSH_OK);
  // The request wants no reply, and libssh sends it only at its next write otherwise.
  ASSERT_EQ(ssh_blocking_flush(session_, static_cast<int>(std::chrono::milliseconds(kWait).count())), SSH_OK);
}

bool SshClient::exec(const std::string& command) {
  ssh_channel c = ssh_channel_new(session_);
  bool ran = false;
  if (c != nullptr && ssh_channel_open_session(c) == SSH_OK) {
    ran = ssh_channel_request_exec(c, command.c_str()) == SSH_OK;
    ssh_channel_close(c);
  }
  if (c != nullptr) ssh_channel_free(c);
  return ran;
}

bool SshClient::second_channel() {
  ssh_channel c = ssh_channel_new(session_);
  // This is a second channel only while the shell's is open.
  const bool opened = c != nullptr && ssh_channel_open_session(c) == SSH_OK;
  if (c != nullptr) {
    if (opened) ssh_channel_close(c);
    ssh_channel_free(c);
  }
  return opened;
}

bool SshClient::subsystem(const std::string& name) {
  ssh_channel c = ssh_channel_new(session_);
  bool granted = false;
  if (c != nullptr && ssh_channel_open_session(c) == SSH_OK) {
    granted = ssh_channel_request_subsystem(c, name.c_str()) == SSH_OK;
    ssh_channel_close(c);
  }
  if (c != nullptr) ssh_channel_free(c);
  return granted;
}

}  // namespace qorzl::nettest
