// The negotiation table: a cut-down RFC 1143 (we never ask to disable) plus a single answer.
#include "server/telnet/options.h"

namespace qorzl::server {

using namespace telopt;

namespace {
bool we_perform(std::uint8_t o) { return o == kEcho || o == kSga || o == kBinary; }
bool they_may_perform(std::uint8_t o) {
  return o == kSga || o == kBinary || o == kNaws || o == kTtype;
}
}  // namespace

TelnetOptions::TelnetOptions() {
  // Offers start as asked, so the client's DO or WILL is taken as a reply and not as a new
  // request. Telnet's constructor sends this same list, which keeps table and wire in step.
  for (const Negotiation& n : offers()) {
    (n.verb == kWill ? local_ : remote_)[n.option].on = State::asked;
  }
}

std::vector<Negotiation> TelnetOptions::offers() {
  return {{kWill, kEcho}, {kWill, kSga},  {kDo, kSga},   {kWill, kBinary},
          {kDo, kBinary}, {kDo, kNaws},   {kDo, kTtype}};
}

std::optional<Negotiation> TelnetOptions::step(Side& side, bool enable, bool supported,
                                         std::uint8_t option, std::uint8_t yes, std::uint8_t no) {
  side.heard = true;
  switch (side.on) {
    case State::asked:  // the answer to our offer: nothing to say back
      side.on = enable ? State::yes : State::no;
      return std::nullopt;
    case State::yes:
      if (enable) return std::nullopt;
      side.on = State::no;
      break;
    case State::no:
      if (!enable) return std::nullopt;
      if (side.answered) return std::nullopt;  // it keeps asking: one answer was enough
      // An unsupported option stays at no, which makes the reply below WONT or DONT.
      if (supported) side.on = State::yes;
      break;
  }
  // A spent answer silences the reply but not the state change above: after DONT, DO, DONT for
  // ECHO, the DO got our WILL, and the last DONT turns the option off with nothing sent.
  if (side.answered) return std::nullopt;
  side.answered = true;
  return Negotiation{side.on == State::yes ? yes : no, option};
}

std::optional<Negotiation> TelnetOptions::receive(Negotiation n) {
  switch (n.verb) {
    case kDo:
    // DO and DONT concern what we perform, so the reply is WILL or WONT. The option is one byte,
    // so it cannot index past the 256 entries.
    case kDont:
      return step(local_[n.option], n.verb == kDo, we_perform(n.option), n.option, kWill, kWont);
    case kWill:
    case kWont:
      return step(remote_[n.option], n.verb == kWill, they_may_perform(n.option), n.option, kDo,
                  kDont);
    default:
      return std::nullopt;
  }
}

}  // namespace qorzl::server
