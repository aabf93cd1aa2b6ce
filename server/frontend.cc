// The front end's connections: accepting under the limits, input, idle time, output. Rounds
// are in frontend_rounds.cc, closing and shutdown in frontend_close.cc, the login in login.cc.
#include "server/frontend.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "server/console.h"
#include "server/ssh/ssh.h"
#include "server/telnet/telnet.h"
#include "server/terminal.h"

namespace qorzl::server {

namespace {
constexpr int kAcceptsPerPass = 64;
constexpr int kReadsPerEvent = 4;
constexpr int kSendBuffer = 64 * 1024;  // bytes; the kernel doubles it for its bookkeeping
constexpr Duration kAcceptPause = std::chrono::seconds(1);
constexpr Duration kWindowQuiet = std::chrono::seconds(1);   // one console line per resize burst
constexpr Duration kProbeTime = std::chrono::seconds(1);     // for the charset probe's answers

TimePoint now() { return SteadyClock::instance().now(); }
}  // namespace

Frontend::Frontend(Reactor& reactor, host::Host& host, host::Hasher& hasher,
                   FrontendSettings settings)
    : reactor_(reactor),
      host_(host),
      hasher_(hasher),
      settings_(std::move(settings)),
      signups_({.per_window = settings_.config.signups_per_address_per_hour,
                .window = 60 * settings_.minute}) {
  reactor_.set_before_wait([this] { flush_all(); });
}

Frontend::~Frontend() {
  reactor_.set_before_wait(nullptr);
  for (auto& [token, s] : sessions_) {
    cancel_timers(*s);
    reactor_.remove(token);
  }
  for (Listening* l : {&telnet_, &ssh_, &web_}) {
    if (l->on) reactor_.remove(l->token);
  }
  reactor_.cancel_timer(shutdown_timer_);
  reactor_.cancel_timer(finish_timer_);
}

Session* Frontend::find(Token token) {
  auto it = sessions_.find(token);
  return it == sessions_.end() ? nullptr : it->second.get();
}

// ---- Listening and accepting -----------------------------------------------------------

Status Frontend::listen(std::string_view address) { return listen_as(Kind::telnet, address); }

Status Frontend::listen_ssh(std::string_view address, std::unique_ptr<SshServer> server) {
  ssh_server_ = std::move(server);
  return listen_as(Kind::ssh, address);
}

Status Frontend::listen_web(std::string_view address, const SiteMaker& make_site) {
  Status s = listen_as(Kind::web, address);
  if (s.ok()) web_site_ = make_site(web_.listener.bound);  // before the first accept
  return s;
}

Status Frontend::listen_as(Kind kind, std::string_view address) {
  Listening& l = listening(kind);
  Status s = listen_on(address, l.listener);
  if (!s.ok()) return s;
  s = reactor_.watch(l.listener.fd.get(), [this, kind](Token, IoEvents) { on_accept(kind); },
                     l.token);
  if (!s.ok()) {
    l.listener.fd.reset();
    return s;
  }
  l.on = true;
  console_line(std::string("listening on ") +
               (kind == Kind::ssh ? "ssh " : kind == Kind::web ? "web " : "telnet ") +
               l.listener.bound.to_string());
  return Status::Ok();
}

void Frontend::on_accept(Kind kind) {
  Listening& l = listening(kind);
  for (int i = 0; i < kAcceptsPerPass && l.on; ++i) {
    Accepted conn;
    Status s = accept_one(l.listener.fd.get(), conn);
    if (s.code() == Status::Code::not_found) return;
    if (!s.ok()) {
      // Out of fds, most likely: the listener stays readable, so pause instead of spinning.
      console_line("accept failed: " + s.message() + "; accepting again in a second");
      reactor_.want_read(l.token, false);
      reactor_.add_timer(kAcceptPause, [this, kind] {
        Listening& l = listening(kind);
        if (l.on) reactor_.want_read(l.token, true);
      });
      return;
    }
    admit(kind, std::move(conn));
  }
}

namespace {
// Text as it is, for an ssh connection refused before its key exchange: the protocol lets a
// server send lines before its version, and ssh clients show them.
class PlainText final : public Transport {
 public:
  std::string_view name() const override { return "ssh"; }
  Status receive(std::string_view) override { return Status::Ok(); }
  void send(std::string_view text) override {
    std::string wire;
    append_crlf(text, &last_cr_, &wire);
    out_.append(wire);
  }
  OutputBuffer& output() override { return out_; }
  const OutputBuffer& output() const override { return out_; }
  bool host_echoes() const override { return false; }
  bool settled(TimePoint) const override { return true; }
  TimePoint settle_deadline() const override { return {}; }
  std::uint16_t width() const override { return 0; }
  std::uint16_t height() const override { return 0; }
  const std::string& terminal_type() const override { return type_; }

 private:
  OutputBuffer out_;
  std::string type_;
  bool last_cr_ = false;
};
}  // namespace

std::unique_ptr<Transport> Frontend::make_transport(Kind kind, Token token, int fd,
                                                    const std::string& peer, TimePoint t,
                                                    Transport::DataHandler on_data) {
  if (kind == Kind::telnet) return std::make_unique<Telnet>(std::move(on_data), t);
  if (kind == Kind::web) return std::make_unique<Web>(std::move(on_data), t, peer, web_site_);
  Ssh::Events events;
  events.auth = [this, token](SshAuth a) { on_ssh_auth(token, std::move(a)); };
  events.shell = [this, token] { on_ssh_shell(token); };
  events.refused = [this, token](std::string_view what) { ssh_refused(token, what); };
  return std::make_unique<Ssh>(*ssh_server_, fd, std::move(on_data), std::move(events), t);
}

void Frontend::admit(Kind kind, Accepted conn) {
  // A fixed kernel buffer: unsent output stays bounded in the kernel as in the host, where a
  // self-tuning one would grow to megabytes for a client that stopped reading.
  const int sndbuf = kSendBuffer;
  (void)setsockopt(conn.fd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  Token token = 0;
  Status w = reactor_.watch(conn.fd.get(), [this](Token t, IoEvents e) { on_io(t, e); }, token);
  if (!w.ok()) {
    console_line("accept failed: " + w.message());
    return;
  }
  const TimePoint t = now();
  const int fd = conn.fd.get();
  // An ssh client refused at the door is told so before the protocol starts.
  const bool refused_ssh = kind == Kind::ssh && over_limits(conn.peer).has_value();
  auto owned = std::make_unique<Session>(
      token, std::move(conn.fd), conn.peer, t,
      [&](Transport::DataHandler on_data) -> std::unique_ptr<Transport> {
        if (refused_ssh) return std::make_unique<PlainText>();
        return make_transport(kind, token, fd, conn.peer, t, std::move(on_data));
      });
  Session& s = *owned;
  if (kind == Kind::ssh && !refused_ssh) s.ssh = static_cast<Ssh*>(s.transport.get());
  if (kind == Kind::web) s.web = static_cast<Web*>(s.transport.get());
  sessions_.emplace(token, std::move(owned));
  order_.push_back(token);

  // The name prompt is plain ASCII whatever the terminal, so it goes out at once; what the
  // terminal tells of itself is awaited only before the directory's first output.
  s.settle_timer = reactor_.add_timer(s.wire().settle_deadline() - t, [this, token] {
    Session* s = find(token);
    if (!s) return;
    s->settle_timer = 0;
    if (s->phase == Phase::entering) schedule();
  });
  arm_idle(s, t);
  s.login_timer = reactor_.add_timer(settings_.minute * settings_.config.login_minutes,
                                     [this, token] { login_time_up(token); });
  if (s.web) {
    // A request, not yet a caller: the limits count it once its websocket opens.
    s.counted = false;
    s.phase = Phase::handshake;
    s.phase_timer = reactor_.add_timer(s.web->request_deadline() - t, [this, token] {
      if (Session* s = find(token)) {
        s->phase_timer = 0;
        if (s->phase == Phase::handshake) destroy(*s);
      }
    });
    return;
  }
  if (!admit_caller(s)) return;
  if (s.ssh) {
    s.phase = Phase::handshake;
    s.phase_timer = reactor_.add_timer(settings_.ssh_login_bound,
                                       [this, token] { ssh_login_timeout(token); });
    pump(s);  // the server's version goes first
    return;
  }
  first_prompt(s);
}

std::optional<std::pair<host::HostText, std::string>> Frontend::over_limits(
    const std::string& peer) const {
  const host::Config& c = settings_.config;
  if (counted_ >= c.max_users) return std::pair{HostText::full, "the directory is full"};
  auto at_address = per_address_.find(peer);
  if (at_address != per_address_.end() && at_address->second >= c.connections_per_address) {
    return std::pair{HostText::too_many_from_address, "too many connections from the address"};
  }
  return std::nullopt;
}

bool Frontend::admit_caller(Session& s) {
  if (auto refusal = over_limits(s.peer)) {
    s.counted = false;
    console_line("refused " + s.peer + " over " + std::string(s.wire().name()) + " (" +
                 refusal->second + ")");
    send(s, say(s, refusal->first));
    begin_close(s);
    return false;
  }
  s.counted = true;
  ++counted_;
  ++per_address_[s.peer];
  return true;
}

// ---- Input -----------------------------------------------------------------------------

void Frontend::on_io(Token token, IoEvents events) {
  Session* s = find(token);
  if (!s) return;
  if (s->wire().owns_socket()) {
    pump(*s);
    return;
  }
  if (events.writable) {
    flush(*s);
    if (!(s = find(token))) return;
  }
  if (!events.readable && !events.hangup) return;
  std::string buf;
  for (int i = 0; i < kReadsPerEvent; ++i) {
    buf.clear();
    ReadResult r = read_some(s->fd.get(), buf);
    if (!r.status.ok()) {
      peer_gone(*s, r.status.message());
      return;
    }
    if (s->lingering || s->phase == Phase::closing) {
      // Typed after the end: never taken. The client's close ends the linger.
      if (r.closed) {
        peer_closed(*s);
        return;
      }
      if (buf.empty()) return;
      continue;
    }
    if (!buf.empty()) {
      Status t = s->wire().receive(buf);
      if (!took_data(*s)) return;
      if (!t.ok()) {
        // The protocol's last word (a websocket's close) goes if the socket takes it now.
        (void)send_some(s->fd.get(), s->wire().output());
        peer_gone(*s, t.message());
        return;
      }
      if (s->web && s->phase == Phase::handshake) {
        web_request(*s);
        if (!(s = find(token))) return;
      }
    }
    if (r.closed) {
      peer_closed(*s);
      return;
    }
    if (buf.empty()) break;
    update_read(*s);
    if (!s->reading) break;
  }
  update_read(*s);
}

// The transport's library reads and writes; its data and requests are handled as they come.
void Frontend::pump(Session& s) {
  const Token token = s.token;
  const Transport::Pumped p = s.wire().pump();
  if (!took_data(s)) return;
  if (!p.status.ok()) {
    if (s.phase == Phase::handshake && s.counted) {
      console_line("hang-up " + who(s) + " over ssh (" + p.status.message() + ")");
      destroy(s);
      return;
    }
    peer_gone(s, p.status.message());
    return;
  }
  if (p.closed && !s.peer_closed) {
    if (s.phase == Phase::handshake) {
      console_line("hang-up " + who(s) + " over ssh (gone during the " +
                   (s.ssh && s.ssh->exchanged() ? "login)" : "key exchange)"));
      destroy(s);
      return;
    }
    peer_closed(s);
    if (!find(token)) return;
  }
  flush(s);
  if (Session* again = find(token)) {
    reactor_.want_read(token, again->wire().wants_read());
  }
}

// The data the last receive() or pump() decoded, taken in the phase's way; false when the
// session is gone.
bool Frontend::took_data(Session& s) {
  if (s.incoming.empty()) {
    watch_window(s);  // a window change comes without data
    return true;
  }
  std::string data;
  data.swap(s.incoming);
  if (s.lingering || s.phase == Phase::closing) return true;  // typed after the end
  const Token token = s.token;
  on_data(s, data);
  if (!find(token)) return false;
  watch_type(s);
  if (s.phase == Phase::entering && s.wire().settled(now())) schedule();
  if (s.editor.echo() == Echo::none && s.wire().host_echoes() && decodes_input(s.phase)) {
    s.editor.set_echo(s.want_echo);
  }
  watch_window(s);
  return true;
}

// The client closed its side: no more answers will come, but what it typed before its
// close is still handled.
void Frontend::peer_closed(Session& s) {
  s.peer_closed = true;
  if (s.lingering) {
    destroy(s);
    return;
  }
  if (s.phase == Phase::closing) {
    update_read(s);
    return;
  }
  if (s.phase == Phase::entering) schedule();
  update_read(s);
  check_eof(s);
}

void Frontend::on_data(Session& s, std::string_view bytes) {
  if (s.phase == Phase::closing) return;
  std::string rest;
  if (s.probe) {
    rest = s.probe->feed(bytes);
    bytes = rest;
    if (s.probe->result()) charset_told(s, *s.probe->result());
  } else if (s.size_probe) {
    rest = s.size_probe->feed(bytes);
    bytes = rest;
    if (auto at = s.size_probe->first_position()) size_told(s, *at);
  }
  if (s.phase == Phase::visiting && s.pager.paused()) {
    // Keys at the More prompt are the host's: none reaches the module.
    bytes = s.pager.input(bytes);
    send(s, s.pager.take());
    if (!s.pager.paused()) {
      deliver_notices(s);
      took_keys(s);  // the prompt was answered
      schedule();
    }
  }
  if (decoding(s)) {
    feed(s, bytes);
  } else {
    s.stash.append(bytes);
  }
}

// ---- The module's output ---------------------------------------------------------------

// After each call into the module: what it printed goes through the pager, which knows from
// the queue whether the walk goes on.
void Frontend::after_call(Session& s) {
  s.answer_waits = false;
  if (!s.logged_in()) return;
  std::string text;
  text.swap(s.call_output);
  s.pager.output(text, host_.queued(s.unum) > 0);
  send(s, s.pager.take());
  deliver_notices(s);
}

std::size_t Frontend::unsent(const Session& s) const {
  return s.wire().output().size() + s.pager.held_bytes();
}

// ---- Character set ---------------------------------------------------------------------

// A terminal type that names its charset settles it at once, so even the name is read in it.
void Frontend::watch_type(Session& s) {
  if (s.charset_known) return;
  const CharsetHint hint = classify_terminal_type(s.wire().terminal_type());
  if (hint == CharsetHint::unknown) return;
  s.charset = decide_charset(hint, CharsetHint::unknown);
  s.charset_known = true;
}

// The terminals that take ANSI colour are the ones that answer a cursor position request;
// a client still editing lines itself, or gone, answers nothing.
bool Frontend::answers_probes(const Session& s) const {
  return s.wire().host_echoes() && !s.peer_closed && colour_capable(s.wire().terminal_type());
}

// Sends a probe's request and reads the client's data through it until it answers or the
// time is up; then timed_out runs with what the parser held kept as typed.
void Frontend::start_probe(Session& s, std::optional<CharsetProbe> Session::*which,
                           std::string_view request, void (Frontend::*timed_out)(Session&)) {
  (s.*which).emplace();
  s.wire().send(request);  // its bytes are the same in either charset
  s.probe_timer = reactor_.add_timer(kProbeTime, [this, which, timed_out, token = s.token] {
    Session* s = find(token);
    if (!s || !(s->*which)) return;
    s->probe_timer = 0;
    s->stash.append((s->*which)->release());
    (this->*timed_out)(*s);
  });
}

void Frontend::end_probe(Session& s, std::optional<CharsetProbe> Session::*which) {
  (s.*which).reset();
  if (s.probe_timer) reactor_.cancel_timer(s.probe_timer);
  s.probe_timer = 0;
  if (s.phase == Phase::entering) schedule();
}

// Before the directory: a terminal that said nothing of its charset is asked, where it can
// answer.
void Frontend::settle_charset(Session& s) {
  watch_type(s);
  if (s.charset_known || s.probe) return;
  if (!answers_probes(s)) {
    charset_told(s, CharsetHint::unknown);
    return;
  }
  start_probe(s, &Session::probe, CharsetProbe::kRequest, &Frontend::charset_unanswered);
}

void Frontend::charset_unanswered(Session& s) { charset_told(s, CharsetHint::unknown); }

void Frontend::charset_told(Session& s, CharsetHint from_probe) {
  s.charset = decide_charset(classify_terminal_type(s.wire().terminal_type()), from_probe);
  s.charset_known = true;
  end_probe(s, &Session::probe);
}

// A terminal that reported no size is asked for it, once its charset is known.
void Frontend::settle_size(Session& s) {
  if (s.size_asked || s.probe || s.width() > 0) return;
  s.size_asked = true;
  if (answers_probes(s)) {
    start_probe(s, &Session::size_probe, CharsetProbe::kSizeRequest, &Frontend::size_unanswered);
  }
}

void Frontend::size_unanswered(Session& s) { end_probe(s, &Session::size_probe); }

void Frontend::size_told(Session& s, std::pair<unsigned, unsigned> at) {
  constexpr unsigned kMost = 9999;  // a report past this is not a screen
  if (at.first > 1 && at.second > 1 && at.first <= kMost && at.second <= kMost) {
    s.probed_height = static_cast<std::uint16_t>(at.first);
    s.probed_width = static_cast<std::uint16_t>(at.second);
  }
  end_probe(s, &Session::size_probe);
}

bool Frontend::decoding(const Session& s) const {
  return decodes_input(s.phase) && !(s.phase == Phase::visiting && host_.line_queued(s.unum));
}

void Frontend::feed(Session& s, std::string_view bytes) {
  s.editor.set_echo(s.wire().host_echoes() ? s.want_echo : Echo::none);
  const std::uint64_t keys = s.editor.keys();
  if (s.charset == Charset::cp437) {
    s.editor.feed(cp437_to_utf8(bytes));
  } else {
    s.editor.feed(bytes);
  }
  if (s.editor.keys() != keys) took_keys(s);
  send_echo(s);
  took_line(s);
}

// Idle time counts from the last key a person pressed: what the editor or the More prompt
// took, never a byte dropped or a protocol's own message.
void Frontend::took_keys(Session& s) {
  s.last_input = now();
  s.warned = false;
}

// In the directory a finished line joins the host's queue at once, behind the status events
// posted before it was decoded, so a line typed during a walk reaches the module while the
// walk runs. The next line is decoded only once this one was handled, so its echo follows
// that line's answer.
void Frontend::took_line(Session& s) {
  if (!s.editor.line_waiting()) return;
  if (s.phase == Phase::visiting) {
    if (stopping_ || host_.line_queued(s.unum)) return;
    host_.type(s.unum, *s.editor.take_line());
  }
  schedule();
}

void Frontend::enter_phase(Session& s, Phase phase, Echo echo) {
  s.phase = phase;
  s.want_echo = echo;
  resume(s);
  // A client that closed its side while the host checked or delayed its answer sent all it
  // will: its connection ends once the answer is out.
  check_eof(s);
}

// Decodes what waited: the stash, and what the editor held behind a finished line.
void Frontend::resume(Session& s) {
  if (!decoding(s)) return;
  std::string held;
  held.swap(s.stash);
  feed(s, held);
  update_read(s);
}

// Everything the caller reads passes here: text is UTF-8 until the terminal's edge.
void Frontend::send(Session& s, std::string_view text) {
  if (s.charset == Charset::cp437) {
    s.wire().send(s.encoder.encode(text));
  } else {
    s.wire().send(text);
  }
}

void Frontend::send_echo(Session& s) {
  std::string echo = s.editor.take_echo();
  if (!echo.empty()) send(s, echo);
}

void Frontend::update_read(Session& s) {
  bool want = false;
  if (!s.peer_closed) {
    if (s.lingering) {
      want = true;
    } else if (s.phase != Phase::closing) {
      want = s.editor.held_bytes() + s.stash.size() < kHeldBound &&
             s.wire().output().size() < kReadBound;
    }
  }
  if (want == s.reading) return;
  s.reading = want;
  if (s.wire().owns_socket()) {
    // Its library reads its own messages whatever the session takes; only data waits.
    s.wire().take_data(want);
    if (want) reactor_.post([this, token = s.token] {
      if (Session* s = find(token)) pump(*s);
    });
    return;
  }
  reactor_.want_read(s.token, want);
}

void Frontend::first_prompt(Session& s) {
  send(s, texts().render(HostText::welcome, false, settings_.display_name));
  prompt_name(s);
}

// The host's own texts, in colour where the caller's terminal takes it.
std::string Frontend::say(const Session& s, HostText t) const {
  return texts().text(t, colour(s));
}

bool Frontend::colour(const Session& s) const {
  switch (s.prefs.colour) {
    case host::Colour::on:
      return true;
    case host::Colour::off:
      return false;
    case host::Colour::automatic:
      break;
  }
  return colour_capable(s.wire().terminal_type());
}

// What the terminal told of itself, as the caller sees it before the directory.
std::string Frontend::terminal_line(const Session& s) const {
  const Transport& t = s.wire();
  const bool c = colour(s);
  const std::string type =
      t.terminal_type().empty() ? texts().text(HostText::unknown_terminal, c) : t.terminal_type();
  const std::string size =
      s.width() > 0 && s.height() > 0
          ? texts().render(HostText::size, c, static_cast<long>(s.width()),
                           static_cast<long>(s.height()))
          : texts().text(HostText::unknown_size, c);
  return texts().render(HostText::terminal, c, type, size,
                        texts().text(c ? HostText::colour : HostText::no_colour, c),
                        texts().text(s.charset == Charset::cp437 ? HostText::cp437 : HostText::utf8, c));
}

// A change is logged at once; more changes within a second are logged together when it
// ends, so a client flooding size reports cannot flood the console.
void Frontend::watch_window(Session& s) {
  if (s.phase != Phase::visiting) return;
  const std::uint16_t w = s.width(), h = s.height();
  if (w > 0 && h > 0 &&
      (w != s.pager.settings().width || h != s.pager.settings().height)) {
    s.pager.set_screen(w, h);
    send(s, s.pager.take());
  }
  if (s.window_timer != 0 || !log_window(s)) return;
  s.window_timer = reactor_.add_timer(kWindowQuiet, [this, token = s.token] {
    if (Session* s = find(token)) {
      s->window_timer = 0;
      watch_window(*s);
    }
  });
}

bool Frontend::log_window(Session& s) {
  const std::uint16_t w = s.width(), h = s.height();
  if (w == s.logged_width && h == s.logged_height) return false;
  s.logged_width = w;
  s.logged_height = h;
  console_line("window " + who(s) + " " + std::to_string(w) + "x" + std::to_string(h));
  return true;
}

// ---- Idle time -------------------------------------------------------------------------

Duration Frontend::idle_limit(const Session& s) const {
  const host::Config& c = settings_.config;
  return settings_.minute *
         (s.logged_in() ? c.idle_minutes_after_login : c.idle_minutes_before_login);
}

// One timer at a time, re-armed lazily when it fires: typing never touches the timer heap.
void Frontend::arm_idle(Session& s, TimePoint t) {
  const Duration limit = idle_limit(s);
  TimePoint due = s.last_input + limit;
  if (!s.warned && limit > settings_.minute) due -= settings_.minute;
  s.idle_timer = reactor_.add_timer(due > t ? due - t : Duration::zero(),
                                    [this, token = s.token] { on_idle(token); });
}

void Frontend::on_idle(Token token) {
  Session* s = find(token);
  if (!s) return;
  s->idle_timer = 0;
  if (s->phase == Phase::closing) return;
  const TimePoint t = now();
  const Duration limit = idle_limit(*s);
  const Duration idle = t - s->last_input;
  if (idle >= limit) {
    if (s->logged_in()) {
      console_line("logoff " + who(*s) + " (idle)");
    } else {
      console_line("hang-up " + who(*s) + " (idle at the login)");
    }
    send(*s, say(*s, HostText::idle_goodbye));
    release_user(*s);
    begin_close(*s);
    return;
  }
  if (!s->warned && limit > settings_.minute && idle >= limit - settings_.minute) {
    send(*s, say(*s, HostText::idle_warning));
    s->warned = true;
  }
  arm_idle(*s, t);
}

void Frontend::cancel_timers(Session& s) {
  for (TimerId* id :
       {&s.idle_timer, &s.login_timer, &s.settle_timer, &s.phase_timer, &s.window_timer,
        &s.probe_timer}) {
    if (*id) reactor_.cancel_timer(*id);
    *id = 0;
  }
}

// ---- Output ----------------------------------------------------------------------------

void Frontend::flush_all() {
  std::vector<Token> due;
  for (auto& [token, s] : sessions_) {
    if (!s->wire().output().empty() || s->write_pending || s->phase == Phase::closing) {
      due.push_back(token);
    }
  }
  for (Token token : due) {
    if (Session* s = find(token)) flush(*s);
  }
}

void Frontend::flush(Session& s) {
  const std::size_t before = s.wire().output().size();
  if (s.wire().owns_socket()) {
    s.write_pending = s.wire().push();
    reactor_.want_write(s.token, s.write_pending);
    if (s.wire().wants_pump()) {
      reactor_.post([this, token = s.token] {
        if (Session* s = find(token)) pump(*s);
      });
    }
  } else if (before > 0 && !s.lingering) {
    Status st = flush_output(reactor_, s.token, s.fd.get(), s.wire().output());
    if (!st.ok()) {
      peer_gone(s, "send failed: " + st.message());
      return;
    }
  }
  if (s.phase == Phase::closing) {
    after_flush(s);
    return;
  }
  if (s.wire().output().size() < before) {
    update_read(s);
    if (has_work(s)) schedule();
  }
}

}  // namespace qorzl::server
