// One connection's state: its socket, protocol and line editor, where it is in the
// login dialogue or the visit, its typed-ahead input, its timers and the host user it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/hasher.h"
#include "host/preferences.h"
#include "server/charset.h"
#include "server/cp437.h"
#include "server/pager.h"
#include "server/loop/clock.h"
#include "server/lineedit.h"
#include "server/loop/reactor.h"
#include "server/loop/socket.h"
#include "server/ssh/ssh.h"
#include "server/transport.h"
#include "server/web/web.h"

namespace qorzl::server {

enum class Phase : std::uint8_t {
  handshake,     // ssh: the key exchange and the login, until the client asks for the shell;
                 // web: the request, until it is answered or the websocket opened
  name,          // at the name prompt
  password,      // at the password prompt
  checking,      // the hasher checks the password, or whether a new name is free
  failing,       // a failed login waits out its delay before the answer
  new_name,      // sign-up: the new account's name
  new_password,  // sign-up: its password
  new_again,     // sign-up: the password once more
  settings,      // the terminal settings, reached with SET at the name prompt
  hashing,       // sign-up: the password is being hashed
  entering,      // logged in; the visit begins once the terminal told what it will
  visiting,      // in the directory: lines and status events go to the host
  closing,       // sending what is left, then closing; nothing typed is taken any more
};

// Whether typed bytes are decoded into lines in this phase; in the others they wait undecoded,
// so each line is echoed in the mode of the prompt it answers.
bool decodes_input(Phase phase);
// Whether the phase waits on something other than the user (the hasher, a delay, a round).
bool waits(Phase phase);

struct Session {
  // Makes the protocol of a connection; its data goes to the handler given.
  using TransportMaker = std::function<std::unique_ptr<Transport>(Transport::DataHandler)>;

  // Takes the accepted socket and makes its protocol (which may queue its first offers).
  Session(Token token, UniqueFd fd, std::string peer, TimePoint now, const TransportMaker& make);

  Token token = 0;
  UniqueFd fd;
  std::string peer;  // numeric address, for limits and the console
  std::string incoming;  // data bytes the last receive() decoded
  std::unique_ptr<Transport> transport;
  Ssh* ssh = nullptr;  // the transport, when it is ssh
  Web* web = nullptr;  // the transport, when it is the browser's
  bool write_pending = false;  // a transport that owns the socket holds unsent bytes
  Transport& wire() { return *transport; }
  const Transport& wire() const { return *transport; }
  LineEditor editor;

  Phase phase = Phase::name;
  Echo want_echo = Echo::all;  // the echo the current prompt wants, once the client agreed
  std::string stash;           // typed bytes held while the phase decodes nothing
  bool counted = true;         // holds a place under the user and address limits
  bool reading = true;         // read interest as last set
  bool peer_closed = false;    // the client closed its side; what it typed before still counts
  bool lingering = false;      // our side is shut; reads are discarded until the client closes

  // The character set of the caller's terminal: UTF-8 until something tells otherwise.
  Charset charset = Charset::utf8;
  bool charset_known = false;           // told by the terminal type, the account or the probe
  std::optional<CharsetProbe> probe;    // while the probe's answers are awaited
  std::optional<CharsetProbe> size_probe;  // while the size asked of the terminal is awaited
  bool size_asked = false;
  std::uint16_t probed_width = 0;        // the size the terminal gave when asked; 0: none
  std::uint16_t probed_height = 0;
  Cp437Encoder encoder;                 // output of a CP437 session, split anywhere
  Pager pager;                          // the module's output, a screenful at a time
  std::string call_output;              // what the call into the module in progress printed
  bool answer_waits = false;  // a call this round whose output waits for the round's commit

  host::Preferences prefs;      // the terminal settings: the account's once logged in
  host::PreferenceChange chosen;  // changed at the name prompt, to keep on the account
  bool saving = false;            // ... and the hasher is keeping it
  std::string name;             // the account being logged into or made
  host::Secret first_password;  // sign-up: the password typed first, until it is typed again
  int failures = 0;             // failed logins on this connection
  std::optional<host::LoginResult> ssh_account;  // logged in over ssh, until the shell
  bool ssh_new = false;         // ssh user "new": the sign-up dialogue at the shell
  int unum = -1;                // the host user while logged in; -1 otherwise

  TimePoint last_input;         // idle time counts from here: the last key taken
  std::chrono::system_clock::time_point connected_at = std::chrono::system_clock::now();
  std::vector<std::string> notices;  // the operator's lines, held for a message boundary
  bool warned = false;          // the idle warning was given since the last input
  std::uint16_t logged_width = 0;   // the window size the console last heard of
  std::uint16_t logged_height = 0;

  TimerId idle_timer = 0;
  TimerId login_timer = 0;   // the time to log in, from connect
  TimerId settle_timer = 0;
  TimerId phase_timer = 0;   // the failed-login delay, the close or linger bound
  TimerId window_timer = 0;  // coalesces window-size reports for the console
  TimerId probe_timer = 0;   // how long the probe's answers are awaited (either probe)
  bool logged_in() const { return unum >= 0; }
  // The screen as the terminal reported it, or as it answered when asked; 0 when unknown.
  std::uint16_t width() const { return transport->width() ? transport->width() : probed_width; }
  std::uint16_t height() const {
    return transport->height() ? transport->height() : probed_height;
  }
};

}  // namespace qorzl::server
