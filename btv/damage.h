// What makes a record read from a keyed file damaged: a length other than the file's, a text
// field with no NUL within it, or a key column that is not the fold of its key field. Such a
// record is never handed on, for a reader would run past its texts or a walk by its keys
// would never end.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "btv/btv.h"

namespace qorzl::btv {

// What is wrong with texts, keys and a length for a message; empty when nothing is.
// rec is the record as stored (any length), reclen the file's; columns[k] is key k's column
// as stored. A wrong length is named alone, since the fields cannot be judged then. scratch
// is reused for the folds.
std::string damage(std::string_view rec, int reclen, std::span<const KeySpec> keys,
                   std::span<const std::string_view> columns, std::span<const TextSpec> texts,
                   std::string* scratch);

// What is wrong with the text fields themselves (outside a record of reclen bytes); empty
// when nothing is.
std::string texts_fault(std::span<const TextSpec> texts, int reclen);

}  // namespace qorzl::btv
