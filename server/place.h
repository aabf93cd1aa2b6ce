// Where a caller is, in the words the operator's `who` shows: the step of the login, or in
// the directory the module's place for him (the top menu, or the category he is in).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/session.h"

namespace qorzl::server {

// phase is the session's; substate and category (the work area's current category, up to
// its NUL) count only while visiting. In a category: "category NAME".
std::string place_of(Phase phase, int16_t substate, std::string_view category);

}  // namespace qorzl::server
