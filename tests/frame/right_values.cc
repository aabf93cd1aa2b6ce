// Must compile: the same call as wrong_values.cc with its values in the table's order.
#include "frame/host.h"

namespace qorzl {
void right() {
  char name[31] = "Doctors";
  prfmsg(15, static_cast<int16_t>(1), name, name);
}
}  // namespace qorzl
