// The front end's rounds: one turn per session (a status event, else a typed line), then one
// status cycle per hung-up user whose walk runs on; rounds run back to back in batches.
#include <algorithm>

#include "server/console.h"
#include "server/frontend.h"
#include "server/loop/batch.h"

namespace qorzl::server {

// ---- Rounds ----------------------------------------------------------------------------

void Frontend::schedule() {
  if (round_posted_ || in_batch_) return;  // a batch looks for work after each round itself
  round_posted_ = true;
  reactor_.post([this] { batch(); });
}

void Frontend::batch() {
  round_posted_ = false;
  in_batch_ = true;
  const bool more = run_batch(SteadyClock::instance(), kBatchBound,
                              {.round = [this] { round(); },
                               .work_left = [this] { return work_left(); },
                               // A failing epoll is told by the loop's next pass.
                               .poll = [this] { (void)reactor_.poll(); }});
  in_batch_ = false;
  // No transaction stays open while the loop waits, nor while its timers run.
  host_.commit_held();
  if (more) schedule();
}

void Frontend::round() {
  host_.hold_calls();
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
      // "Done" must be true for whoever reads the files next: the walk's last cycles are
      // committed before the line, not at the batch's end.
      host_.commit_held();
      host_.hold_calls();
      console_line("released " + quote_name(o.name) + " (its walks are done)");
      std::erase_if(orphans_, [&](const Orphan& x) { return x.unum == o.unum; });
    }
  }
  // The round's replies wait for one commit and one sync of every file, then go together.
  host_.release_output();
  for (Token token : tokens) {
    if (Session* s = find(token); s && s->answer_waits) after_call(*s);
  }
  check_shutdown();
  // A caller with nothing more to do in this batch gets his output now, not at its end; one
  // whose walk stopped at the output bound goes on once the socket took it.
  for (Token token : tokens) {
    Session* s = find(token);
    if (s && s->phase != Phase::closing && !s->wire().output().empty() && !has_work(*s)) {
      flush(*s);
    }
  }
}

bool Frontend::work_left() {
  if (!orphans_.empty()) return true;
  for (Token token : order_) {
    if (Session* s = find(token); s && has_work(*s)) return true;
  }
  return false;
}

bool Frontend::has_work(Session& s) {
  switch (s.phase) {
    case Phase::entering:
      return (s.peer_closed || s.wire().settled(SteadyClock::instance().now())) &&
             s.charset_known && !s.size_probe && !s.saving;
    case Phase::visiting:
      if (s.pager.paused()) return false;  // the walk waits for the More prompt's answer
      switch (host_.next(s.unum)) {
        case host::Host::Next::status:
          return unsent(s) < kStatusBound;
        case host::Host::Next::line:
          return !stopping_ && unsent(s) < kLineBound;
        case host::Host::Next::nothing:
          return false;
      }
      return false;
    case Phase::name:
    case Phase::password:
    case Phase::new_name:
    case Phase::new_password:
    case Phase::new_again:
    case Phase::settings:
      return !stopping_ && s.editor.line_waiting();
    default:
      return false;
  }
}

void Frontend::turn(Session& s) {
  const Token token = s.token;
  switch (s.phase) {
    case Phase::entering:
      if (s.peer_closed || s.wire().settled(SteadyClock::instance().now())) {
        settle_charset(s);
        if (s.charset_known) settle_size(s);
      }
      if (has_work(s)) enter_visit(s);
      break;
    case Phase::visiting: {
      // A status event or line at the head waits while the output is over its bound; a line
      // never overtakes a status event posted before it.
      if (s.pager.paused()) break;
      const std::size_t out = unsent(s);
      switch (host_.next(s.unum)) {
        case host::Host::Next::status:
          if (out >= kStatusBound) break;
          host_.deliver(s.unum);
          s.answer_waits = true;
          break;
        case host::Host::Next::line:
          if (stopping_ || out >= kLineBound) break;
          s.pager.typed();
          host_.deliver(s.unum);
          s.answer_waits = true;
          if (!host_.in_module(s.unum)) {
            after_call(s);  // leaving committed the round's calls and sent his output
            leave(s);
            break;
          }
          resume(s);
          break;
        case host::Host::Next::nothing:
          break;
      }
      break;
    }
    case Phase::name:
    case Phase::password:
    case Phase::new_name:
    case Phase::new_password:
    case Phase::new_again:
    case Phase::settings:
      if (!stopping_ && s.editor.line_waiting()) login_line(s, *s.editor.take_line());
      break;
    default:
      break;
  }
  if (Session* again = find(token)) check_eof(*again);
}

void Frontend::check_eof(Session& s) {
  if (!s.peer_closed || s.phase == Phase::closing || waits(s.phase)) return;
  if (s.editor.line_waiting() || s.editor.held_bytes() > 0 || !s.stash.empty()) return;
  if (s.logged_in() && host_.line_queued(s.unum)) return;
  // It may still read: what is pending goes out before the close.
  std::string line = "hang-up " + who(s) + " (closed by the client)";
  if (s.logged_in() && host_.queued(s.unum) > 0) line += "; its walk runs on";
  console_line(line);
  release_user(s);
  begin_close(s);
}

}  // namespace qorzl::server
