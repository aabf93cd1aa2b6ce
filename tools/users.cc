// The account commands (see users.h).
#include "tools/users.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include "btv/fold.h"
#include "frame/records.h"
#include "host/accounts.h"
#include "host/config.h"
#include "host/hasher.h"
#include "host/ssh_keys.h"
#include "host/text.h"
#include "host/visible.h"
#include "tools/dir_json.h"
#include "tools/dirtools.h"
#include "tools/live.h"

namespace qorzl::tools {
namespace {

// The directory's accounts: DIR/accounts.db, or the tables of the database qorzl.conf names.
Status open_db(const std::filesystem::path& dir, std::unique_ptr<host::AccountDb>* db) {
  host::Config c;
  Status s = host::load_config(dir / host::kConfigFile, &c);
  // A directory without a configuration file is accepted, and c keeps its defaults. Any other
  // failure stops here, so that a file that cannot be read does not lead to the wrong database.
  if (!s.ok() && s.code() != Status::Code::not_found) return s;
  if (c.backend == host::Backend::sqlite) return host::AccountDb::open(dir / host::kAccountsFile, {}, db);
  std::string conninfo;
  s = host::database_conninfo(dir, c, &conninfo);
  return s.ok() ? host::AccountDb::open_pg(conninfo, {}, db) : s;
}

// Leaves the status of the load aside. The commands that use this call open_db() next, which loads
// the same file and returns any failure other than a missing file.
int min_password(const std::filesystem::path& dir) {
  host::Config c;
  host::load_config(dir / host::kConfigFile, &c);  // a missing file keeps the defaults
  return c.min_password_length;
}

std::string when(int64_t t) {
  if (t == 0) return "never";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // Times are shown in UTC, whatever the zone of the machine.
  gmtime_r(&tt, &tm);
  char buf[32];
  // The result is 16 characters, such as 2001-02-03 04:05, which leaves two spaces in the 18 of
  // the list's column.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// A key as it is shown: in quotes where it holds what the list would blur (a space, a comma,
// a quote) or nothing at all, so it can be typed back as it stands.
std::string shown_key(const std::string& k) {
  bool plain = !k.empty() && k.find_first_of(" ,\"\\") == std::string::npos &&
               std::none_of(k.begin(), k.end(), [](char c) {
                 // Where char is signed, the bytes of a multibyte character are negative and would
                 // count as control characters. The cast keeps such keys unquoted.
                 auto b = static_cast<unsigned char>(c);
                 return b < 0x20 || b == 0x7F;
               });
  return plain ? k : json_quote(k);
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  // The empty string marks the first key. That holds even when the first key is empty, since
  // shown_key() gives it as a pair of quotes.
  for (const std::string& k : v) s += (s.empty() ? "" : ",") + shown_key(k);
  // A dash stands for no keys, so the column is not blank and cannot be taken for an empty key.
  return s.empty() ? "-" : s;
}

// text followed by spaces up to width characters (UTF-8 code points), at least one space.
std::string padded(const std::string& text, std::size_t width) {
  std::size_t chars = 0;
  // Counts the bytes that start a character by leaving out those of the form 10xxxxxx. An e with
  // an acute accent is two bytes in UTF-8 and counts once.
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  // A text as wide as the column or wider still gets one space, so it does not run into the next
  // column. "yes" in a width of 6 gets three.
  return text + std::string(chars < width ? width - chars : 1, ' ');
}

// Tells whether an account with these keys passes a check for key. SYSOP passes any check, and an
// empty key is passed through SYSOP alone, even if the list held an empty one.
bool holds(const std::vector<std::string>& keys, std::string_view key) {
  auto has = [&](std::string_view k) {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& mine) { return host::text::same(mine, k); });
  };
  return has("SYSOP") || (!key.empty() && has(key));
}

void print_uses(const std::vector<KeyUse>& uses, const std::vector<std::string>& keys,
                std::ostream& out) {
  // Without categories there is nothing to tabulate, so a sentence replaces the heading.
  if (uses.empty()) {
    out << "no category uses a key: there are no categories\n";
    return;
  }
  constexpr std::size_t kKeyWidth = 20, kHeldWidth = 6, kForWidth = 18;
  out << padded("KEY", kKeyWidth) << padded("HELD", kHeldWidth) << padded("FOR", kForWidth)
      << "CATEGORY\n";
  for (const KeyUse& u : uses) {
    const char* held = holds(keys, u.key) ? "yes" : "no";
    // Prints one row per key and category, with the key and the held mark repeated on each row.
    for (const KeyUse::By& b : u.by) {
      std::string what;
      const std::pair<bool, const char*> purposes[] = {
          {b.see, "see"}, {b.use, "use"}, {b.modify, "modify"}};
      for (const auto& [on, word] : purposes) {
        // Joins the purposes in fixed order: a key needed to see and to modify a category gives
        // "see, modify".
        if (on) what += (what.empty() ? "" : ", ") + std::string(word);
      }
      out << padded(shown_key(u.key), kKeyWidth) << padded(held, kHeldWidth)
          << padded(what, kForWidth) << b.category << "\n";
    }
  }
}

// The setting's word parsed into *out when it was given; Invalid naming a bad one.
template <class T>
Status parse_given(const std::optional<std::string>& word,
                   Status (*parse)(std::string_view, T*), std::optional<T>* out) {
  // A setting not given leaves *out unset, which later means no change. It also stays unset when
  // the word does not parse.
  if (!word) return Status::Ok();
  T value{};
  Status s = parse(*word, &value);
  if (s.ok()) *out = value;
  return s;
}

// Prompts on stderr, which keeps the prompts out of redirected standard output. Returns false when
// the input ends before a line is read.
bool read_line_noecho(const char* prompt, std::string* out) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios old{};
  // tcgetattr fails when standard input is not a terminal. The line is then read as it comes, with
  // no echo to turn off.
  bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    // Changes a copy, so old can put back exactly the settings found.
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops what was typed before the prompt, so it is not taken into the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  // The outcome is kept rather than returned at once, because the terminal must get its echo back
  // whether or not the read succeeded.
  bool ok = static_cast<bool>(std::getline(std::cin, *out));
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  // The user's Enter was not echoed, so the cursor is still on the prompt's line.
  std::fputs("\n", stderr);
  return ok;
}

}  // namespace

Status read_password(bool from_stdin, std::string* out) {
  if (from_stdin) {
    // Fails when the input is at its end. An empty line is accepted here and left to
    // host::check_password(), which the commands call.
    if (!std::getline(std::cin, *out)) return Status::Invalid("no password on standard input");
    // getline removes the newline but not the carriage return of a CRLF line, which would
    // otherwise become part of the password.
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return Status::Ok();
  }
  std::string again;
  // The second prompt does not appear when the first read failed.
  if (!read_line_noecho("Password: ", out) || !read_line_noecho("Password again: ", &again)) {
    return Status::Invalid("no password given");
  }
  bool same = *out == again;
  // The comparison is made first and its result kept, so the second copy is wiped whether the two
  // match or differ.
  host::wipe(again);
  if (!same) return Status::Invalid("the two passwords differ");
  return Status::Ok();
}

Status user_add(const std::filesystem::path& dir, const std::string& name,
                const std::vector<std::string>& keys, const std::string& password,
                std::ostream& out) {
  // The password is checked before the database is opened, so a refused one leaves no trace there.
  Status s = host::check_password(password, min_password(dir));
  if (!s.ok()) return s;
  std::unique_ptr<host::AccountDb> db;
  if (s = open_db(dir, &db); !s.ok()) return s;
  // The same name can be typed as different code points. It is stored in composed form, and the
  // message below says so when that changed what was typed.
  const std::string composed = host::composed_name(name);
  if (s = db->add(composed, keys, password); !s.ok()) return s;
  host::AccountInfo info;
  // Reads the account back, so the message shows the name and keys as the database holds them.
  db->find(composed, &info);
  out << "added " << info.name << " with keys " << join(info.keys)
      << (composed != name ? " (the name in composed form, Unicode NFC)" : "") << "\n";
  return Status::Ok();
}

// Reads every category and groups its three key fields by key. An empty field is not skipped: it
// forms a group of its own, which print_uses() shows as a pair of quotes.
Status used_keys(const std::filesystem::path& dir, std::vector<KeyUse>* out) {
  std::unique_ptr<Snapshot> snap;
  Status s = Snapshot::open(dir, &snap);
  Snapshot::Cursor c;
  if (s.ok()) s = snap->cursor(DataFile::categories, 0, true, &c);
  if (!s.ok()) return s;
  std::map<std::string, KeyUse> by_key;  // by the folded key
  while (c.next()) {
    catnfo cat;
    // The length must match exactly before the copy below, which takes sizeof cat bytes.
    if (c.rec().size() != sizeof cat) {
      return Status::Corrupt(std::string(Snapshot::name(DataFile::categories)) +
                             ": the record at position " + std::to_string(c.pos()) + " is " +
                             std::to_string(c.rec().size()) + " bytes long, not " +
                             std::to_string(sizeof cat) + "; run qorzl check");
    }
    std::memcpy(&cat, c.rec().data(), sizeof cat);
    const std::string name(field_text(cat.catnam, sizeof cat.catnam));
    // Pairs each key field with the flag it sets, so one loop handles the three purposes.
    const std::pair<const char*, bool KeyUse::By::*> fields[] = {
        {cat.key2see, &KeyUse::By::see},
        {cat.key2use, &KeyUse::By::use},
        {cat.key2mod, &KeyUse::By::modify}};
    for (const auto& [field, purpose] : fields) {
      // Grouped as haskey compares them; shown as an account holds it (ASCII upper case).
      std::string key(field_text(field, sizeof cat.key2see));
      // operator[] makes an empty KeyUse the first time a key is met, and the empty u.by below
      // recognises it.
      KeyUse& u = by_key[btv::fold(key)];
      for (char& ch : key) ch = host::text::fold(ch);
      // The spelling first met is the one shown for the group.
      if (u.by.empty()) u.key = key;
      // Fields of one category share an entry. If a category has STAFF to see and to use and SYSOP
      // to modify, STAFF gets one entry with two flags and SYSOP one with modify. Looking at the
      // last entry is enough, as a record's three fields are handled together.
      if (u.by.empty() || u.by.back().category != name) u.by.push_back({name});
      u.by.back().*purpose = true;
    }
  }
  // next() returns false at the end and on a failure alike, so the status must be asked before the
  // result counts as complete.
  if (!c.status().ok()) return c.status();
  // *out is replaced only now, so a failed read leaves it as it was.
  out->clear();
  // The map hands the groups over in the order of their folded keys, which becomes the order of
  // the printed table.
  for (auto& [folded, u] : by_key) out->push_back(std::move(u));
  return Status::Ok();
}

Status user_keys(const std::filesystem::path& dir, const std::string& name,
                 const KeysRequest& request, std::ostream& out) {
  std::unique_ptr<host::AccountDb> db;
  Status s = open_db(dir, &db);
  if (!s.ok()) return s;
  std::vector<KeyUse> uses;
  // The categories are read before the account is changed, so a directory that cannot be read
  // stops the command with the account untouched.
  if (request.list_used && !(s = used_keys(dir, &uses)).ok()) return s;
  std::vector<std::string> keys;
  const bool change = !request.add.empty() || !request.remove.empty();
  if (change) {
    // keys receives the set that results, which the message, the host and the table below all use.
    // Without force, LastSysop::keep is passed on to guard the last SYSOP.
    s = db->set_keys(name, request.add, request.remove, &keys,
                     request.force ? host::LastSysop::let_go : host::LastSysop::keep);
    if (!s.ok()) return s;
    out << name << " holds " << join(keys) << " (from the next command, when logged in)\n";
    // The request carries the name followed by the complete new set of keys, not the additions and
    // removals.
    server::Request told{"account-keys", {name}};
    told.args.insert(told.args.end(), keys.begin(), keys.end());
    // The change is already stored, so failing to reach the host is mentioned in the output but
    // does not fail the command.
    if (Status t = tell_host(dir, told); !t.ok()) {
      out << "the running host was not told (" << t.message() << "); it applies at the next login\n";
    }
  } else {
    host::AccountInfo info;
    if (s = db->find(name, &info); !s.ok()) return s;
    keys = std::move(info.keys);
    out << info.name << " holds " << join(keys) << "\n";
  }
  // Comes last, so the HELD column reflects the keys after any change.
  if (request.list_used) print_uses(uses, keys, out);
  return Status::Ok();
}

namespace {

void print_ssh_key(const host::SshKey& k, std::ostream& out) {
  // The space before the comment is left out with it, so a line does not end in a blank.
  out << k.fingerprint << " " << k.type << (k.comment.empty() ? "" : " ") << k.comment << "\n";
}

// The keys of the file, each checked against those the account holds and those before it
// in the file, so a refusal names its line; NotFound for an unknown name.
Status ssh_keys_to_add(host::AccountDb& db, const std::string& name, const std::string& file,
                       std::vector<host::SshKey>* out) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // Catches a file that could not be opened. An empty one sets the failure on text, not on in, and
  // so goes on to the tests below.
  if (!in || in.bad()) return Status::IoError(file + ": cannot be read");
  std::vector<host::SshKeyLine> lines;
  Status s = host::parse_ssh_key_lines(text.str(), &lines);
  if (!s.ok()) return Status::Invalid(file + " " + s.message());
  if (lines.empty()) return Status::Invalid(file + ": holds no public key");
  std::vector<host::SshKey> held;
  // Read before the loop, so an unknown name is reported ahead of any fault with a single key.
  if (s = db.ssh_keys(name, &held); !s.ok()) return s;
  std::map<std::string, int> seen;  // fingerprint: its line
  for (const host::SshKeyLine& l : lines) {
    const std::string where = file + " line " + std::to_string(l.line) + ": ";
    const std::string& fp = l.key.fingerprint;
    if (std::any_of(held.begin(), held.end(),
                    [&](const host::SshKey& h) { return h.fingerprint == fp; })) {
      // Keys are compared by fingerprint, so a different comment does not make a key new.
      return Status::Invalid(where + name + " holds the key " + fp + " already");
    }
    // emplace leaves the earlier entry in place when the fingerprint is there already, and that
    // entry gives the line named in the message.
    if (auto [it, fresh] = seen.emplace(fp, l.line); !fresh) {
      return Status::Invalid(where + "the same key as line " + std::to_string(it->second));
    }
    // *out may hold the keys before a refused one when this fails, so the caller uses it only on
    // success.
    out->push_back(l.key);
  }
  return Status::Ok();
}

}  // namespace

Status user_sshkey(const std::filesystem::path& dir, const std::string& name,
                   const SshKeyRequest& request, std::ostream& out) {
  // Each condition counts as 0 or 1, so the sum is 1 exactly when one action was asked for. None
  // gives 0, and --add with --list gives 2.
  const int asked = !request.add_file.empty() + !request.remove.empty() + request.list;
  if (asked != 1) {
    return Status::Invalid("give one of --add FILE, --remove FINGERPRINT or --list");
  }
  std::unique_ptr<host::AccountDb> db;
  Status s = open_db(dir, &db);
  if (!s.ok()) return s;
  if (!request.remove.empty()) {
    if (s = db->remove_ssh_key(name, request.remove); !s.ok()) return s;
    out << "removed " << request.remove << " from " << name << "\n";
    return Status::Ok();
  }
  std::vector<host::SshKey> keys;
  if (request.list) {
    s = db->ssh_keys(name, &keys);
  } else {
    s = ssh_keys_to_add(*db, name, request.add_file, &keys);
    // The file has been checked in full by now, so a bad line further down keeps the keys above it
    // from being added.
    if (s.ok()) s = db->add_ssh_keys(name, keys);
  }
  if (!s.ok()) return s;
  // Prints the account's keys for --list and the keys just added for --add.
  for (const host::SshKey& k : keys) print_ssh_key(k, out);
  return Status::Ok();
}

Status user_set(const std::filesystem::path& dir, const std::string& name,
                const SettingsRequest& request, std::ostream& out) {
  host::PreferenceChange change;
  Status s = parse_given(request.charset, host::parse_charset, &change.charset);
  // Each step runs only while those before it succeeded, so the first bad word is the one
  // reported. The database is opened after all three, and a bad word therefore changes nothing.
  if (s.ok()) s = parse_given(request.colour, host::parse_colour, &change.colour);
  if (s.ok()) s = parse_given(request.paging, host::parse_paging, &change.paging);
  if (!s.ok()) return s;
  std::unique_ptr<host::AccountDb> db;
  if (s = open_db(dir, &db); !s.ok()) return s;
  // With no setting given the command shows the current ones and writes nothing.
  if (change.empty()) {
    host::AccountInfo info;
    if (s = db->find(name, &info); !s.ok()) return s;
    out << info.name << ": " << host::describe(info.preferences) << "\n";
    return Status::Ok();
  }
  host::Preferences after;
  if (s = db->set_preferences(name, change, &after); !s.ok()) return s;
  // Prints the preferences as they stand after the change, including those that were not given.
  out << name << ": " << host::describe(after) << " (from the next login)\n";
  return Status::Ok();
}

Status user_passwd(const std::filesystem::path& dir, const std::string& name,
                   const std::string& password, std::ostream& out) {
  // As in user_add(), a password that is refused never reaches the database.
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
  // Widths in characters, each column's own and two spaces; a longer name or key list
  // pushes the rest of its line on by one space.
  constexpr std::size_t kNameWidth = 32, kKeysWidth = 32, kWhenWidth = 18, kCharsetWidth = 9,
                        kColourWidth = 8;
  out << padded("NAME", kNameWidth) << padded("KEYS", kKeysWidth)
      << padded("CREATED", kWhenWidth) << padded("LAST LOGIN", kWhenWidth)
      << padded("CHARSET", kCharsetWidth) << padded("COLOUR", kColourWidth) << "PAGING\n";
  for (const host::AccountInfo& a : all) {
    const host::Preferences& p = a.preferences;
    // The name goes through visible() before it is measured, so the padding fits what is printed.
    out << padded(host::visible(a.name), kNameWidth) << padded(join(a.keys), kKeysWidth)
        << padded(when(a.created), kWhenWidth) << padded(when(a.last_login), kWhenWidth)
        << padded(std::string(host::charset_word(p.charset)), kCharsetWidth)
        << padded(std::string(host::colour_word(p.colour)), kColourWidth)
        << host::paging_word(p.paging) << "\n";
  }
  return Status::Ok();
}

Status user_remove(const std::filesystem::path& dir, const std::string& name, bool force,
                   std::ostream& out) {
  std::unique_ptr<host::AccountDb> db;
  Status s = open_db(dir, &db);
  if (!s.ok()) return s;
  // force lets the last SYSOP go. Otherwise the database is told to keep one.
  s = db->remove(name, force ? host::LastSysop::let_go : host::LastSysop::keep);
  if (!s.ok()) return s;
  out << "removed " << name << "\n";
  // The account is gone by now, so an unreachable host adds a note to the output and the command
  // still succeeds, as in user_keys().
  if (Status t = tell_host(dir, {"account-removed", {name}}); !t.ok()) {
    out << "the running host was not told (" << t.message() << "); a connected " << name
        << " stays on until he leaves\n";
  }
  return Status::Ok();
}

}  // namespace qorzl::tools
