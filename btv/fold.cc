// The key fold as the host's text helpers and tools see it.
#include "btv/fold.h"

#include "btv/btv.h"

namespace qorzl::btv {

std::string fold_key(const char* key, int max) {
  std::string out;
  fold_into(&out, key, max);
  return out;
}

}  // namespace qorzl::btv
