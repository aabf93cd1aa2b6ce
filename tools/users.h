// The account commands of the qorzl command: add, keys, passwd, list, remove. They work while
// the host runs; a change of keys takes effect at the user's next login.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "btv/status.h"

namespace qorzl::tools {

// Reads a password: one line from stdin with --password-stdin, otherwise asked twice on the
// terminal without echo. The text is wiped by the caller.
Status read_password(bool from_stdin, std::string* out);

Status user_add(const std::filesystem::path& dir, const std::string& name,
                const std::vector<std::string>& keys, const std::string& password,
                std::ostream& out);
Status user_keys(const std::filesystem::path& dir, const std::string& name,
                 const std::vector<std::string>& add, const std::vector<std::string>& remove,
                 std::ostream& out);
Status user_passwd(const std::filesystem::path& dir, const std::string& name,
                   const std::string& password, std::ostream& out);
// One line per account: name, keys, created, last login.
Status user_list(const std::filesystem::path& dir, std::ostream& out);
Status user_remove(const std::filesystem::path& dir, const std::string& name, std::ostream& out);

}  // namespace qorzl::tools
