// What the keyed files' back ends share: the module's op numbers, and a status of a given code.
#pragma once

#include <string>

#include "base/status.h"

namespace qorzl::btv {

// Ops of get(): 5 equal, 8 greater, 9 greater or equal, 12 first; 55 and 62 key only.
inline constexpr int kGetEqual = 5;
inline constexpr int kGetGreater = 8;
inline constexpr int kGetGreaterOrEqual = 9;
inline constexpr int kGetFirst = 12;
inline constexpr int kQueryEqual = 55;
inline constexpr int kQueryFirst = 62;

inline Status with_code(Status::Code code, std::string m) {
  switch (code) {
    case Status::Code::busy: return Status::Busy(std::move(m));
    case Status::Code::corrupt: return Status::Corrupt(std::move(m));
    case Status::Code::invalid: return Status::Invalid(std::move(m));
    case Status::Code::not_found: return Status::NotFound(std::move(m));
    case Status::Code::exists: return Status::Exists(std::move(m));
    default: return Status::IoError(std::move(m));
  }
}

}  // namespace qorzl::btv
