// The login and sign-up dialogue of the front end: name, password checked on the hasher,
// the growing delay after a failure, "NEW" for a new account, and the way into the visit.
// An unknown name is checked against a dummy hash and answered exactly as a wrong password.

#include "host/accounts.h"
#include "server/console.h"
#include "server/frontend.h"
#include "server/texts.h"

namespace qorzl::server {

namespace {
constexpr int kMaxFailures = 3;  // bad passwords on one connection before it is hung up

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_new(std::string_view name) {
  return name.size() == 3 && (name[0] | 0x20) == 'n' && (name[1] | 0x20) == 'e' &&
         (name[2] | 0x20) == 'w';
}
}  // namespace

std::string Frontend::who(const Session& s) const {
  if (s.logged_in()) return quote_name(s.name) + " from " + s.peer;
  return "from " + s.peer;
}

void Frontend::prompt_name(Session& s) {
  s.name.clear();
  s.first_password = host::Secret();
  send(s, settings_.config.signup ? texts::kNamePrompt : texts::kNamePromptNoSignup);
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
  if (is_new(name)) {
    if (!settings_.config.signup) {
      send(s, texts::kSignupClosed);
      prompt_name(s);
      return;
    }
    send(s, texts::kNewName);
    enter_phase(s, Phase::new_name, Echo::all);
    return;
  }
  s.name = std::string(name);
  send(s, texts::kPasswordPrompt);
  enter_phase(s, Phase::password, Echo::line_end);
}

void Frontend::on_password(Session& s, std::string password) {
  host::LoginRecord rec;
  Status st = accounts_.lookup(s.name, &rec);
  const bool found = st.ok();
  if (!found && st.code() != Status::Code::not_found) {
    console_line("account database: " + st.message());
  }
  std::string stored = found ? rec.hash : std::string();
  s.phase = Phase::checking;
  hasher_.verify(std::move(stored), host::Secret(trim(password)),
                 [this, token = s.token, found, rec](host::Verification v) {
                   on_verified(token, found, rec, v);
                 });
  host::wipe(password);
}

void Frontend::on_verified(Token token, bool found, const host::LoginRecord& rec,
                           const host::Verification& v) {
  Session* s = find(token);
  if (!s || s->phase != Phase::checking) return;  // gone, or closed meanwhile
  if (found && v.good) {
    if (!v.renewed.empty()) {
      bool renewed = false;
      Status r = accounts_.renew_hash(rec.name, rec.hash, v.renewed, &renewed);
      if (!r.ok()) console_line("account database: " + r.message());
    }
    Status r = accounts_.record_login(rec.name);
    if (r.ok() || r.code() != Status::Code::not_found) {
      if (!r.ok()) console_line("account database: " + r.message());
      logged_in(*s, rec.name, rec.keys);
      return;
    }
    // Removed between the look-up and the check: no account, so no login.
  }
  login_failed(*s);
}

void Frontend::login_failed(Session& s) {
  ++s.failures;
  console_line("failed login from " + s.peer);
  const Duration delay = throttle_.fail(s.peer, SteadyClock::instance().now());
  s.phase = Phase::failing;
  s.phase_timer = reactor_.add_timer(delay, [this, token = s.token] {
    Session* s = find(token);
    if (!s || s->phase != Phase::failing) return;
    s->phase_timer = 0;
    send(*s, texts::kLoginIncorrect);
    if (s->failures >= kMaxFailures) {
      send(*s, texts::kTooManyFailures);
      begin_close(*s);
      return;
    }
    prompt_name(*s);
  });
}

// ---- Sign-up ---------------------------------------------------------------------------

void Frontend::on_new_name(Session& s, std::string_view name) {
  if (name.empty()) {
    prompt_name(s);
    return;
  }
  Status ok = host::check_name(name);
  host::LoginRecord existing;
  if (ok.ok() && accounts_.lookup(name, &existing).ok()) {
    send(s, texts::kNameTaken);
  } else if (!ok.ok()) {
    send(s, ok.message() + "\r\n");
  } else {
    s.name = std::string(name);
    send(s, texts::kNewPassword);
    enter_phase(s, Phase::new_password, Echo::line_end);
    return;
  }
  send(s, texts::kNewName);
  enter_phase(s, Phase::new_name, Echo::all);
}

void Frontend::on_new_password(Session& s, std::string password) {
  if (password.empty()) {
    prompt_name(s);
    return;
  }
  Status ok = host::check_password(password, settings_.config.min_password_length);
  if (!ok.ok()) {
    send(s, ok.message() + "\r\n");
    send(s, texts::kNewPassword);
    enter_phase(s, Phase::new_password, Echo::line_end);
    return;
  }
  s.first_password = host::Secret(password);
  host::wipe(password);
  send(s, texts::kNewAgain);
  enter_phase(s, Phase::new_again, Echo::line_end);
}

void Frontend::on_new_again(Session& s, std::string password) {
  const bool same = password == s.first_password.view();
  host::wipe(password);
  if (!same) {
    s.first_password = host::Secret();
    send(s, texts::kMismatch);
    send(s, texts::kNewPassword);
    enter_phase(s, Phase::new_password, Echo::line_end);
    return;
  }
  s.phase = Phase::hashing;
  hasher_.hash(std::move(s.first_password), [this, token = s.token](Status st, std::string hash) {
    on_hashed(token, std::move(st), std::move(hash));
  });
}

void Frontend::on_hashed(Token token, Status status, std::string hash) {
  Session* s = find(token);
  if (!s || s->phase != Phase::hashing) return;
  Status st = status.ok() ? accounts_.add_hashed(s->name, settings_.config.new_user_keys, hash)
                          : status;
  if (st.code() == Status::Code::exists) {
    // Taken by someone else since the name was checked.
    send(*s, texts::kNameTaken);
    send(*s, texts::kNewName);
    enter_phase(*s, Phase::new_name, Echo::all);
    return;
  }
  host::LoginRecord rec;
  if (st.ok()) st = accounts_.lookup(s->name, &rec);
  if (!st.ok()) {
    console_line("sign-up failed from " + s->peer + ": " + st.message());
    send(*s, texts::kAccountFailed);
    prompt_name(*s);
    return;
  }
  console_line("sign-up " + quote_name(rec.name) + " from " + s->peer);
  send(*s, texts::kAccountMade);
  Status r = accounts_.record_login(rec.name);
  if (!r.ok()) console_line("account database: " + r.message());
  logged_in(*s, rec.name, rec.keys);
}

// ---- Into the directory ----------------------------------------------------------------

void Frontend::logged_in(Session& s, const std::string& name, std::vector<std::string> keys) {
  s.name = name;
  s.first_password = host::Secret();
  const Token token = s.token;
  s.unum = host_.add_user(host::Account{name, std::move(keys)}, [this, token](const host::Printed& p) {
    if (Session* s = find(token)) s->telnet.send(p.text);
  });
  host_.set_colour(s.unum, s.telnet.colour());
  s.logged_width = s.telnet.width();
  s.logged_height = s.telnet.height();
  const std::string& type = s.telnet.terminal_type();
  console_line("login " + who(s) + " (terminal " +
               (type.empty() ? std::string(texts::kUnknownTerminal) : type) + ", " +
               std::to_string(s.logged_width) + "x" + std::to_string(s.logged_height) + ")");
  // The idle limit after login applies from now.
  if (s.idle_timer) reactor_.cancel_timer(s.idle_timer);
  s.warned = false;
  arm_idle(s, SteadyClock::instance().now());
  s.phase = Phase::entering;
  schedule();
}

void Frontend::enter_visit(Session& s) {
  s.phase = Phase::visiting;
  s.want_echo = Echo::all;
  if (!host_.enter(s.unum)) {
    leave(s);  // refused: the module's message 7 went out with what was pending
    return;
  }
  enter_phase(s, Phase::visiting, Echo::all);
}

}  // namespace qorzl::server
