// Upper-casing an access-key name in place, as keys are stored.
#include "frame/routines.h"

namespace qorzl {

// ASCII letters only: bytes of a UTF-8 sequence must stay as they are.
void makupr(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
}

}  // namespace qorzl
