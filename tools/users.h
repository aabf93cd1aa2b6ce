// The account commands of the qorzl command: add, keys, sshkey, set, passwd, list, remove.
// They work while the host runs: a running host is told of a removed account (its user is
// logged off) and of changed keys (they hold from his next command); a change of settings
// takes effect at the user's next login.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/status.h"

namespace qorzl::tools {

// Reads a password: one line from stdin with --password-stdin, otherwise asked twice on the
// terminal without echo. The text is wiped by the caller.
Status read_password(bool from_stdin, std::string* out);

Status user_add(const std::filesystem::path& dir, const std::string& name,
                const std::vector<std::string>& keys, const std::string& password,
                std::ostream& out);

// What `qorzl user keys NAME` is asked to do.
struct KeysRequest {
  std::vector<std::string> add;     // keys to give, as typed ("public key" is PUBLIC KEY)
  std::vector<std::string> remove;  // keys to take away
  bool list_used = false;  // then list the keys the categories use (see used_keys)
  bool force = false;      // take SYSOP from the last account holding it all the same
};

// Changes the keys (when there are any to change) and prints the keys held afterwards; with
// list_used, then a table of the keys the categories use: one line per key and category
// ("KEY HELD FOR CATEGORY"), whether the account holds it (a holder of SYSOP holds every key,
// the empty key only he), and what the category uses it for (see, use, modify). The
// categories are read before the change, so a directory that cannot be read changes nothing.
// Taking SYSOP from the last account holding it is refused unless force.
Status user_keys(const std::filesystem::path& dir, const std::string& name,
                 const KeysRequest& request, std::ostream& out);

// A key the categories use, and which categories use it for what.
struct KeyUse {
  struct By {
    std::string category;
    bool see = false, use = false, modify = false;
    bool operator==(const By&) const = default;
  };
  std::string key;      // ASCII letters upper case, as an account holds it
  std::vector<By> by;   // by category name
  bool operator==(const KeyUse&) const = default;
};

// Every key the categories of dir use, in byte order ignoring ASCII letter case (keys equal so
// are one key, as the host compares them). Reads qorzlcat.dat beside a running host; a record
// of the wrong length fails with a status naming the file and the position.
Status used_keys(const std::filesystem::path& dir, std::vector<KeyUse>* out);
// What `qorzl user sshkey NAME` is asked to do: one of the three.
struct SshKeyRequest {
  std::string add_file;     // a file of public key lines (authorized_keys style) to add
  std::string remove;       // the fingerprint ("SHA256:...") of a key to take away
  bool list = false;        // list the keys
};

// Adds every key of the file, all or none, printing one line per key added
// ("FINGERPRINT TYPE COMMENT"); removes a key by its fingerprint ("removed FINGERPRINT from
// NAME"); or lists the account's keys, one line each as add prints them (nothing when it has
// none). Invalid "FILE line N: reason" for a bad line, a key the account holds already or one
// the file gives twice, and "FILE: ..." for a file that holds no key; IoError for a file that
// cannot be read; Invalid unless exactly one of the three is asked; NotFound for an unknown
// name or a key the account does not hold.
Status user_sshkey(const std::filesystem::path& dir, const std::string& name,
                   const SshKeyRequest& request, std::ostream& out);

// What `qorzl user set NAME` is asked to change: each setting's word as given, none when the
// option is not given.
struct SettingsRequest {
  std::optional<std::string> charset;  // auto, utf8 or cp437
  std::optional<std::string> colour;   // auto, on or off
  std::optional<std::string> paging;   // on or off
};

// Changes the settings given and prints the account's settings afterwards in one line,
// "NAME: charset auto, colour auto, paging on", followed by " (from the next login)" after a
// change; with none given only prints them. Every word is checked before anything is written
// (Invalid naming the first bad one); NotFound for an unknown name.
Status user_set(const std::filesystem::path& dir, const std::string& name,
                const SettingsRequest& request, std::ostream& out);

Status user_passwd(const std::filesystem::path& dir, const std::string& name,
                   const std::string& password, std::ostream& out);
// A heading, then one line per account: name, keys, created, last login, and the settings
// (charset, colour, paging) by their words.
Status user_list(const std::filesystem::path& dir, std::ostream& out);
// Refuses to remove the last account holding SYSOP unless force.
Status user_remove(const std::filesystem::path& dir, const std::string& name, bool force,
                   std::ostream& out);

}  // namespace qorzl::tools
