// Session state: construction and the phase predicates.
#include "server/session.h"

namespace qorzl::server {

// Sorts phases by whether typed bytes become lines or wait, and builds a session whose transport
// appends its data to the session's own buffer.
bool decodes_input(Phase phase) {
  switch (phase) {
    case Phase::name:
    case Phase::password:
    case Phase::new_name:
    case Phase::new_password:
    case Phase::new_again:
    case Phase::settings:
    case Phase::visiting:
      return true;
    default:
      return false;
  }
}

// Not the negation of decodes_input(): closing is false in both.
bool waits(Phase phase) {
  return phase == Phase::handshake || phase == Phase::checking || phase == Phase::failing || phase == Phase::hashing ||
         phase == Phase::entering;
}

// The handler keeps `this`, so a session must stay at one address while its transport lives.
// `incoming` is declared before `transport`, so it already exists if make() delivers data at once.
Session::Session(Token t, UniqueFd f, std::string p, TimePoint now, const TransportMaker& make)
    : token(t),
      fd(std::move(f)),
      peer(std::move(p)),
      transport(make([this](std::string_view bytes) { incoming.append(bytes); })),
      last_input(now) {}

}  // namespace qorzl::server
