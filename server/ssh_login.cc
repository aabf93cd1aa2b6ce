// Logging in over ssh: the ssh user name is the account's, its password (or the answer to
// keyboard-interactive's one prompt) is checked on the hasher as telnet's is, with the same
// slowdown per address and limit of failures; a public key counts when the account holds
// it. "new" with any password reaches the sign-up dialogue once the shell is asked for.
#include "host/accounts.h"
#include "server/console.h"
#include "server/frontend.h"

namespace qorzl::server {

namespace {
constexpr int kMaxFailures = 3;  // as telnet's: bad passwords on one connection

}  // namespace

void Frontend::on_ssh_auth(Token token, SshAuth auth) {
  Session* s = find(token);
  if (!s || !s->ssh) return;
  Ssh& ssh = *s->ssh;
  if (s->phase != Phase::handshake || stopping_) {
    ssh.refuse();
    return;
  }
  const bool key = auth.method != SshAuth::Method::password;
  if (is_word(auth.user, "new")) {
    // Any password opens the sign-up dialogue (or says it is closed); a key is not asked for.
    if (key) {
      ssh.refuse();
      return;
    }
    s->ssh_new = true;
    ssh.accept();
    return;
  }
  s->name = auth.user;
  switch (auth.method) {
    case SshAuth::Method::password:
      hasher_.login(auth.user, std::move(auth.password),
                    [this, token](host::LoginResult r) { ssh_verified(token, r, false); });
      break;
    case SshAuth::Method::key_query:
      hasher_.key_login(auth.user, auth.key, false, [this, token](host::LoginResult r) {
        if (!r.problem.empty()) console_line("account database: " + r.problem);
        Session* s = find(token);
        if (!s || !s->ssh || s->phase != Phase::handshake) return;
        if (r.good) {
          s->ssh->key_would_do();
        } else {
          s->ssh->refuse();  // the client offers its next key, or a password
        }
        ssh_answered(*s);
      });
      break;
    case SshAuth::Method::key_signed:
      hasher_.key_login(auth.user, auth.key, true,
                        [this, token](host::LoginResult r) { ssh_verified(token, r, true); });
      break;
  }
}

// The answer is sent: requests queued behind the one answered are taken now.
void Frontend::ssh_answered(Session& s) {
  reactor_.want_read(s.token, s.wire().wants_read());
  reactor_.post([this, token = s.token] {
    if (Session* s = find(token)) pump(*s);
  });
}

void Frontend::ssh_verified(Token token, const host::LoginResult& result, bool by_key) {
  if (!result.problem.empty()) console_line("account database: " + result.problem);
  Session* s = find(token);
  if (!s || !s->ssh || s->phase != Phase::handshake) return;
  if (result.good) {
    s->ssh_account = result;
    s->ssh->accept();
    ssh_answered(*s);
    return;
  }
  if (by_key || result.unavailable) {
    // libssh checked the signature; the account gave up the key since it was offered. Or
    // nothing could be checked: that costs the caller no try.
    s->ssh->refuse();
    ssh_answered(*s);
    return;
  }
  ssh_failed(*s, "password");
}

void Frontend::ssh_failed(Session& s, std::string_view why) {
  ++s.failures;
  console_line("failed login from " + s.peer + " over ssh (" + std::string(why) + ")");
  const Duration delay = throttle_.fail(s.peer, SteadyClock::instance().now());
  if (s.phase_timer) reactor_.cancel_timer(s.phase_timer);
  s.phase_timer = reactor_.add_timer(delay, [this, token = s.token] {
    Session* s = find(token);
    if (!s || !s->ssh || s->phase != Phase::handshake) return;
    s->phase_timer = 0;
    if (s->failures >= kMaxFailures) {
      send(*s, say(*s, HostText::too_many_failures));
      begin_close(*s);  // said as the disconnect's reason
      return;
    }
    s->ssh->refuse();
    ssh_answered(*s);
    // The bound on the time to log in holds again.
    s->phase_timer = reactor_.add_timer(settings_.ssh_login_bound,
                                        [this, token = s->token] { ssh_login_timeout(token); });
  });
}

void Frontend::ssh_login_timeout(Token token) {
  Session* s = find(token);
  if (!s || s->phase != Phase::handshake) return;
  s->phase_timer = 0;
  console_line("hang-up " + who(*s) + " over ssh (no login within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                  settings_.ssh_login_bound)
                                  .count()) +
               " s)");
  send(*s, say(*s, HostText::idle_goodbye));
  begin_close(*s);
}

void Frontend::ssh_refused(Token token, std::string_view what) {
  Session* s = find(token);
  if (!s) return;
  console_line("refused " + std::string(what) + " over ssh " + who(*s));
}

// The session channel asked for its shell: into the directory, or the sign-up dialogue.
void Frontend::on_ssh_shell(Token token) {
  Session* s = find(token);
  if (!s || s->phase != Phase::handshake) return;
  if (s->phase_timer) reactor_.cancel_timer(s->phase_timer);
  s->phase_timer = 0;
  s->last_input = SteadyClock::instance().now();
  watch_type(*s);
  send(*s, texts().render(HostText::welcome, false, settings_.display_name));
  if (s->ssh_new) {
    if (!settings_.config.signup) {
      send(*s, say(*s, HostText::signup_closed));
      begin_close(*s);
      return;
    }
    if (!signups_.allows(s->peer, SteadyClock::instance().now())) {
      refuse_sign_up(*s);
      begin_close(*s);
      return;
    }
    send(*s, say(*s, HostText::new_name));
    enter_phase(*s, Phase::new_name, Echo::all);
    return;
  }
  if (!s->ssh_account) {  // cannot be: the shell comes after the login
    begin_close(*s);
    return;
  }
  host::LoginResult account = std::move(*s->ssh_account);
  s->ssh_account.reset();
  logged_in(*s, account.name, std::move(account.keys), account.preferences);
}

}  // namespace qorzl::server
