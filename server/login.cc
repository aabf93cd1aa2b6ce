// The login and sign-up dialogue of the front end: name, password checked on the hasher,
// the growing delay after a failure, "NEW" for a new account, the time to log in, and the
// way into the visit.
// Every use of the account database is a job on the hasher's workers, so a program writing it
// beside the host delays the caller who waits on it and no one else. An unknown name is
// checked against a dummy hash and answered exactly as a wrong password.

#include "host/accounts.h"
#include "server/console.h"
#include "server/frontend.h"
#include "server/terminal.h"

namespace qorzl::server {

namespace {
constexpr int kMaxFailures = 3;  // bad passwords on one connection before it is hung up

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_word(std::string_view name, std::string_view word) {
  if (name.size() != word.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if ((name[i] | 0x20) != word[i]) return false;
  }
  return true;
}

std::string Frontend::who(const Session& s) const {
  if (s.logged_in()) return quote_name(s.name) + " from " + s.peer;
  return "from " + s.peer;
}

void Frontend::prompt_name(Session& s) {
  s.name.clear();
  s.first_password = host::Secret();
  send(s, say(s, settings_.config.signup ? HostText::name_prompt : HostText::name_prompt_no_signup));
  enter_phase(s, Phase::name, Echo::all);
}

void Frontend::login_line(Session& s, std::string line) {
  switch (s.phase) {
    case Phase::name:
      on_name(s, trim(line));
      break;
    case Phase::password:
      on_password(s, std::move(line));
      break;
    case Phase::new_name:
      on_new_name(s, trim(line));
      break;
    case Phase::new_password:
      on_new_password(s, std::move(line));
      break;
    case Phase::new_again:
      on_new_again(s, std::move(line));
      break;
    case Phase::settings:
      settings_line(s, trim(line));
      break;
    default:
      break;
  }
  host::wipe(line);
}

void Frontend::on_name(Session& s, std::string_view name) {
  if (name.empty()) {
    prompt_name(s);
    return;
  }
  if (is_word(name, "set")) {
    show_settings(s);
    return;
  }
  if (is_word(name, "new")) {
    if (!settings_.config.signup) {
      send(s, say(s, HostText::signup_closed));
      prompt_name(s);
      return;
    }
    if (!signups_.allows(s.peer, SteadyClock::instance().now())) {
      refuse_sign_up(s);
      prompt_name(s);
      return;
    }
    send(s, say(s, HostText::new_name));
    enter_phase(s, Phase::new_name, Echo::all);
    return;
  }
  s.name = std::string(name);
  send(s, say(s, HostText::password_prompt));
  enter_phase(s, Phase::password, Echo::line_end);
}

void Frontend::on_password(Session& s, std::string password) {
  s.phase = Phase::checking;
  hasher_.login(s.name, host::Secret(trim(password)),
                [this, token = s.token](host::LoginResult r) { on_verified(token, r); });
  host::wipe(password);
}

void Frontend::on_verified(Token token, const host::LoginResult& result) {
  if (!result.problem.empty()) console_line("account database: " + result.problem);
  Session* s = find(token);
  if (!s || s->phase != Phase::checking) return;  // gone, or closed meanwhile
  if (result.good) {
    logged_in(*s, result.name, result.keys, result.preferences);
    return;
  }
  if (result.unavailable) {
    // Nothing was checked, so it costs the caller no try and his address no delay.
    send(*s, say(*s, HostText::logins_unavailable));
    prompt_name(*s);
    return;
  }
  login_failed(*s);
}

void Frontend::login_failed(Session& s) {
  ++s.failures;
  console_line("failed login from " + s.peer + " over " + std::string(s.wire().name()));
  const Duration delay = throttle_.fail(s.peer, SteadyClock::instance().now());
  s.phase = Phase::failing;
  s.phase_timer = reactor_.add_timer(delay, [this, token = s.token] {
    Session* s = find(token);
    if (!s || s->phase != Phase::failing) return;
    s->phase_timer = 0;
    send(*s, say(*s, HostText::login_incorrect));
    if (s->failures >= kMaxFailures) {
      send(*s, say(*s, HostText::too_many_failures));
      begin_close(*s);
      return;
    }
    prompt_name(*s);
  });
}

// Whatever a caller types, and over any transport, a place held without a login is given
// back once the time to log in is up.
void Frontend::login_time_up(Token token) {
  Session* s = find(token);
  if (!s) return;
  s->login_timer = 0;
  if (s->logged_in() || s->phase == Phase::closing) return;
  console_line("hang-up " + who(*s) + " over " + std::string(s->wire().name()) +
               " (no login within " + std::to_string(settings_.config.login_minutes) + " min)");
  send(*s, say(*s, HostText::login_time_up));
  begin_close(*s);
}

// ---- Sign-up ---------------------------------------------------------------------------

void Frontend::refuse_sign_up(Session& s) {
  console_line("refused sign-up from " + s.peer + " over " + std::string(s.wire().name()) + " (" +
               std::to_string(settings_.config.signups_per_address_per_hour) +
               " an hour from the address)");
  send(s, say(s, HostText::signup_limit));
}

void Frontend::on_new_name(Session& s, std::string_view name) {
  if (name.empty()) {
    prompt_name(s);
    return;
  }
  // Kept composed, as a login by the same keys finds it (AccountDb::lookup).
  std::string composed = host::composed_name(name);
  Status ok = host::check_name(composed);
  if (!ok.ok()) {
    send(s, ok.message() + "\r\n");
    send(s, say(s, HostText::new_name));
    enter_phase(s, Phase::new_name, Echo::all);
    return;
  }
  s.name = std::move(composed);
  s.phase = Phase::checking;  // what is typed meanwhile waits for the prompt it answers
  hasher_.check_free(s.name,
                     [this, token = s.token](Status st) { on_name_checked(token, st); });
}

void Frontend::on_name_checked(Token token, const Status& status) {
  Session* s = find(token);
  if (!s || s->phase != Phase::checking) return;
  if (status.ok()) {
    send(*s, say(*s, HostText::new_password));
    enter_phase(*s, Phase::new_password, Echo::line_end);
    return;
  }
  if (status.code() == Status::Code::exists) {
    send(*s, say(*s, HostText::name_taken));
  } else if (status.code() == Status::Code::invalid) {
    send(*s, status.message() + "\r\n");
  } else {
    console_line("sign-up failed from " + s->peer + ": " + status.message());
    send(*s, say(*s, HostText::account_failed));
    prompt_name(*s);
    return;
  }
  send(*s, say(*s, HostText::new_name));
  enter_phase(*s, Phase::new_name, Echo::all);
}

void Frontend::on_new_password(Session& s, std::string password) {
  if (password.empty()) {
    prompt_name(s);
    return;
  }
  Status ok = host::check_password(password, settings_.config.min_password_length);
  if (!ok.ok()) {
    send(s, ok.message() + "\r\n");
    send(s, say(s, HostText::new_password));
    enter_phase(s, Phase::new_password, Echo::line_end);
    return;
  }
  s.first_password = host::Secret(password);
  host::wipe(password);
  send(s, say(s, HostText::new_again));
  enter_phase(s, Phase::new_again, Echo::line_end);
}

void Frontend::on_new_again(Session& s, std::string password) {
  const bool same = password == s.first_password.view();
  host::wipe(password);
  if (!same) {
    s.first_password = host::Secret();
    send(s, say(s, HostText::mismatch));
    send(s, say(s, HostText::new_password));
    enter_phase(s, Phase::new_password, Echo::line_end);
    return;
  }
  // Counted from now, while the hash waits: sign-ups begun at once cannot all pass the limit.
  const TimePoint at = SteadyClock::instance().now();
  if (!signups_.take(s.peer, at)) {
    s.first_password = host::Secret();
    refuse_sign_up(s);
    prompt_name(s);
    return;
  }
  s.phase = Phase::hashing;
  hasher_.sign_up(s.name, settings_.config.new_user_keys, std::move(s.first_password),
                  [this, token = s.token, address = s.peer, at,
                   peer = s.peer + " over " + std::string(s.wire().name())](host::SignUpResult r) {
                    if (!r.status.ok()) signups_.give_back(address, at);  // no account came of it
                    on_signed_up(token, peer, r);
                  });
}

void Frontend::on_signed_up(Token token, const std::string& peer,
                            const host::SignUpResult& result) {
  const Status& st = result.status;
  // Said whether or not the caller is still there: the account is made all the same.
  if (st.ok()) {
    console_line("sign-up " + quote_name(result.name) + " from " + peer);
  } else if (st.code() != Status::Code::exists) {
    console_line("sign-up failed from " + peer + ": " + st.message());
  }
  if (!result.problem.empty()) console_line("account database: " + result.problem);
  Session* s = find(token);
  if (!s || s->phase != Phase::hashing) return;
  if (st.code() == Status::Code::exists) {
    // Taken by someone else since the name was checked.
    send(*s, say(*s, HostText::name_taken));
    send(*s, say(*s, HostText::new_name));
    enter_phase(*s, Phase::new_name, Echo::all);
    return;
  }
  if (!st.ok()) {
    send(*s, say(*s, HostText::account_failed));  // nothing was written: the caller may try again
    prompt_name(*s);
    return;
  }
  send(*s, say(*s, HostText::account_made));
  logged_in(*s, result.name, result.keys, result.preferences);
}

// ---- Into the directory ----------------------------------------------------------------

void Frontend::logged_in(Session& s, const std::string& name, std::vector<std::string> keys,
                         const host::Preferences& prefs) {
  s.name = name;
  merge_settings(s, prefs);
  // A charset the caller chose for his account holds whatever the terminal says.
  if (s.prefs.charset != host::Charset::automatic) apply_charset(s);
  s.first_password = host::Secret();
  const Token token = s.token;
  s.unum = host_.add_user(host::Account{name, std::move(keys)}, [this, token](const host::Printed& p) {
    if (Session* s = find(token)) s->call_output += p.text;
  });
  // The idle limit after login applies from now, and the time to log in no more.
  if (s.login_timer) reactor_.cancel_timer(s.login_timer);
  s.login_timer = 0;
  if (s.idle_timer) reactor_.cancel_timer(s.idle_timer);
  s.warned = false;
  arm_idle(s, SteadyClock::instance().now());
  s.phase = Phase::entering;
  schedule();
}

// Once the terminal has told what it will: its line for the caller and the console, colour.
void Frontend::enter_visit(Session& s) {
  host_.set_colour(s.unum, colour(s));
  s.logged_width = s.width();
  s.logged_height = s.height();
  const std::string& type = s.wire().terminal_type();
  console_line("login " + who(s) + " over " + std::string(s.wire().name()) + " (terminal " +
               (type.empty() ? std::string("unknown") : type) + ", " +
               std::to_string(s.logged_width) + "x" + std::to_string(s.logged_height) + ")");
  send(s, terminal_line(s));
  PagerSettings paging;
  paging.width = s.width() > 0 ? s.width() : kDefaultWidth;
  paging.height = s.height() > 0 ? s.height() : kDefaultHeight;
  paging.enabled = s.prefs.paging;
  paging.ansi = colour_capable(s.wire().terminal_type());
  paging.prompt = texts().text(HostText::more_prompt, colour(s));
  s.pager = Pager(paging);
  s.phase = Phase::visiting;
  s.want_echo = Echo::all;
  const bool stays = host_.enter(s.unum);
  s.answer_waits = true;
  if (!stays) {
    after_call(s);
    leave(s);  // refused: the module's message 7 went out with what was pending
    return;
  }
  enter_phase(s, Phase::visiting, Echo::all);
}

}  // namespace qorzl::server
