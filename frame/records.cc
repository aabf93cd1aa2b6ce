// The module-wide record buffers and the composite key.
#include "frame/records.h"

#include <cstring>

#include "frame/host.h"

namespace qorzl {

catnfo CATS;
recnfo RECS;
addnfo ADDS;

void mkdupkey(char* dst, const char* catnam, const char* title) {
  char part[31];
  stzcpy(dst, catnam, sizeof(part));
  std::strcat(dst, kJoint);
  stzcpy(part, title, sizeof(part));
  std::strcat(dst, part);
}

}  // namespace qorzl
