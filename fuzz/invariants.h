// What must hold of the directory after every call into the module, whatever the users typed:
// names and composite keys unique under the fold, every entry's category present (except
// while the walk removing that category's entries runs), every additional-information record
// with its entry, every text field ended by a NUL within its size, and the bytes of every work
// area the module never touches as they were set.
#pragma once

#include <string>
#include <vector>

#include "tests/kit/driver.h"

namespace qorzl::fuzz {

// The pattern the untouched bytes of a work area hold: byte i of the reserved part.
unsigned char reserved_byte(int i);
// Fills the reserved part of the user's work area with the pattern.
void mark_reserved(test::Person& p);

// Each broken rule, one line each, naming the record or user; empty when all hold.
std::vector<std::string> broken_rules(test::Directory& dir,
                                      const std::vector<test::Person*>& people);

}  // namespace qorzl::fuzz
