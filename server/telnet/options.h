// Telnet option negotiation for one connection, without I/O: what we offer at connect, what we
// accept, and at most one answer per option and side, so a looping client cannot keep us busy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace qorzl::server {

namespace telopt {
inline constexpr std::uint8_t kWill = 251, kWont = 252, kDo = 253, kDont = 254;
inline constexpr std::uint8_t kBinary = 0, kEcho = 1, kSga = 3, kTtype = 24, kNaws = 31;
inline constexpr std::uint8_t kCompress2 = 86;
}  // namespace telopt

// One negotiation command: verb (WILL, WONT, DO, DONT) and option.
struct Negotiation {
  std::uint8_t verb = 0;
  std::uint8_t option = 0;
  bool operator==(const Negotiation&) const = default;
};

class TelnetOptions {
 public:
  // Sets our offers pending; offers() lists them in the order to send.
  TelnetOptions();
  // WILL ECHO, WILL SGA, DO SGA, WILL BINARY, DO BINARY, DO NAWS, DO TTYPE.
  static std::vector<Negotiation> offers();

  // Takes one command from the client and returns our answer, if one is due. A request that
  // changes nothing gets none, an answer to our offer gets none, and each option gets at most
  // one answer per side for the whole connection; a disable is always obeyed.
  std::optional<Negotiation> receive(Negotiation from_client);

  // We perform the option (the client said DO to our WILL or asked and we agreed).
  bool ours_on(std::uint8_t option) const { return local_[option].on == State::yes; }
  // The client performs the option.
  bool theirs_on(std::uint8_t option) const { return remote_[option].on == State::yes; }
  // The client has said WONT to our DO, or later turned the option off.
  bool theirs_refused(std::uint8_t option) const {
    return remote_[option].heard && remote_[option].on == State::no;
  }

 private:
  enum class State : std::uint8_t { no, yes, asked };
  struct Side {
    State on = State::no;
    bool heard = false;     // the client has spoken about this option on this side
    bool answered = false;  // we have sent our one answer
  };
  static std::optional<Negotiation> step(Side& side, bool enable, bool supported,
                                         std::uint8_t option, std::uint8_t yes, std::uint8_t no);

  std::array<Side, 256> local_{};   // options we perform: the client sends DO / DONT
  std::array<Side, 256> remote_{};  // options the client performs: it sends WILL / WONT
};

}  // namespace qorzl::server
