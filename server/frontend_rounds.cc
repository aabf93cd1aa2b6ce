// The front end's rounds: one turn per session (a status event, else a typed line), then one
// status cycle per hung-up user whose walk runs on.
#include <algorithm>

#include "server/console.h"
#include "server/frontend.h"

namespace qorzl::server {

// ---- Rounds ----------------------------------------------------------------------------

void Frontend::schedule() {
  if (round_posted_) return;
  round_posted_ = true;
  reactor_.post([this] { round(); });
}

void Frontend::round() {
  round_posted_ = false;
  const std::vector<Token> tokens = order_;
  for (Token token : tokens) {
    if (Session* s = find(token)) turn(*s);
  }
  // Hung-up users: their walks run on, one cycle per round like everyone else's.
  const std::vector<Orphan> orphans = orphans_;
  for (const Orphan& o : orphans) {
    host_.deliver(o.unum);
    if (host_.queued(o.unum) == 0) {
      host_.remove_user(o.unum);
      console_line("released " + quote_name(o.name) + " (its walks are done)");
      std::erase_if(orphans_, [&](const Orphan& x) { return x.unum == o.unum; });
    }
  }
  check_shutdown();
  bool more = !orphans_.empty();
  for (std::size_t i = 0; !more && i < order_.size(); ++i) {
    if (Session* s = find(order_[i])) more = has_work(*s);
  }
  if (more) schedule();
}

bool Frontend::has_work(Session& s) {
  switch (s.phase) {
    case Phase::entering:
      return true;
    case Phase::visiting:
      if (host_.queued(s.unum) > 0) return s.telnet.output().size() < kStatusBound;
      return !stopping_ && s.editor.line_waiting() && s.telnet.output().size() < kLineBound;
    case Phase::name:
    case Phase::password:
    case Phase::new_name:
    case Phase::new_password:
    case Phase::new_again:
      return !stopping_ && s.editor.line_waiting();
    default:
      return false;
  }
}

void Frontend::turn(Session& s) {
  const Token token = s.token;
  switch (s.phase) {
    case Phase::entering:
      enter_visit(s);
      break;
    case Phase::visiting: {
      if (host_.queued(s.unum) > 0) {
        // What is typed during a walk waits, undecoded, for its end: lines are handled in
        // order, each echoed just before it is handled.
        if (s.telnet.output().size() < kStatusBound) host_.deliver(s.unum);
        resume(s);
        break;
      }
      if (stopping_ || !s.editor.line_waiting() || s.telnet.output().size() >= kLineBound) break;
      std::string line = *s.editor.take_line();
      if (!host_.line(s.unum, line)) {
        leave(s);
        break;
      }
      resume(s);
      break;
    }
    case Phase::name:
    case Phase::password:
    case Phase::new_name:
    case Phase::new_password:
    case Phase::new_again:
      if (!stopping_ && s.editor.line_waiting()) login_line(s, *s.editor.take_line());
      break;
    default:
      break;
  }
  if (Session* again = find(token)) check_eof(*again);
}

void Frontend::check_eof(Session& s) {
  if (!s.peer_closed || s.phase == Phase::closing || waits(s.phase)) return;
  if (s.editor.line_waiting() || !s.stash.empty()) return;
  // It may still read: what is pending goes out before the close.
  std::string line = "hang-up " + who(s) + " (closed by the client)";
  if (s.logged_in() && host_.queued(s.unum) > 0) line += "; its walk runs on";
  console_line(line);
  release_user(s);
  begin_close(s);
}

}  // namespace qorzl::server
