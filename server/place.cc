// The operator's words for where a caller is.
#include "server/place.h"

#include "frame/substab.h"

namespace qorzl::server {

std::string place_of(Phase phase, int16_t substate, std::string_view category) {
  switch (phase) {
    case Phase::handshake:
      return "connecting";
    case Phase::name:
      return "name prompt";
    case Phase::password:
    case Phase::checking:
    case Phase::failing:
      return "password prompt";
    case Phase::new_name:
    case Phase::new_password:
    case Phase::new_again:
    case Phase::hashing:
      return "signing up";
    case Phase::settings:
      return "terminal settings";
    case Phase::entering:
      return "entering";
    case Phase::closing:
      return "leaving";
    case Phase::visiting:
      break;
  }
  // The category dialogues and walks of the top menu (adding, deleting, listing, picking a
  // category) come before the category menu; everything from it on is inside one category.
  if (substate < CATMNU || substate == CATPCK || category.empty()) return "top menu";
  return "category " + std::string(category);
}

}  // namespace qorzl::server
