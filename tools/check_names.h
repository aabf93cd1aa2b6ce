// The part of qorzl check that reads the account names: look-alike names made before the
// rules kept them out, and names a new account could not have. Neither is ever changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "base/status.h"

namespace qorzl::tools {

// Reports on report, one line each, every group of accounts whose names look alike
// (host::look_alike_groups), names shown as host::visible shows them and with their
// characters beyond ASCII as code points, and every name check_name refuses, with its
// reason; *findings gets how many lines. A directory without accounts.db has none. An account database that cannot be read
// is one finding, naming the reason. Opens the database as the other tools do, so it reads
// beside a running host.
Status check_account_names(const std::filesystem::path& dir, std::ostream& report,
                           int64_t* findings);
// The same for the accounts in the PostgreSQL database a libpq conninfo names, their lines
// starting "accounts:".
Status check_account_names_pg(const std::string& conninfo, std::ostream& report,
                              int64_t* findings);

}  // namespace qorzl::tools
