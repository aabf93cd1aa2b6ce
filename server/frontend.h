// The front end: accepts connections under the limits, each through its transport (telnet
// or ssh), runs the login dialogue (over ssh: its authentication, then the sign-up dialogue
// for "new"), and serves logged-in users through the host, one module call per user per round, with status
// events held back from a user whose unsent output is over a bound. One thread.
//
// A round: every session takes one turn (its next status event, or else its next typed
// line), then every hung-up user with a walk still running gets one status cycle, output
// discarded. Rounds run back to back in a batch (a posted task, so it follows the pass's I/O)
// while work is left, for at most kBatchBound, with the sockets polled without waiting
// between two rounds: a line typed meanwhile is taken in the next round, never behind a walk.
// A caller's output is flushed once he has nothing more to do in the batch (a walk stopped
// at its bound included), and at the latest once per pass, before the wait. A user's typed
// lines and status events reach the host in the order they arise, so a line typed during a
// walk is handled while the walk runs (where it does nothing). The calls of a batch share
// commits (host::Host::hold_calls): a round's replies leave after one durable commit and one
// sync of every file, and what the silent calls wrote is committed at the batch's end.
//
// Memory per user is bounded: status events stop above kStatusBound of unsent output, lines
// above kLineBound, reading the socket above kReadBound of output or kHeldBound of typed-ahead
// input (the kernel holds the rest, and TCP slows the client).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/accounts.h"
#include "host/config.h"
#include "host/hasher.h"
#include "host/host_texts.h"
#include "host/host.h"
#include "server/loop/reactor.h"
#include "server/session.h"
#include "server/signups.h"
#include "server/ssh/ssh.h"
#include "server/web/web.h"
#include "server/loop/socket.h"
#include "server/throttle.h"

namespace qorzl::server {

struct FrontendSettings {
  host::Config config;                           // limits, sign-up, keys of new users
  Duration minute = std::chrono::minutes(1);     // the unit of the idle settings
  Duration shutdown_bound = std::chrono::seconds(10);  // walks served over the network at shutdown
  Duration ssh_login_bound = std::chrono::seconds(60);  // from connect to an ssh login
  std::string display_name = "Phone directory";  // the greeting's
  host::HostTexts texts;                         // what the front end itself says
};

// Output bounds per user, in bytes of unsent output on the wire.
inline constexpr std::size_t kStatusBound = 4096;   // status events only below this
inline constexpr std::size_t kLineBound = 16384;    // typed lines only below this
inline constexpr std::size_t kReadBound = 32768;    // the socket is read only below this
inline constexpr std::size_t kHeldBound = 16384;    // typed-ahead bytes before reading pauses

// The longest batch of rounds before the loop flushes, runs its timers and polls again.
inline constexpr Duration kBatchBound = std::chrono::milliseconds(2);

// The screen when the terminal does not tell its size.
inline constexpr int kDefaultWidth = 80;
inline constexpr int kDefaultHeight = 24;

// Whether a typed name is the word given (lower case), ignoring ASCII case: "NEW", "Set".
bool is_word(std::string_view name, std::string_view word);

class Frontend {
 public:
  // Everything given must outlive the front end. The hasher holds the account database, so
  // the loop never waits on it; its results must come back on the reactor's thread.
  Frontend(Reactor& reactor, host::Host& host, host::Hasher& hasher, FrontendSettings settings);
  ~Frontend();
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // Listens on "H:P" and writes "listening on telnet H:P" (the port bound) to the console.
  // On error nothing listens and the status names the address and the reason.
  Status listen(std::string_view address);
  // The same for ssh ("listening on ssh H:P"), with the server's host key and algorithms.
  Status listen_ssh(std::string_view address, std::unique_ptr<SshServer> server);
  // The same for the browser's page and its websocket ("listening on web H:P"). A page
  // request is no caller: only a websocket holds a place under the limits.
  // The site (its page, the origins it allows) is made for the address bound.
  using SiteMaker = std::function<std::shared_ptr<const WebSite>(const Endpoint& bound)>;
  Status listen_web(std::string_view address, const SiteMaker& make_site);
  // The address listened on, with the port bound; empty before listen().
  const Endpoint& bound() const { return telnet_.listener.bound; }
  const Endpoint& bound_ssh() const { return ssh_.listener.bound; }
  const Endpoint& bound_web() const { return web_.listener.bound; }

  // A stop signal: stops accepting, tells every user, serves the walks in progress over the
  // network for at most shutdown_bound, says goodbye and closes every connection, then stops
  // the reactor. A second call cuts the serving short. Walks still queued then are the
  // caller's to finish (Host::deliver_next) before it stops the host.
  void shut_down(std::string_view why);

  // ---- The operator's live commands (frontend_live.cc) ----
  struct Connection {
    Token id = 0;          // what kick --conn takes
    std::string user;      // empty before the login
    std::string transport;
    std::string address;
    std::string terminal;  // the terminal type it told; empty when none
    std::string place;     // see place_of
    Duration idle{};
    std::chrono::system_clock::time_point since;
  };
  // Every connection that is a caller (not a page request), in the order they came.
  std::vector<Connection> connections() const;
  int users() const;  // logged in now
  // Tells the users logged in as name (any case), or the connection id when name is empty,
  // why they go (the reason, or with removed that their account was removed), and ends their
  // visits as a hang-up does (a walk runs on). Returns how many.
  int kick(std::string_view name, Token id, std::string_view reason, bool removed);
  // A line for every user in the directory, or for those logged in as to: sent at once when
  // his output stands at a message boundary, else held until it does. Returns how many.
  int tell(std::string_view text, std::string_view to);
  // The account's keys change for the users logged in as name, from their next line. Returns
  // how many.
  int set_keys(std::string_view name, const std::vector<std::string>& keys);
  // The settings that take effect at once: the limits, idle and login minutes, sign-up, and
  // the host's texts.
  void reconfigure(const host::Config& config, host::HostTexts texts);

 private:
  enum class Kind : std::uint8_t { telnet, ssh, web };
  struct Listening {
    Listener listener;
    Token token = 0;
    bool on = false;
  };
  Listening& listening(Kind kind) {
    return kind == Kind::ssh ? ssh_ : kind == Kind::web ? web_ : telnet_;
  }

  // Connections, input, idle time and output (frontend.cc).
  Status listen_as(Kind kind, std::string_view address);
  void on_accept(Kind kind);
  void admit(Kind kind, Accepted conn);
  std::unique_ptr<Transport> make_transport(Kind kind, Token token, int fd,
                                            const std::string& peer, TimePoint t,
                                            Transport::DataHandler on_data);
  // What refuses a new caller from peer now: the text he is told and the console's reason.
  std::optional<std::pair<host::HostText, std::string>> over_limits(const std::string& peer) const;
  void on_io(Token token, IoEvents events);
  // A transport whose library reads the socket itself: its turn on each socket event.
  void pump(Session& s);
  // What a session does after its transport decoded data (either way of reading).
  bool took_data(Session& s);
  void peer_closed(Session& s);
  // A web connection after its request: a page answered, or the websocket opened, which
  // makes it a caller under the limits (web_login.cc).
  void web_request(Session& s);
  bool admit_caller(Session& s);  // counts it under the limits, or refuses it; false: refused
  void on_data(Session& s, std::string_view bytes);
  void feed(Session& s, std::string_view bytes);
  void took_keys(Session& s);  // keys were taken: the idle time starts again
  void enter_phase(Session& s, Phase phase, Echo echo);
  // Whether typed bytes are decoded now: in a phase that takes lines, and not while a line
  // of the visit waits in the host's queue.
  bool decoding(const Session& s) const;
  // A finished line of the editor goes on: to the host's queue during the visit, else to the
  // next round's login step.
  void took_line(Session& s);
  // Decodes what waited, now that decoding(s) may hold again.
  void resume(Session& s);
  // The output of the call into the module made for him this round, through the pager: at the
  // round's end, once its commit let it go (sooner when he leaves).
  void after_call(Session& s);
  // Bytes the caller has yet to get: on the wire and held by the pager.
  std::size_t unsent(const Session& s) const;
  // Text for the caller, in his terminal's character set.
  void send(Session& s, std::string_view text);
  // The character set (frontend.cc): from the terminal type as soon as it names one; else by
  // the probe before the directory; charset_told ends the probe with what it found.
  void watch_type(Session& s);
  void settle_charset(Session& s);
  void charset_told(Session& s, CharsetHint from_probe);
  void charset_unanswered(Session& s);
  // The screen size, asked of a terminal that reported none once its charset is settled.
  void settle_size(Session& s);
  void size_told(Session& s, std::pair<unsigned, unsigned> at);
  void size_unanswered(Session& s);
  // The probes both go: asked where the terminal can answer, read until answered or timed
  // out, then ended (and the way into the directory looked at again).
  bool answers_probes(const Session& s) const;
  void start_probe(Session& s, std::optional<CharsetProbe> Session::*which,
                   std::string_view request, void (Frontend::*timed_out)(Session&));
  void end_probe(Session& s, std::optional<CharsetProbe> Session::*which);
  void send_echo(Session& s);
  void update_read(Session& s);
  void flush_all();
  void flush(Session& s);
  Session* find(Token token);
  void first_prompt(Session& s);
  std::string terminal_line(const Session& s) const;
  using HostText = host::HostText;
  const host::HostTexts& texts() const { return settings_.texts; }
  // A text of the host's catalogue for the caller, in colour where his terminal takes it.
  std::string say(const Session& s, HostText t) const;
  Duration idle_limit(const Session& s) const;
  void arm_idle(Session& s, TimePoint now);
  void on_idle(Token token);
  void cancel_timers(Session& s);
  void watch_window(Session& s);
  bool log_window(Session& s);  // a console line when the size changed since the last one

  // The operator's lines held for the session, once its output stands between messages.
  void deliver_notices(Session& s);

  // Rounds (frontend_rounds.cc).
  void schedule();
  void batch();
  void round();
  bool work_left();
  void turn(Session& s);
  bool has_work(Session& s);
  void check_eof(Session& s);

  // Leaving and shutdown (frontend_close.cc).
  void leave(Session& s);           // the module handed the user back
  void peer_gone(Session& s, std::string_view why);
  void release_user(Session& s);    // the host user is given up (walks run on if queued)
  void begin_close(Session& s);
  void after_flush(Session& s);
  void destroy(Session& s);
  void finish_shutdown();
  void check_shutdown();

  // The login and sign-up dialogue (login.cc).
  void prompt_name(Session& s);
  void login_line(Session& s, std::string line);
  void on_name(Session& s, std::string_view name);
  void on_password(Session& s, std::string password);
  void on_verified(Token token, const host::LoginResult& result);
  void login_failed(Session& s);
  void login_time_up(Token token);  // not logged in within login_minutes of connecting
  void refuse_sign_up(Session& s);  // the address made its accounts for the hour
  void on_new_name(Session& s, std::string_view name);
  void on_name_checked(Token token, const Status& status);
  void on_new_password(Session& s, std::string password);
  void on_new_again(Session& s, std::string password);
  void on_signed_up(Token token, const std::string& peer, const host::SignUpResult& result);
  void logged_in(Session& s, const std::string& name, std::vector<std::string> keys,
                 const host::Preferences& prefs);
  // Whether the session gets ANSI colour: the account's choice, else what the terminal says.
  bool colour(const Session& s) const;
  void enter_visit(Session& s);
  std::string who(const Session& s) const;  // "\"Name\" from ADDR" or "from ADDR"

  // Logging in over ssh (ssh_login.cc).
  void on_ssh_auth(Token token, SshAuth auth);
  void ssh_answered(Session& s);
  void ssh_verified(Token token, const host::LoginResult& result, bool by_key);
  void ssh_failed(Session& s, std::string_view why);
  void on_ssh_shell(Token token);
  void ssh_login_timeout(Token token);
  void ssh_refused(Token token, std::string_view what);

  // The terminal settings dialogue (settings.cc).
  void show_settings(Session& s);
  void settings_line(Session& s, std::string_view line);
  void apply_charset(Session& s);
  void merge_settings(Session& s, const host::Preferences& account);

  Reactor& reactor_;
  host::Host& host_;
  host::Hasher& hasher_;
  FrontendSettings settings_;

  Listening telnet_;
  Listening ssh_;
  Listening web_;
  std::unique_ptr<SshServer> ssh_server_;
  std::shared_ptr<const WebSite> web_site_;
  std::unordered_map<Token, std::unique_ptr<Session>> sessions_;
  std::vector<Token> order_;  // sessions in the order they came, for the rounds
  std::vector<std::unique_ptr<Session>> graveyard_;  // destroyed from the posted queue
  std::unordered_map<std::string, int> per_address_;
  int counted_ = 0;
  struct Orphan {
    int unum = -1;
    std::string name;
  };
  std::vector<Orphan> orphans_;  // host users hung up with status events still queued
  FailureThrottle throttle_;
  SignUpLimit signups_;  // per address, over every transport
  bool round_posted_ = false;
  bool in_batch_ = false;
  bool burying_ = false;

  bool stopping_ = false;
  bool finishing_ = false;
  TimerId shutdown_timer_ = 0;
  TimerId finish_timer_ = 0;
};

}  // namespace qorzl::server
