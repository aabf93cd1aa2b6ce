// The qorzl command's side of the control socket: a request to the host running on a data
// directory, its answer, and the exit status the live commands give.
#pragma once

#include <filesystem>
#include <ostream>

#include "base/status.h"
#include "server/control_protocol.h"

namespace qorzl::tools {

inline constexpr int kNoHost = 3;  // exit status: no host runs on the directory

// Sends the request to the host on dir and reads its answer into *answer. NotFound when no
// host runs there (no socket, or nobody listening on it); IoError when the socket fails or
// the host sends nothing for a minute; Corrupt for an answer out of form; Invalid for a
// request that cannot be sent (see encode_request). progress, when given, is told of each
// progress line the host sends before its answer, as it arrives.
Status ask_host(const std::filesystem::path& dir, const server::Request& request,
                server::Answer* answer, const server::ProgressFn& progress = {});

// A live command's whole run: the answer's text to out (who and status as a table when
// table is true), a refusal's reason or a failure to err as "qorzl: REASON". Returns 0 done,
// 1 refused or failed, kNoHost when no host runs on dir.
int live_command(const std::filesystem::path& dir, const server::Request& request, bool table,
                 std::ostream& out, std::ostream& err);

// Tells the host running on dir of a change the account tools made; nothing when none runs.
// Ok, or the reason the host could not be told (its socket failed, it refused).
Status tell_host(const std::filesystem::path& dir, const server::Request& request);

// TAB-separated rows as columns padded to their widest cell, two spaces apart.
std::string as_table(std::string_view rows);

}  // namespace qorzl::tools
