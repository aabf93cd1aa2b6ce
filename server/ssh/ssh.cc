// libssh in message mode: with no server callbacks set, each request is queued as a message
// that ssh_message_get hands over without waiting (the session is non-blocking), and a login
// request can be answered later, when the account database has said. Channel data comes
// through the channel's data callback.
#include "server/ssh/ssh.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "server/terminal.h"

// The message accessors libssh marks deprecated are the only way to read a queued message.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qorzl::server {

namespace {
constexpr int kMessagesPerPump = 16;
constexpr std::size_t kChunk = 16384;  // bytes given to the channel at a time

constexpr const char* kKex =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
    "diffie-hellman-group14-sha256";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,"
    "aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";
constexpr const char* kUserKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256";
// What older terminal programs offer, appended after the preferred ones.
constexpr const char* kLegacyKex = ",diffie-hellman-group14-sha1";
constexpr const char* kLegacyCiphers = ",aes256-cbc,aes192-cbc,aes128-cbc";
constexpr const char* kLegacyMacs = ",hmac-sha1-etm@openssh.com,hmac-sha1";
constexpr const char* kLegacyUserKeys = ",ssh-rsa";
}  // namespace

// ---- The server --------------------------------------------------------------------------

Status SshServer::make(ssh_key_struct* host_key, bool legacy, std::unique_ptr<SshServer>* out) {
  std::unique_ptr<SshServer> server(new SshServer);
  server->bind_ = ssh_bind_new();
  if (server->bind_ == nullptr) {
    ssh_key_free(host_key);
    return Status::IoError("ssh: libssh could not make its server state");
  }
  ssh_bind b = server->bind_;
  auto fail = [&](std::string_view what) {
    return Status::IoError("ssh: " + std::string(what) + ": " + ssh_get_error(b));
  };
  // Not the system's libssh server settings: the host's own are the ones in force.
  bool no = false;
  if (ssh_bind_options_set(b, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK) {
    ssh_key_free(host_key);
    return fail("the system's settings could not be turned off");
  }
  // The bind takes the key and frees it with itself.
  if (ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, host_key) != SSH_OK) {
    ssh_key_free(host_key);
    return fail("the host key was refused");
  }
  const std::string kex = std::string(kKex) + (legacy ? kLegacyKex : "");
  const std::string ciphers = std::string(kCiphers) + (legacy ? kLegacyCiphers : "");
  const std::string macs = std::string(kMacs) + (legacy ? kLegacyMacs : "");
  const std::string keys = std::string(kUserKeys) + (legacy ? kLegacyUserKeys : "");
  struct Option {
    ssh_bind_options_e which;
    const std::string& value;
  };
  for (const Option& o : {Option{SSH_BIND_OPTIONS_KEY_EXCHANGE, kex},
                          Option{SSH_BIND_OPTIONS_CIPHERS_C_S, ciphers},
                          Option{SSH_BIND_OPTIONS_CIPHERS_S_C, ciphers},
                          Option{SSH_BIND_OPTIONS_HMAC_C_S, macs},
                          Option{SSH_BIND_OPTIONS_HMAC_S_C, macs},
                          Option{SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, keys}}) {
    if (ssh_bind_options_set(b, o.which, o.value.c_str()) != SSH_OK) {
      return fail("the algorithms were refused");
    }
  }
  *out = std::move(server);
  return Status::Ok();
}

SshServer::~SshServer() {
  if (bind_ != nullptr) ssh_bind_free(bind_);
}

// ---- One connection ----------------------------------------------------------------------

struct Ssh::Callbacks {
  ssh_channel_callbacks_struct channel{};
};

void Ssh::MessageFree::operator()(ssh_message_struct* m) const { ssh_message_free(m); }

Ssh::Ssh(const SshServer& server, int fd, DataHandler on_data, Events events, TimePoint now)
    : on_data_(std::move(on_data)),
      events_(std::move(events)),
      deadline_(now),
      callbacks_(std::make_unique<Callbacks>()) {
  session_ = ssh_new();
  if (session_ == nullptr) throw std::bad_alloc();
  // libssh closes the fd it is given; the session keeps its own.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    failed_ = Status::IoError("ssh: no file descriptor for the session");
    return;
  }
  if (ssh_bind_accept_fd(server.bind(), session_, own) != SSH_OK) {
    ::close(own);
    failed_ = Status::IoError(std::string("the session could not start: ") +
                              ssh_get_error(server.bind()));
    return;
  }
  ssh_set_blocking(session_, 0);
  event_ = ssh_event_new();
  if (event_ == nullptr) throw std::bad_alloc();
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE |
                                     SSH_AUTH_METHOD_PUBLICKEY);
}

Ssh::~Ssh() {
  pending_.reset();  // its memory belongs to the session
  if (event_ != nullptr) {
    if (in_event_) ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  if (session_ != nullptr) ssh_free(session_);  // frees the channel and closes its fd
}

Status Ssh::failure(std::string_view what) const {
  return Status::IoError(std::string(what) + ": " + ssh_get_error(session_));
}

Status Ssh::receive(std::string_view) {
  return Status::Invalid("ssh reads its socket itself");
}

void Ssh::send(std::string_view text) {
  if (text.empty()) return;
  std::string wire;
  append_crlf(text, &last_out_cr_, &wire);
  out_.append(wire);
}

void Ssh::finish() {
  if (channel_ == nullptr || !failed_.ok()) return;
  ssh_channel_send_eof(channel_);
  ssh_channel_request_send_exit_status(channel_, 0);
  ssh_channel_close(channel_);
}

void Ssh::disconnect(std::string_view reason) {
  out_.clear();
  if (!failed_.ok()) return;
  ssh_session_set_disconnect_message(session_, std::string(reason).c_str());
  // libssh writes only once a poll found the socket writable; one poll lets the disconnect
  // go out at once rather than be dropped with the socket.
  if (in_event_) ssh_event_dopoll(event_, 0);
  ssh_disconnect(session_);
  failed_ = Status::IoError("disconnected");
}

void Ssh::take_data(bool on) { taking_ = on; }

Transport::Pumped Ssh::pump() {
  wrote_ = false;
  if (!failed_.ok()) return {failed_};
  if (!kex_done_) {
    const int rc = ssh_handle_key_exchange(session_);
    // The session's poll context exists from its first step on.
    if (!in_event_) in_event_ = ssh_event_add_session(event_, session_) == SSH_OK;
    if (rc == SSH_AGAIN) return {};
    if (rc != SSH_OK) {
      if (ssh_get_status(session_) & SSH_CLOSED) return {Status::Ok(), true};
      failed_ = failure("ssh key exchange failed");
      return {failed_};
    }
    kex_done_ = true;
  }
  if (held_ && taking_ && channel_ != nullptr) {
    // What was left with libssh while no data was taken.
    held_ = false;
    char buf[4096];
    int n = 0;
    while ((n = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, 0)) > 0) {
      incoming_.append(buf, static_cast<std::size_t>(n));
    }
  }
  for (int i = 0; i < kMessagesPerPump && !pending_ && failed_.ok(); ++i) {
    Message m(ssh_message_get(session_));
    drop_ended_channel();  // before a request that may open the next one
    if (!m) break;
    handle(std::move(m));
  }
  drop_ended_channel();
  if (!incoming_.empty()) {
    std::string data;
    data.swap(incoming_);
    on_data_(data);
  }
  if (!failed_.ok()) return {failed_};
  const int status = ssh_get_status(session_);
  if (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) return {Status::Ok(), true};
  return {Status::Ok(), peer_eof_};
}

bool Ssh::push() {
  wrote_ = false;
  if (!failed_.ok() || session_ == nullptr) return false;
  while (!out_.empty() && channel_ != nullptr &&
         !(ssh_get_poll_flags(session_) & SSH_WRITE_PENDING)) {
    // Given only while libssh holds nothing unsent, so what waits stays in out_, where the
    // front end counts it against its bounds.
    const std::size_t room = std::min<std::size_t>(ssh_channel_window_size(channel_), kChunk);
    if (room == 0) break;  // the client's window adjust is read by the next pump
    const std::size_t n = std::min(room, out_.size());
    const int wrote = ssh_channel_write(channel_, out_.pending().data(), static_cast<uint32_t>(n));
    if (wrote < 0) {
      failed_ = failure("send failed");
      return false;
    }
    out_.consume(static_cast<std::size_t>(wrote));
    wrote_ = true;
    if (wrote == 0) break;
  }
  return (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
}

void Ssh::drop_ended_channel() {
  if (!channel_done_) return;
  channel_done_ = false;
  ssh_channel_free(channel_);
  channel_ = nullptr;
  pty_ = false;
}

// ---- Requests ----------------------------------------------------------------------------

void Ssh::handle(Message m) {
  switch (ssh_message_type(m.get())) {
    case SSH_REQUEST_AUTH:
      handle_auth(std::move(m));
      return;
    case SSH_REQUEST_CHANNEL_OPEN:
      handle_channel_open(std::move(m));
      return;
    case SSH_REQUEST_CHANNEL:
      handle_channel_request(std::move(m));
      return;
    case SSH_REQUEST_GLOBAL:
      if (ssh_message_subtype(m.get()) == SSH_GLOBAL_REQUEST_TCPIP_FORWARD && events_.refused) {
        events_.refused("port forwarding");
      }
      ssh_message_reply_default(m.get());
      return;
    default:
      ssh_message_reply_default(m.get());  // the service request: accepted
      return;
  }
}

void Ssh::handle_auth(Message m) {
  if (authenticated_) {
    ssh_message_reply_default(m.get());
    return;
  }
  SshAuth auth;
  const char* user = ssh_message_auth_user(m.get());
  auth.user = user != nullptr ? user : "";
  switch (ssh_message_subtype(m.get())) {
    case SSH_AUTH_METHOD_PASSWORD: {
      const char* pw = ssh_message_auth_password(m.get());
      auth.method = SshAuth::Method::password;
      auth.password = host::Secret(pw != nullptr ? pw : "");
      break;
    }
    case SSH_AUTH_METHOD_INTERACTIVE: {
      if (!ssh_message_auth_kbdint_is_response(m.get())) {
        // One prompt, not echoed: the password.
        kbdint_user_ = auth.user;
        const char* prompts[] = {"Password: "};
        char echo[] = {0};
        ssh_message_auth_interactive_request(m.get(), "", "", 1, prompts, echo);
        return;
      }
      const char* answer = ssh_userauth_kbdint_getanswer(session_, 0);
      auth.method = SshAuth::Method::password;
      auth.user = kbdint_user_;
      auth.password = host::Secret(answer != nullptr ? answer : "");
      break;
    }
    case SSH_AUTH_METHOD_PUBLICKEY: {
      const ssh_publickey_state_e state = ssh_message_auth_publickey_state(m.get());
      if (state != SSH_PUBLICKEY_STATE_NONE && state != SSH_PUBLICKEY_STATE_VALID) {
        ssh_message_reply_default(m.get());  // a signature that does not verify
        return;
      }
      ssh_key key = ssh_message_auth_pubkey(m.get());
      char* b64 = nullptr;
      if (key == nullptr || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) {
        ssh_message_reply_default(m.get());
        return;
      }
      auth.key = b64;
      ssh_string_free_char(b64);
      const char* type = ssh_key_type_to_char(ssh_key_type(key));
      auth.key_type = type != nullptr ? type : "";
      auth.method = state == SSH_PUBLICKEY_STATE_NONE ? SshAuth::Method::key_query
                                                       : SshAuth::Method::key_signed;
      break;
    }
    default:
      ssh_message_reply_default(m.get());  // "none" and the rest: the methods are named
      return;
  }
  if (!events_.auth) {
    ssh_message_reply_default(m.get());
    return;
  }
  pending_ = std::move(m);
  events_.auth(std::move(auth));
}

void Ssh::accept() {
  if (!pending_) return;
  ssh_message_auth_reply_success(pending_.get(), 0);
  authenticated_ = true;
  pending_.reset();
}

void Ssh::refuse() {
  if (!pending_) return;
  ssh_message_reply_default(pending_.get());
  pending_.reset();
}

void Ssh::key_would_do() {
  if (!pending_) return;
  ssh_message_auth_reply_pk_ok_simple(pending_.get());
  pending_.reset();
}

void Ssh::handle_channel_open(Message m) {
  if (!authenticated_ || channel_ != nullptr ||
      ssh_message_subtype(m.get()) != SSH_CHANNEL_SESSION) {
    if (authenticated_ && events_.refused) {
      events_.refused(ssh_message_subtype(m.get()) != SSH_CHANNEL_SESSION
                          ? "port forwarding (a channel other than the session)"
                          : "a second channel");
    }
    ssh_message_reply_default(m.get());
    return;
  }
  channel_ = ssh_message_channel_request_open_reply_accept(m.get());
  if (channel_ == nullptr) {
    failed_ = failure("the channel could not be opened");
    return;
  }
  ssh_channel_callbacks_struct& cb = callbacks_->channel;
  cb.userdata = this;
  cb.channel_data_function = &Ssh::on_channel_data;
  cb.channel_eof_function = &Ssh::on_channel_eof;
  cb.channel_close_function = &Ssh::on_channel_eof;
  ssh_callbacks_init(&cb);
  ssh_set_channel_callbacks(channel_, &cb);
}

void Ssh::handle_channel_request(Message m) {
  const int type = ssh_message_subtype(m.get());
  const bool ours = channel_ != nullptr && ssh_message_channel_request_channel(m.get()) == channel_;
  if (!ours) {
    ssh_message_reply_default(m.get());
    return;
  }
  auto size = [](int v) {
    return static_cast<std::uint16_t>(std::clamp(v, 0, 9999));
  };
  switch (type) {
    case SSH_CHANNEL_REQUEST_PTY:
      if (shell_ || pty_) break;
      pty_ = true;
      if (const char* term = ssh_message_channel_request_pty_term(m.get())) {
        ttype_ = clean_terminal_type(term);
      }
      width_ = size(ssh_message_channel_request_pty_width(m.get()));
      height_ = size(ssh_message_channel_request_pty_height(m.get()));
      ssh_message_channel_request_reply_success(m.get());
      return;
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
      width_ = size(ssh_message_channel_request_pty_width(m.get()));
      height_ = size(ssh_message_channel_request_pty_height(m.get()));
      ssh_message_reply_default(m.get());  // wants no reply: none is sent
      return;
    case SSH_CHANNEL_REQUEST_SHELL:
      if (shell_) break;
      shell_ = true;
      ssh_message_channel_request_reply_success(m.get());
      if (events_.shell) events_.shell();
      return;
    case SSH_CHANNEL_REQUEST_ENV:
      break;  // LANG and the like: the terminal's charset is found out otherwise
    case SSH_CHANNEL_REQUEST_EXEC:
      if (events_.refused) events_.refused("exec");
      break;
    case SSH_CHANNEL_REQUEST_SUBSYSTEM:
      if (events_.refused) events_.refused("a subsystem");
      break;
    case SSH_CHANNEL_REQUEST_X11:
      if (events_.refused) events_.refused("X11 forwarding");
      break;
    default:
      break;  // signals, breaks and what else a client may send: nothing here runs a process
  }
  ssh_message_reply_default(m.get());
}

int Ssh::on_channel_data(ssh_session_struct*, ssh_channel_struct*, void* data,
                         std::uint32_t len, int is_stderr, void* self) {
  auto& t = *static_cast<Ssh*>(self);
  if (is_stderr) return static_cast<int>(len);  // a client has no stderr to send; dropped
  if (!t.taking_) {
    t.held_ = true;  // left with libssh; its window stops the client
    return 0;
  }
  t.incoming_.append(static_cast<const char*>(data), len);
  return static_cast<int>(len);
}

void Ssh::on_channel_eof(ssh_session_struct*, ssh_channel_struct* channel, void* self) {
  auto& t = *static_cast<Ssh*>(self);
  if (channel != t.channel_) return;  // one ended earlier, whose close came late
  // A channel ended before its shell (its exec refused, say) leaves room for another.
  if (t.shell_) {
    t.peer_eof_ = true;
  } else {
    t.channel_done_ = true;
  }
}

}  // namespace qorzl::server
