// The judgement of a record read (see damage.h).
#include "btv/damage.h"

#include <cstring>

#include "btv/fold.h"

namespace qorzl::btv {

// Judges a stored record, and the text fields declared for it, answering with the fault in words
// or with an empty string. The length is settled first, because the checks after it read at the
// fields' offsets with no bounds of their own. So the fields must have passed texts_fault() before
// they come here.
std::string damage(std::string_view rec, int reclen, std::span<const KeySpec> keys,
                   std::span<const std::string_view> columns, std::span<const TextSpec> texts,
                   std::string* scratch) {
  if (rec.size() != static_cast<std::size_t>(reclen)) {
    return "it is " + std::to_string(rec.size()) + " bytes long, not " + std::to_string(reclen);
  }
  std::string why;
  auto add = [&why](const std::string& what) { why += (why.empty() ? "" : "; ") + what; };
  for (const TextSpec& t : texts) {
    if (!std::memchr(rec.data() + t.offset, '\0', static_cast<std::size_t>(t.length))) {
      add("its " + t.name + " has no NUL within its " + std::to_string(t.length) + " bytes");
    }
  }
  for (std::size_t k = 0; k < keys.size() && k < columns.size(); ++k) {
    fold_into(scratch, rec.data() + keys[k].offset, keys[k].length);
    if (*scratch != columns[k]) {
      add("it is filed under key " + std::to_string(k) + " as another text than its field holds");
    }
  }
  return why;
}

std::string texts_fault(std::span<const TextSpec> texts, int reclen) {
  for (const TextSpec& t : texts) {
    // Comparing with the difference keeps a huge offset from overflowing a sum: for reclen 100 and
    // length 10, offset 90 passes and 91 is refused.
    if (t.offset < 0 || t.length < 1 || t.offset > reclen - t.length) {
      return "the text field " + t.name + " (offset " + std::to_string(t.offset) + ", length " +
             std::to_string(t.length) + ") does not lie inside a record of " +
             std::to_string(reclen) + " bytes";
    }
  }
  return {};
}

}  // namespace qorzl::btv
