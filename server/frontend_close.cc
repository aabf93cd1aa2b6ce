// The front end's endings: leaving the directory, hang-ups, the close that sends what is left
// and lingers for the client's close, and the shutdown on a stop signal.
#include <sys/socket.h>

#include "server/console.h"
#include "server/frontend.h"

namespace qorzl::server {

namespace {
constexpr Duration kCloseBound = std::chrono::seconds(10);  // to send what is left
constexpr Duration kLingerBound = std::chrono::seconds(2);  // for the client's close
constexpr Duration kFinishBound = std::chrono::seconds(3);  // last goodbyes at shutdown
}  // namespace

// ---- Leaving ---------------------------------------------------------------------------

void Frontend::leave(Session& s) {
  console_line("logoff " + who(s));
  send(s, say(s, HostText::goodbye));
  release_user(s);
  begin_close(s);
}

void Frontend::peer_gone(Session& s, std::string_view why) {
  if (s.phase != Phase::closing && s.counted) {
    std::string line = "hang-up " + who(s) + " (" + std::string(why) + ")";
    if (s.logged_in() && host_.queued(s.unum) > 0) line += "; its walk runs on";
    console_line(line);
  }
  release_user(s);
  destroy(s);
}

void Frontend::release_user(Session& s) {
  if (!s.logged_in()) return;
  // A reply of his that waits for the round's commit goes out before the close.
  if (s.answer_waits) {
    host_.release_output();
    after_call(s);
  }
  log_window(s);  // the last size, should a report wait behind the quiet second
  const int unum = s.unum;
  s.unum = -1;
  host_.hang_up(unum);
  if (host_.queued(unum) > 0) {
    orphans_.push_back({unum, s.name});
    schedule();
  } else {
    host_.remove_user(unum);
  }
}

void Frontend::begin_close(Session& s) {
  if (s.phase == Phase::closing) return;
  if (s.ssh && !s.ssh->settled({})) {
    // No channel to say it on: what was said is the disconnect's reason.
    std::string reason;
    for (char c : s.wire().output().pending()) {
      if (c == '\n') {
        if (!reason.empty() && reason.back() != ' ') reason += ' ';
      } else if (c != '\r') {
        reason += c;
      }
    }
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    s.ssh->disconnect(reason);
  } else if (!s.wire().owns_socket()) {
    s.wire().finish();  // after the last text: a websocket's close goes behind it
  }
  s.phase = Phase::closing;
  cancel_timers(s);
  update_read(s);
  s.phase_timer = reactor_.add_timer(kCloseBound, [this, token = s.token] {
    if (Session* s = find(token)) {
      s->phase_timer = 0;
      destroy(*s);
    }
  });
}

// Once everything is sent, our side is shut and the client's remaining bytes are read and
// dropped until it closes: closing with unread input would reset the connection and could
// lose the last lines we sent.
void Frontend::after_flush(Session& s) {
  if (s.lingering || !s.wire().output().empty() || s.write_pending) return;
  if (s.peer_closed) {
    destroy(s);
    return;
  }
  if (s.wire().owns_socket()) {
    s.wire().finish();  // the protocol's own end, which the client answers with its close
    s.write_pending = s.wire().push();
    reactor_.want_write(s.token, s.write_pending);
  } else {
    ::shutdown(s.fd.get(), SHUT_WR);
  }
  s.lingering = true;
  update_read(s);
  if (s.phase_timer) reactor_.cancel_timer(s.phase_timer);
  s.phase_timer = reactor_.add_timer(kLingerBound, [this, token = s.token] {
    if (Session* s = find(token)) {
      s->phase_timer = 0;
      destroy(*s);
    }
  });
}

void Frontend::destroy(Session& s) {
  release_user(s);
  cancel_timers(s);
  reactor_.remove(s.token);
  if (s.counted) {
    s.counted = false;
    --counted_;
    auto it = per_address_.find(s.peer);
    if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
  }
  const Token token = s.token;
  std::erase(order_, token);
  auto it = sessions_.find(token);
  graveyard_.push_back(std::move(it->second));
  sessions_.erase(it);
  if (!burying_) {
    burying_ = true;
    reactor_.post([this] {
      burying_ = false;
      graveyard_.clear();
    });
  }
  if (finishing_ && sessions_.empty()) reactor_.stop();
}

// ---- Shutdown --------------------------------------------------------------------------

void Frontend::shut_down(std::string_view why) {
  if (finishing_) return;
  if (stopping_) {
    console_line("shutdown: " + std::string(why) + " again; closing now");
    finish_shutdown();
    return;
  }
  stopping_ = true;
  for (Listening* l : {&telnet_, &ssh_, &web_}) {
    if (!l->on) continue;
    l->on = false;
    reactor_.remove(l->token);
    reactor_.post([l] { l->listener.fd.reset(); });
  }
  int told = 0;
  const std::vector<Token> tokens = order_;
  for (Token token : tokens) {
    Session* s = find(token);
    if (!s || s->phase == Phase::closing) continue;
    if (s->phase == Phase::visiting) {
      host_.drop_lines(s->unum);  // typed before the notice, never to be acted on
      // No one answers a More prompt now: the walk runs on to its end unpaged.
      s->pager.set_enabled(false);
      send(*s, s->pager.take());
      send(*s, say(*s, HostText::shutdown));
      ++told;
    } else {
      send(*s, say(*s, HostText::shutdown_goodbye));
      release_user(*s);
      begin_close(*s);
    }
  }
  console_line("shutdown begins (" + std::string(why) + "): " + std::to_string(told) +
               " users told");
  shutdown_timer_ = reactor_.add_timer(settings_.shutdown_bound, [this] {
    shutdown_timer_ = 0;
    console_line("shutdown: the time for walks over the network is up");
    finish_shutdown();
  });
  schedule();
  check_shutdown();
}

void Frontend::check_shutdown() {
  if (!stopping_ || finishing_ || !orphans_.empty()) return;
  for (auto& [token, s] : sessions_) {
    if (s->logged_in() && host_.queued(s->unum) > 0) return;
  }
  console_line("shutdown: no walk is running");
  finish_shutdown();
}

void Frontend::finish_shutdown() {
  if (finishing_) return;
  finishing_ = true;
  if (shutdown_timer_) reactor_.cancel_timer(shutdown_timer_);
  shutdown_timer_ = 0;
  const std::vector<Token> tokens = order_;
  for (Token token : tokens) {
    Session* s = find(token);
    if (!s || s->phase == Phase::closing) continue;
    if (s->logged_in()) console_line("logoff " + who(*s) + " (shutdown)");
    send(*s, say(*s, HostText::shutdown_goodbye));
    release_user(*s);
    begin_close(*s);
  }
  if (sessions_.empty()) {
    reactor_.stop();
    return;
  }
  finish_timer_ = reactor_.add_timer(kFinishBound, [this] {
    finish_timer_ = 0;
    const std::vector<Token> rest = order_;
    for (Token token : rest) {
      if (Session* s = find(token)) destroy(*s);
    }
    reactor_.stop();
  });
}

}  // namespace qorzl::server
