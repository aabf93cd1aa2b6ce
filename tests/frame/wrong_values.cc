// Must not compile: message 15 takes a number, a name and a moderator's name, in that order.
#include "frame/host.h"

namespace qorzl {
void wrong() {
  char name[31] = "Doctors";
  prfmsg(15, name, static_cast<int16_t>(1), name);
}
}  // namespace qorzl
