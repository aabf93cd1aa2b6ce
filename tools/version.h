// The program's version, as `qorzl --version` prints it.
#pragma once

#include <string_view>

namespace qorzl::tools {

// The project's version ("1.1"), followed by " (git DESCRIBE)" when it was built from a git
// checkout ("1.1 (git 8ade822-dirty)"). Lives for the program.
std::string_view version();

}  // namespace qorzl::tools
