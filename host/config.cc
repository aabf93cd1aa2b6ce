// The host's settings file: writing it and loading it (see config.h).
#include "host/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <toml++/toml.h>

#include "base/private_files.h"
#include "host/accounts.h"
#include "host/text.h"

namespace qorzl::host {

// ---- Addresses --------------------------------------------------------------------------

Status parse_endpoint(std::string_view text, Endpoint* out) {
  // Failures below go through this, so the message starts with the typed text in quotes. *out is
  // written after the last check and stays as it was when the text is refused.
  auto bad = [text](std::string_view why) {
    return Status::Invalid("\"" + std::string(text) + "\": " + std::string(why));
  };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    // substr(close + 1, 1) is empty when the bracket ends the text, so "[::1]" is refused here and
    // nothing reads past the end.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
      return bad("write an IPv6 address as [ADDRESS]:PORT");
    }
    // For "[::1]:2323" the bracket closes at 4, so the host is the 3 bytes from 1, "::1", and the
    // port begins at 6, "2323".
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a6;
    // Empty brackets skip this test so that "[]:2323" gets the plainer message about a missing
    // host further down. The copy into a std::string gives inet_pton the terminating NUL that a
    // string_view lacks.
    if (!std::string(host).empty() && inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) {
      return bad("not an IPv6 address in the brackets");
    }
  } else {
    // The last colon is the split, so a bare "::1:2323" leaves "::1" as the host. A colon still in
    // the host is what gives away an IPv6 address without brackets.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("an address is HOST:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return bad("write an IPv6 address in brackets, as [ADDRESS]:PORT");
    }
    // A host of digits and dots alone has to be a full IPv4 address: "10.0.1" is refused here and
    // not taken for a host name.
    bool numeric = host.find_first_not_of("0123456789.") == std::string_view::npos;
    in_addr a4;
    if (numeric && inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) {
      return bad("not an IPv4 address");
    }
    // Checks length and character set alone; nothing is looked up, so a name that does not resolve
    // still passes.
    if (host.size() > 253 ||
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789-.") != std::string_view::npos) {
      return bad("not a host name");
    }
  }
  if (host.empty()) return bad("the host is missing");
  // The order of these tests matters: std::stoi throws on an empty or non-numeric text, and the
  // limit of 5 digits keeps its argument at 99999 or less, so it can't overflow. Port 0 passes.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(port)) > 65535) {
    return bad("the port is a number from 0 to 65535");
  }
  out->host = std::string(host);
  out->port = static_cast<uint16_t>(std::stoi(std::string(port)));
  return Status::Ok();
}

// ---- Writing ----------------------------------------------------------------------------

namespace {

std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Without the cast a char may be negative, and bytes of UTF-8 characters would then count as
    // below 0x20.
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{:04X}", b);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A TOML list of the texts, "[\"a\", \"b\"]".
std::string text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + toml_string(items[i]);
  return out + "]";
}


}  // namespace

// Shared by the range check on limits.hasher_threads, the default drawn from the core count and
// the sample value in the written file. The comments in that file spell the number 4 out, so a
// change here needs one there too.
constexpr int kMostHasherThreads = 4;

// The placeholders are filled by position, so a setting added to the template needs its argument
// at the same place in the list. A "{}" at the start of a line takes "" or "# " and decides
// whether the setting is live or commented out: hasher_threads 2 gives "hasher_threads = 2", while
// 0 gives "# hasher_threads = 4". An unset database or password_file has to be commented out,
// because parse_config refuses both for the sqlite backend.
std::string config_text(const Config& c) {
  return fmt::format(
      R"(# qorzl.conf: the settings of the qorzl host. `qorzl serve` reads this file when it
# starts; a change takes effect at the next start. A setting left out keeps its default.

[telnet]
# Where users connect with telnet, as "HOST:PORT" (an IPv6 address as "[::1]:2323").
# "0.0.0.0:2323" lets other machines connect. Port 0 lets the system choose one.
address = {}

[ssh]
# Where users connect with ssh, written as the telnet address. The ssh user name is the
# account's; "new" (with any password) makes an account where sign-up is allowed.
address = {}
# The host's private key, made by `qorzl init` (mode 0600); a path relative to the data
# directory unless it begins with "/".
host_key = {}
# Whether the older key exchanges, host-key and MAC algorithms that some BBS terminal programs
# still need are offered too (true or false); a cipher or MAC "none" is never offered.
{}legacy_algorithms = true
# Seconds a client has from connecting to log in before it is disconnected (5 to 3600).
login_seconds = {}

[web]
# Where browsers open the directory's page, written as the telnet address. Behind a TLS
# reverse proxy (the way to serve it on the internet) this stays on 127.0.0.1.
address = {}
# The page's addresses besides http://ADDRESS from which the session may be opened, as the
# browser names them: behind a proxy, its public address, e.g. ["https://bbs.example.org"].
origins = {}
# The numeric addresses of reverse proxies whose X-Forwarded-For header names the caller, for
# the limits per address and the console; from any other peer the header is ignored.
trusted_proxies = {}

[limits]
# Connections at once, logged in or not (1 to 10000); one more is told the directory is
# full and is closed.
max_users = {}
# Connections at once from one network address (1 to 10000).
connections_per_address = {}
# Minutes a connection may wait at the name or password prompt (1 to 1440).
idle_minutes_before_login = {}
# Minutes a logged-in user may stay idle before he is logged off, with a warning a minute
# before (1 to 1440).
idle_minutes_after_login = {}
# Minutes a connection has from connecting to a login or a new account, whatever it types,
# over every transport (1 to 1440); over ssh, [ssh] login_seconds bounds the handshake too.
login_minutes = {}
# Workers that check and make password hashes (1 to 4), each in a small process of its own;
# left out, one per core, at most 4. Logins are checked ahead of sign-ups, and sign-ups leave
# one of several workers to logins.
{}hasher_threads = {}

[accounts]
# Whether "NEW" at the name prompt lets anyone who can connect make an account (true or false).
signup = {}
# Accounts that may be made from one network address within an hour, over any transport
# (1 to 1000); one more is refused until the oldest of them is an hour old.
signups_per_address_per_hour = {}
# The keys a new account gets, in quotes, each as a category's key is typed (at most 15 bytes,
# held in upper case: "public key" is PUBLIC KEY). The key that admits to the directory is
# setting 2 of qorzl.msg.
new_user_keys = {}
# Fewest characters in a new password (1 to 128).
min_password_length = {}

[files]
# How commits reach the disk: "FULL" keeps every change through a power loss; "NORMAL" is
# faster, but a power loss may undo the last changes (the files stay sound). On PostgreSQL
# a change someone is told of is always waited for, so there the two are alike.
durability = {}
# Where the data files and the accounts are: "sqlite" keeps them in this directory;
# "postgresql" in the database below, which several hosts may share.
backend = {}
# The PostgreSQL database as a libpq connection string, e.g. "host=db.lan dbname=qorzl
# user=qorzl", without a password: that comes from password_file, PGPASSWORD or PGPASSFILE.
{}database = {}
# A file holding the database password alone (mode 0600), relative to this directory unless
# it begins with "/".
{}password_file = {}
# For "postgresql": the longest the host waits for the database at a time, in seconds (1 to
# 60). A call that waits longer fails as if the connection were lost (the user is told the
# change was not saved) and the host connects again, so a hung server never stalls it longer.
{}statement_seconds = {}
)",
      toml_string(c.telnet), toml_string(c.ssh), toml_string(c.ssh_host_key),
      c.ssh_legacy_algorithms ? "" : "# ", c.ssh_login_seconds, toml_string(c.web),
      text_list(c.web_origins), text_list(c.web_trusted_proxies), c.max_users, c.connections_per_address,
      c.idle_minutes_before_login, c.idle_minutes_after_login, c.login_minutes,
      c.hasher_threads > 0 ? "" : "# ", c.hasher_threads > 0 ? c.hasher_threads : kMostHasherThreads,
      c.signup ? "true" : "false", c.signups_per_address_per_hour, text_list(c.new_user_keys),
      c.min_password_length,
      toml_string(c.durability == btv::Durability::full ? "FULL" : "NORMAL"),
      toml_string(c.backend == Backend::postgresql ? "postgresql" : "sqlite"),
      c.database.empty() ? "# " : "", toml_string(c.database.empty() ? "host=HOST dbname=qorzl user=qorzl" : c.database),
      c.password_file.empty() ? "# " : "", toml_string(c.password_file.empty() ? "db-password" : c.password_file),
      c.backend == Backend::postgresql ? "" : "# ", c.statement_seconds);
}

Status write_config(const std::filesystem::path& path, const Config& config) {
  const std::string file = path.string();
  const std::string text = config_text(config);
  // O_EXCL makes the creation fail if the name is taken, so settings an operator has edited are
  // never overwritten; that case is reported as Exists, apart from other failures.
  int fd = open_private(file.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) {
    if (errno == EEXIST) return Status::Exists(file + ": exists already");
    return Status::IoError(file + ": cannot be made: " + std::generic_category().message(errno));
  }
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from done until the whole text is
  // out. An interrupted call wrote nothing and is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is fetched before close and unlink, since either may change errno. The partial
      // file is removed; left behind, it would make the next attempt fail with Exists.
      std::string why = std::generic_category().message(errno);
      ::close(fd);
      ::unlink(file.c_str());
      return Status::IoError(file + ": cannot be written: " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  // close can be the first call to report a failed write, so its result counts as well, and the
  // file is removed as after a failed write.
  if (::close(fd) != 0) {
    ::unlink(file.c_str());
    return Status::IoError(file + ": cannot be written");
  }
  return Status::Ok();
}

// A configured count wins; 0 stands for "not set", and the file can't give it since the accepted
// range begins at 1. Otherwise the cores decide within 1 to 4: 0 cores gives 1, 2 gives 2 and 16
// gives 4.
int hasher_threads(const Config& config, unsigned cores) {
  if (config.hasher_threads > 0) return config.hasher_threads;
  return static_cast<int>(std::clamp<unsigned>(cores, 1, kMostHasherThreads));
}

// ---- Reading ----------------------------------------------------------------------------

namespace {

// Type checks shared by the setting readers. The object keeps a view of the source name, so that
// string must outlive it. Its methods write *out only on success.
class Reader {
 public:
  explicit Reader(std::string_view source) : source_(source) {}

  // Builds "SOURCE:LINE: SETTING: REASON", for instance "qorzl.conf:12: limits.max_users: 0 is out
  // of range (1 to 10000)".
  Status error(const toml::source_region& where, std::string_view setting,
               std::string_view why) const {
    return Status::Invalid(fmt::format("{}:{}: {}: {}", source_, where.begin.line, setting, why));
  }

  Status integer(const toml::node& n, std::string_view setting, int lo, int hi, int* out) const {
    // The type is taken strictly: neither 5.0 nor "5" counts as a whole number.
    if (!n.is_integer()) return error(n.source(), setting, "must be a whole number");
    // The range is tested on the 64-bit value before it is narrowed. Narrowed first, 4294967297
    // could turn into 1 and pass.
    int64_t v = n.as_integer()->get();
    if (v < lo || v > hi) {
      return error(n.source(), setting,
                   fmt::format("{} is out of range ({} to {})", v, lo, hi));
    }
    *out = static_cast<int>(v);
    return Status::Ok();
  }

  Status boolean(const toml::node& n, std::string_view setting, bool* out) const {
    // Strict as well: 1 and "true" in quotes are both refused.
    if (!n.is_boolean()) return error(n.source(), setting, "must be true or false");
    *out = n.as_boolean()->get();
    return Status::Ok();
  }

  Status text(const toml::node& n, std::string_view setting, std::string* out) const {
    if (!n.is_string()) return error(n.source(), setting, "must be a text in quotes");
    *out = n.as_string()->get();
    return Status::Ok();
  }

 private:
  std::string_view source_;
};

using Read = Status (*)(const Reader&, const toml::node&, std::string_view, Config*);

// One known setting. Section and name together identify it; read checks the value and stores it in
// the Config it is handed. The setting name passed to read is the full "section.name", used in
// messages.
struct Field {
  std::string_view section;
  std::string_view name;
  Read read;
};

// Checks the address but stores the text as typed; the parsed Endpoint is dropped, so whoever
// needs host and port calls parse_endpoint again.
Status address(const Reader& r, const toml::node& n, std::string_view setting,
               std::string* out) {
  std::string v;
  Status s = r.text(n, setting, &v);
  Endpoint e;
  // The assignment inside the condition replaces s by the parser's result, whose message is then
  // wrapped with line and setting name. A value that isn't a text keeps the error from r.text,
  // which already has both.
  if (s.ok() && !(s = parse_endpoint(v, &e)).ok()) {
    return r.error(n.source(), setting, s.message());
  }
  if (s.ok()) *out = v;
  return s;
}

// A list of texts, each checked by check (an error message, or "" when good).
Status text_items(const Reader& r, const toml::node& n, std::string_view setting,
                  std::string_view what, std::string (*check)(std::string_view),
                  std::vector<std::string>* out) {
  if (!n.is_array()) return r.error(n.source(), setting, "must be a list of " + std::string(what));
  // Items are gathered aside and moved over at the end, so one bad item leaves the old list whole.
  // A good list replaces the old one and is not added to it; an empty list clears it.
  std::vector<std::string> items;
  for (const toml::node& item : *n.as_array()) {
    std::string v;
    Status s = r.text(item, setting, &v);
    if (!s.ok()) return s;
    const std::string why = check(v);
    // Points at the item and not at the list, so in a list spread over several lines the message
    // gives the line of the faulty entry.
    if (!why.empty()) return r.error(item.source(), setting, why);
    items.push_back(std::move(v));
  }
  *out = std::move(items);
  return Status::Ok();
}

// "http://host[:port]" or "https://...", as a browser sends Origin: no path, no spaces.
std::string check_origin(std::string_view v) {
  const bool scheme = v.rfind("http://", 0) == 0 || v.rfind("https://", 0) == 0;
  const std::size_t rest = v.find("//") + 2;
  if (!scheme || rest >= v.size()) return "an origin is \"http://HOST[:PORT]\" or \"https://...\"";
  for (std::size_t i = rest; i < v.size(); ++i) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b <= 0x20 || b >= 0x7F || v[i] == '/') return "an origin has no path, spaces or controls";
  }
  return "";
}

std::string check_numeric_address(std::string_view v) {
  const std::string a(v);
  unsigned char buf[16];
  if (inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1) {
    return "";
  }
  return "\"" + a + "\" is no numeric IPv4 or IPv6 address";
}

// Why libpq cannot take the text as a connection string for qorzl.conf, or "" when it can.
std::string conninfo_fault(const std::string& v) {
  // libpq accepts an empty string as one that sets nothing, but an empty Config::database means
  // "not given" in this code, so it is refused here.
  if (v.empty()) return "the connection string is empty";
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(v.c_str(), &err);
  if (!opts) {
    // libpq may leave err null when it runs out of memory, hence the fallback text. The message is
    // copied before it is freed.
    std::string why = err ? err : "libpq cannot read it";
    PQfreemem(err);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    // libpq's message quotes the string: say only where it failed, never what it held.
    return "not a libpq connection string (" +
           (why.find('"') == std::string::npos ? why : std::string("it cannot be read")) + ")";
  }
  std::string why;
  // The array ends at a null keyword. PQconninfoParse fills in val just for options the string
  // itself names, so a PGPASSWORD in the environment does not trip this test, while a password
  // inside a URI does.
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (o->val && std::string_view(o->keyword) == "password") {
      why = "holds a password, and qorzl.conf is no secret: put it in a file named by "
            "files.password_file, or in PGPASSWORD or PGPASSFILE";
    }
  }
  PQconninfoFree(opts);
  return why;
}

// The table of known settings: parse_config refuses a name that has no row here. A new setting
// needs a row, a member of Config and a line in the template of config_text; a live template line
// without a row would make a freshly written file fail to load. The lambdas capture nothing, which
// lets them convert to the plain function pointer Read.
const Field kFields[] = {
    {"telnet", "address",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return address(r, n, setting, &c->telnet);
     }},
    {"ssh", "address",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return address(r, n, setting, &c->ssh);
     }},
    {"ssh", "host_key",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       std::string v;
       Status s = r.text(n, setting, &v);
       if (!s.ok()) return s;
       // Has to come before the look at v.back() below, which is undefined for an empty string.
       if (v.empty()) return r.error(n.source(), setting, "the path is missing");
       for (char ch : v) {
         auto b = static_cast<unsigned char>(ch);
         if (b < 0x20 || b == 0x7F) {
           return r.error(n.source(), setting, "a path without control characters");
         }
       }
       if (v.back() == '/') return r.error(n.source(), setting, "names a folder, not a file");
       c->ssh_host_key = std::move(v);
       return Status::Ok();
     }},
    {"ssh", "legacy_algorithms",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return r.boolean(n, setting, &c->ssh_legacy_algorithms);
     }},
    {"web", "address",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return address(r, n, setting, &c->web);
     }},
    {"web", "origins",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return text_items(r, n, setting, "origins in quotes", check_origin, &c->web_origins);
     }},
    {"web", "trusted_proxies",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return text_items(r, n, setting, "addresses in quotes", check_numeric_address,
                         &c->web_trusted_proxies);
     }},
    {"ssh", "login_seconds",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return r.integer(n, setting, 5, 3600, &c->ssh_login_seconds);
     }},
    {"limits", "max_users",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return r.integer(n, setting, 1, 10000, &c->max_users);
     }},
    {"limits", "connections_per_address",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return r.integer(n, setting, 1, 10000, &c->connections_per_address);
     }},
    {"limits", "idle_minutes_before_login",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return r.integer(n, setting, 1, 1440, &c->idle_minutes_before_login);
     }},
    {"limits", "idle_minutes_after_login",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return r.integer(n, setting, 1, 1440, &c->idle_minutes_after_login);
     }},
    {"limits", "login_minutes",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return r.integer(n, setting, 1, 1440, &c->login_minutes);
     }},
    {"limits", "hasher_threads",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       // The lower bound is 1 because 0 inside Config means "choose by cores"; to get that, the
       // setting is left out of the file.
       return r.integer(n, setting, 1, kMostHasherThreads, &c->hasher_threads);
     }},
    {"accounts", "signup",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return r.boolean(n, setting, &c->signup);
     }},
    {"accounts", "signups_per_address_per_hour",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return r.integer(n, setting, 1, 1000, &c->signups_per_address_per_hour);
     }},
    {"accounts", "new_user_keys",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       if (!n.is_array()) return r.error(n.source(), setting, "must be a list of keys in quotes");
       // Collected aside, so the keys in the Config are replaced only through normalise_keys, once
       // the whole list has passed.
       std::vector<std::string> keys;
       for (const toml::node& k : *n.as_array()) {
         std::string v;
         Status s = r.text(k, setting, &v);
         if (s.ok()) s = check_key(v);
         if (!s.ok()) {
           // For a text item the error comes from check_key and still needs its line and setting
           // name. For another type it comes from r.text, which has added them; wrapping it again
           // would print them twice.
           return k.is_string() ? r.error(k.source(), setting, s.message()) : s;
         }
         keys.push_back(std::move(v));
       }
       // An error from normalise_keys is handed on as it stands, without the line number the other
       // errors of this setting carry.
       return normalise_keys(keys, &c->new_user_keys);
     }},
    {"accounts", "min_password_length",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return r.integer(n, setting, 1, 128, &c->min_password_length);
     }},
    {"files", "durability",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       std::string v;
       Status s = r.text(n, setting, &v);
       if (!s.ok()) return s;
       if (text::same(v, "FULL")) {
         c->durability = btv::Durability::full;
       } else if (text::same(v, "NORMAL")) {
         c->durability = btv::Durability::normal;
       } else {
         return r.error(n.source(), setting, "must be \"FULL\" or \"NORMAL\"");
       }
       return Status::Ok();
     }},
    {"files", "backend",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       std::string v;
       Status s = r.text(n, setting, &v);
       if (!s.ok()) return s;
       // Compared byte for byte, so "SQLite" is refused, unlike durability above, which leaves the
       // comparison to text::same.
       if (v == "sqlite") {
         c->backend = Backend::sqlite;
       } else if (v == "postgresql") {
         c->backend = Backend::postgresql;
       } else {
         return r.error(n.source(), setting, "must be \"sqlite\" or \"postgresql\"");
       }
       return Status::Ok();
     }},
    {"files", "database",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       std::string v;
       Status s = r.text(n, setting, &v);
       if (!s.ok()) return s;
       // Only the string itself is judged here. Whether a database fits the chosen backend waits
       // for check_backend, since files.backend may not have been read yet at this point.
       if (std::string why = conninfo_fault(v); !why.empty()) return r.error(n.source(), setting, why);
       c->database = std::move(v);
       return Status::Ok();
     }},
    {"files", "statement_seconds",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       return r.integer(n, setting, 1, 60, &c->statement_seconds);
     }},
    {"files", "password_file",
     [](const Reader& r, const toml::node& n, std::string_view setting, Config* c) {
       std::string v;
       Status s = r.text(n, setting, &v);
       if (!s.ok()) return s;
       // An empty password_file is how database_conninfo recognises that none was given, so the
       // file may not set it to "".
       if (v.empty()) return r.error(n.source(), setting, "the path is missing");
       c->password_file = std::move(v);
       return Status::Ok();
     }},
};

// The [files] settings that only make sense together: a database for postgresql and only for
// it. The error names the line of the setting that is out of place.
Status check_backend(const Reader& r, const toml::table& root, const Config& c) {
  // Reads the parsed table beside the finished Config, because only the table's nodes know their
  // line. t is null when the source has no [files] section, and line_of then finds nothing.
  const toml::node* files = root.get("files");
  const toml::table* t = files ? files->as_table() : nullptr;
  auto line_of = [t](std::string_view name) -> const toml::node* {
    return t ? t->get(name) : nullptr;
  };
  if (c.backend == Backend::postgresql && c.database.empty()) {
    return r.error(line_of("backend")->source(), "files.backend",
                   "\"postgresql\" needs files.database, a libpq connection string");
  }
  if (c.backend == Backend::sqlite) {
    // Mere presence in the file is the error here, whatever the value. statement_seconds is not on
    // this list and is accepted with either backend.
    for (std::string_view name : {"database", "password_file"}) {
      if (const toml::node* n = line_of(name)) {
        return r.error(n->source(), fmt::format("files.{}", name),
                       "is for backend = \"postgresql\" only");
      }
    }
  }
  return Status::Ok();
}

bool is_section(std::string_view name) {
  for (const Field& f : kFields) {
    if (f.section == name) return true;
  }
  return false;
}

// Both parts must match, since a name alone can be ambiguous: "address" stands under telnet, ssh
// and web. Returns null for an unknown pair; otherwise the pointer is into the static table and
// stays valid.
const Field* find_field(std::string_view section, std::string_view name) {
  for (const Field& f : kFields) {
    if (f.section == section && f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

// Settings the text leaves out keep the values *out had on entry, so the caller passes in a Config
// holding the defaults. The first fault ends the parse and leaves *out unchanged.
Status parse_config(std::string_view text, std::string_view source, Config* out) {
  const Reader reader(source);
  toml::table root;
  // toml++ reports a syntax error by throwing; it is turned into a Status here in the same
  // "SOURCE:LINE:" form as the other errors.
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return Status::Invalid(fmt::format("{}:{}: {}", source, e.source().begin.line,
                                       e.description()));
  }
  // A draft: the readers write into this copy, and it replaces *out only after the last check, so
  // a file that is half good has no effect.
  Config c = *out;
  for (const auto& [section, node] : root) {
    if (!is_section(section.str())) {
      // Catches a setting written above its section header: "max_users = 5" at the top level is
      // answered with "it belongs under [limits]". A name found in several sections gets the one
      // whose row comes first, so "address" points to [telnet].
      for (const Field& f : kFields) {
        if (f.name == section.str()) {
          return reader.error(section.source(), section.str(),
                              fmt::format("unknown setting (it belongs under [{}])", f.section));
        }
      }
      return reader.error(section.source(), section.str(), "unknown setting");
    }
    // Reached when a section's name is used as a plain value, such as "telnet = 5"; as_table()
    // below would give null for it.
    if (!node.is_table()) {
      return reader.error(node.source(), section.str(),
                          fmt::format("must be a table of settings ([{}])", section.str()));
    }
    for (const auto& [name, value] : *node.as_table()) {
      const std::string setting = fmt::format("{}.{}", section.str(), name.str());
      const Field* f = find_field(section.str(), name.str());
      // An unknown name is reported at the line of the key; the readers report a bad value at the
      // line of the value.
      if (!f) return reader.error(name.source(), setting, "unknown setting");
      Status s = f->read(reader, value, setting, &c);
      if (!s.ok()) return s;
    }
  }
  // Must follow the loop: it weighs files settings against each other, and they arrive in whatever
  // order the table yields them.
  if (Status s = check_backend(reader, root, c); !s.ok()) return s;
  *out = std::move(c);
  return Status::Ok();
}

// Joins the paths without touching the disk: "ssh_key" under /var/qorzl becomes
// /var/qorzl/ssh_key, and an absolute path is returned as given. Whether the file exists is left
// to the caller.
std::filesystem::path host_key_path(const std::filesystem::path& dir, const Config& config) {
  const std::filesystem::path key(config.ssh_host_key);
  return key.is_absolute() ? key : dir / key;
}

// Produces the string to connect with. When a password file is used the result holds the password
// in clear, so it must stay out of logs and messages. On failure *out is not touched.
Status database_conninfo(const std::filesystem::path& dir, const Config& config,
                         std::string* out) {
  // Without a password file the configured string goes out unchanged, and libpq itself looks to
  // PGPASSWORD or PGPASSFILE when it connects.
  if (config.password_file.empty()) {
    *out = config.database;
    return Status::Ok();
  }
  const std::filesystem::path given(config.password_file);
  const std::filesystem::path path = given.is_absolute() ? given : dir / given;
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  // A stream may open on a directory and fail only when read, so the file type is checked as well
  // as the open.
  if (!std::filesystem::is_regular_file(path, ec) || !in.is_open()) {
    return Status::Invalid("files.password_file: " + path.string() + ": cannot be read");
  }
  std::string password;
  // Only the first line counts, and a carriage return at its end is dropped: "secret\r\n" gives
  // "secret". Spaces are kept as part of the password.
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (in.bad() || password.empty()) {
    return Status::Invalid("files.password_file: " + path.string() + ": holds no password");
  }
  // The string's own settings rewritten in keyword form, so a URI takes the password too.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(config.database.c_str(), &err);
  // libpq's own message is freed unread, as it may quote parts of the connection string; the error
  // returned below names just the setting.
  PQfreemem(err);
  if (!opts) return Status::Invalid("files.database: not a libpq connection string");
  // Quotes a value by libpq's rules, with a backslash before a quote or a backslash: it's becomes
  // 'it\'s'. Without this a space or quote in a password would end the value early or break the
  // string.
  auto quoted = [](std::string_view v) {
    std::string q = "'";
    for (char ch : v) {
      if (ch == '\'' || ch == '\\') q += '\\';
      q += ch;
    }
    return q + "'";
  };
  std::string conninfo;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (o->val) conninfo += std::string(o->keyword) + "=" + quoted(o->val) + " ";
  }
  PQconninfoFree(opts);
  *out = conninfo + "password=" + quoted(password);
  return Status::Ok();
}

// Keeps three failures apart: NotFound for a missing file, which suggests qorzl init; IoError for
// one that can't be read; and the Invalid of parse_config for bad contents. As there, *out should
// hold the defaults on entry and changes only on success.
Status load_config(const std::filesystem::path& path, Config* out) {
  const std::string file = path.string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return Status::NotFound(file + ": missing (qorzl init writes it)");
  }
  std::ifstream in(path, std::ios::binary);
  if (!std::filesystem::is_regular_file(path, ec) || !in.is_open()) {
    return Status::IoError(file + ": cannot be read");
  }
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Status::IoError(file + ": cannot be read");
  // The path doubles as the source name, so messages about a setting begin with the file and line
  // to open.
  return parse_config(text, file, out);
}

}  // namespace qorzl::host
