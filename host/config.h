// The host's settings (DIR/qorzl.conf, TOML): where it listens, its limits, sign-up,
// durability and the ssh host key; the file `qorzl init` writes and the loader that refuses a bad one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "btv/btv.h"
#include "base/status.h"

namespace qorzl::host {

inline constexpr std::string_view kConfigFile = "qorzl.conf";

// A listening address "HOST:PORT": an IPv4 address or a host name, or an IPv6 address in
// brackets ("[::1]:2323"); port 0 lets the system choose.
struct Endpoint {
  std::string host;  // without brackets
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// Invalid, naming the text and the reason, for anything else.
Status parse_endpoint(std::string_view text, Endpoint* out);

// Where the data files and the accounts are: SQLite files in the data directory, or tables in
// a PostgreSQL database that several hosts may share.
enum class Backend { sqlite, postgresql };

struct Config {
  std::string telnet = "127.0.0.1:2323";  // [telnet] address, checked by parse_endpoint
  std::string ssh = "127.0.0.1:2222";                  // [ssh] address, as telnet's
  std::string ssh_host_key = "ssh_host_ed25519_key";  // [ssh] host_key, see host_key_path
  bool ssh_legacy_algorithms = false;                  // [ssh] older key exchanges and MACs
  int ssh_login_seconds = 60;                          // [ssh] from connecting to a login
  std::string web = "127.0.0.1:8080";        // [web] address, as telnet's
  std::vector<std::string> web_origins;      // [web] origins: more page addresses allowed
  std::vector<std::string> web_trusted_proxies;  // [web] trusted_proxies: numeric addresses
  int max_users = 64;                     // [limits] connections at once, logged in or not
  int connections_per_address = 8;        // [limits]
  int idle_minutes_before_login = 3;      // [limits]
  int idle_minutes_after_login = 30;      // [limits] warned a minute before
  int login_minutes = 2;                  // [limits] from connecting to a login, typing or not
  int hasher_threads = 0;                 // [limits] 1 to 4; 0 (left out): see hasher_threads()
  bool signup = true;                     // [accounts] "NEW" at the name prompt
  int signups_per_address_per_hour = 3;   // [accounts] accounts made from one address
  std::vector<std::string> new_user_keys{"DIRECTORY"};  // [accounts] upper case, each once
  int min_password_length = 8;            // [accounts] characters
  btv::Durability durability = btv::Durability::full;  // [files] "FULL" or "NORMAL"
  Backend backend = Backend::sqlite;  // [files] backend: "sqlite" or "postgresql"
  // [files] database: a libpq connection string, without a password (qorzl.conf is no secret);
  // required for postgresql, refused for sqlite.
  std::string database;
  // [files] password_file: the database password alone in a file (a line end after it is
  // dropped), relative to the data directory unless absolute; "" for libpq's own places.
  std::string password_file;
  // [files] statement_seconds: the longest the host waits for the database at a time (1 to
  // 60); past it the call fails as on a lost connection and the host reconnects.
  int statement_seconds = 3;
  bool operator==(const Config&) const = default;
};

// The file for these settings, every setting with a comment that says what it does.
std::string config_text(const Config& config);

// Writes config_text(config) to path (mode 0600); refuses (Exists) an existing file.
Status write_config(const std::filesystem::path& path, const Config& config);
inline Status write_default_config(const std::filesystem::path& path) {
  return write_config(path, Config{});
}

// Reads settings from TOML text; a setting the text leaves out keeps its default. Refuses a
// bad text with one line "SOURCE:LINE: SETTING: reason" (a syntax error, an unknown
// setting, a wrong type, a value out of range); *out is untouched then.
Status parse_config(std::string_view text, std::string_view source, Config* out);

// Where the ssh host key of data directory dir is: config.ssh_host_key, relative to dir
// unless absolute.
std::filesystem::path host_key_path(const std::filesystem::path& dir, const Config& config);

// The password hasher's threads: the setting, or left out one per core (cores as the system
// counts them, 0 when it cannot), at least 1 and at most 4, each holding its hash's memory.
int hasher_threads(const Config& config, unsigned cores);

// The connection string the host gives libpq: config.database, with the password of
// config.password_file (read now) when there is one. Invalid naming the file when it cannot be
// read or holds no password. The result holds the password: never show it.
Status database_conninfo(const std::filesystem::path& dir, const Config& config,
                         std::string* out);

// parse_config on the file; NotFound when it is missing, IoError when it cannot be read.
Status load_config(const std::filesystem::path& path, Config* out);

}  // namespace qorzl::host
