// The operator's live commands on the front end: who is on, kicking a user off, a line for
// users, account changes, and the settings that change while it runs.
#include <cstring>

#include "frame/vdanfo.h"
#include "host/text.h"
#include "server/console.h"
#include "server/frontend.h"
#include "server/place.h"

namespace qorzl::server {

std::vector<Frontend::Connection> Frontend::connections() const {
  std::vector<Connection> out;
  const TimePoint t = SteadyClock::instance().now();
  for (Token token : order_) {
    const Session& s = *sessions_.at(token);
    if (!s.counted) continue;  // a page request, or refused at the door
    Connection c;
    c.id = token;
    if (s.logged_in() || s.phase == Phase::entering || s.phase == Phase::visiting) c.user = s.name;
    c.transport = std::string(s.wire().name());
    c.address = s.peer;
    c.terminal = s.wire().terminal_type();
    int16_t substate = 0;
    std::string category;
    if (s.logged_in()) {
      substate = host_.substate(s.unum);
      if (const void* area = host_.work_area(s.unum)) {
        const auto* v = static_cast<const vdanfo*>(area);
        category.assign(v->catnam, strnlen(v->catnam, sizeof v->catnam));
      }
    }
    c.place = place_of(s.phase, substate, category);
    c.idle = t - s.last_input;
    c.since = s.connected_at;
    out.push_back(std::move(c));
  }
  return out;
}

int Frontend::users() const {
  int n = 0;
  for (const auto& [token, s] : sessions_) n += s->logged_in();
  return n;
}

int Frontend::kick(std::string_view name, Token id, std::string_view reason, bool removed) {
  std::vector<Token> chosen;
  for (Token token : order_) {
    const Session& s = *sessions_.at(token);
    if (s.phase == Phase::closing || !s.counted) continue;
    if (name.empty() ? token == id : s.logged_in() && host::text::same(s.name, name)) {
      chosen.push_back(token);
    }
  }
  for (Token token : chosen) {
    Session& s = *find(token);
    std::string line = "logoff " + who(s) + " (by the operator: " + std::string(reason) + ")";
    if (s.logged_in() && host_.queued(s.unum) > 0) line += "; its walk runs on";
    console_line(line);
    s.notices.clear();
    // Said now, even inside a listing: the visit ends here.
    send(s, removed ? say(s, HostText::account_removed)
                    : texts().render(HostText::kicked, colour(s), reason));
    release_user(s);
    begin_close(s);
  }
  return static_cast<int>(chosen.size());
}

int Frontend::tell(std::string_view text, std::string_view to) {
  int n = 0;
  for (Token token : order_) {
    Session& s = *sessions_.at(token);
    if (!s.logged_in() || s.phase == Phase::closing) continue;
    if (!to.empty() && !host::text::same(s.name, to)) continue;
    s.notices.push_back(texts().render(HostText::operator_line, colour(s), text));
    deliver_notices(s);
    ++n;
  }
  return n;
}

// At a message boundary: in the directory, with nothing of the module's output held back by
// the pager. Rounds run as posted work, never inside a file event, so here no call is running.
void Frontend::deliver_notices(Session& s) {
  if (s.notices.empty() || s.phase != Phase::visiting || s.pager.paused() ||
      s.pager.held_bytes() > 0) {
    return;
  }
  for (const std::string& n : s.notices) send(s, n);
  s.notices.clear();
}

int Frontend::set_keys(std::string_view name, const std::vector<std::string>& keys) {
  int n = 0;
  for (auto& [token, s] : sessions_) {
    if (!s->logged_in() || !host::text::same(s->name, name)) continue;
    host_.set_keys(s->unum, keys);
    ++n;
  }
  return n;
}

void Frontend::reconfigure(const host::Config& config, host::HostTexts texts) {
  host::Config& c = settings_.config;
  c.max_users = config.max_users;
  c.connections_per_address = config.connections_per_address;
  c.idle_minutes_before_login = config.idle_minutes_before_login;
  c.idle_minutes_after_login = config.idle_minutes_after_login;
  c.login_minutes = config.login_minutes;
  c.signup = config.signup;
  c.new_user_keys = config.new_user_keys;
  c.min_password_length = config.min_password_length;
  settings_.texts = std::move(texts);
}

}  // namespace qorzl::server
