// The account commands (see users.h).
#include "tools/users.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>

#include "host/accounts.h"
#include "host/config.h"
#include "host/hasher.h"

namespace qorzl::tools {
namespace {

Status open_db(const std::filesystem::path& dir, std::unique_ptr<host::AccountDb>* db) {
  return host::AccountDb::open(dir / host::kAccountsFile, {}, db);
}

int min_password(const std::filesystem::path& dir) {
  host::Config c;
  host::load_config(dir / host::kConfigFile, &c);  // a missing file keeps the defaults
  return c.min_password_length;
}

std::string when(int64_t t) {
  if (t == 0) return "never";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& k : v) s += (s.empty() ? "" : ",") + k;
  return s.empty() ? "-" : s;
}

bool read_line_noecho(const char* prompt, std::string* out) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios old{};
  bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, *out));
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::fputs("\n", stderr);
  return ok;
}

}  // namespace

Status read_password(bool from_stdin, std::string* out) {
  if (from_stdin) {
    if (!std::getline(std::cin, *out)) return Status::Invalid("no password on standard input");
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return Status::Ok();
  }
  std::string again;
  if (!read_line_noecho("Password: ", out) || !read_line_noecho("Password again: ", &again)) {
    return Status::Invalid("no password given");
  }
  bool same = *out == again;
  host::wipe(again);
  if (!same) return Status::Invalid("the two passwords differ");
  return Status::Ok();
}

Status user_add(const std::filesystem::path& dir, const std::string& name,
                const std::vector<std::string>& keys, const std::string& password,
                std::ostream& out) {
  Status s = host::check_password(password, min_password(dir));
  if (!s.ok()) return s;
  std::unique_ptr<host::AccountDb> db;
  if (s = open_db(dir, &db); !s.ok()) return s;
  if (s = db->add(name, keys, password); !s.ok()) return s;
  host::AccountInfo info;
  db->find(name, &info);
  out << "added " << info.name << " with keys " << join(info.keys) << "\n";
  return Status::Ok();
}

Status user_keys(const std::filesystem::path& dir, const std::string& name,
                 const std::vector<std::string>& add, const std::vector<std::string>& remove,
                 std::ostream& out) {
  std::unique_ptr<host::AccountDb> db;
  Status s = open_db(dir, &db);
  if (!s.ok()) return s;
  std::vector<std::string> keys;
  if (s = db->set_keys(name, add, remove, &keys); !s.ok()) return s;
  out << name << " holds " << join(keys) << " (from the next login)\n";
  return Status::Ok();
}

Status user_passwd(const std::filesystem::path& dir, const std::string& name,
                   const std::string& password, std::ostream& out) {
  Status s = host::check_password(password, min_password(dir));
  if (!s.ok()) return s;
  std::unique_ptr<host::AccountDb> db;
  if (s = open_db(dir, &db); !s.ok()) return s;
  if (s = db->set_password(name, password); !s.ok()) return s;
  out << "password of " << name << " changed\n";
  return Status::Ok();
}

Status user_list(const std::filesystem::path& dir, std::ostream& out) {
  std::unique_ptr<host::AccountDb> db;
  Status s = open_db(dir, &db);
  if (!s.ok()) return s;
  std::vector<host::AccountInfo> all;
  if (s = db->list(&all); !s.ok()) return s;
  char line[256];
  std::snprintf(line, sizeof line, "%-30s  %-30s  %-16s  %s\n", "NAME", "KEYS", "CREATED",
                "LAST LOGIN");
  out << line;
  for (const host::AccountInfo& a : all) {
    std::snprintf(line, sizeof line, "%-30s  %-30s  %-16s  %s\n", a.name.c_str(),
                  join(a.keys).c_str(), when(a.created).c_str(), when(a.last_login).c_str());
    out << line;
  }
  return Status::Ok();
}

Status user_remove(const std::filesystem::path& dir, const std::string& name,
                   std::ostream& out) {
  std::unique_ptr<host::AccountDb> db;
  Status s = open_db(dir, &db);
  if (!s.ok()) return s;
  if (s = db->remove(name); !s.ok()) return s;
  out << "removed " << name << "\n";
  return Status::Ok();
}

}  // namespace qorzl::tools
