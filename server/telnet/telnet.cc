// libtelnet 0.21 in proxy mode: every negotiation reaches us (refusals too) and our own table
// answers, so nothing is answered twice. Never telnet_printf (it misreads its arguments past
// 1,024 bytes), never COMPRESS2, no line-ending translation by the library.
#include "server/telnet/telnet.h"

#include <cstddef>  // libtelnet.h uses size_t without including it
#include <libtelnet.h>

#include <cstring>
#include <new>

#include "server/terminal.h"

namespace qorzl::server {

void Telnet::Free::operator()(telnet_t* t) const { telnet_free(t); }

Telnet::Telnet(DataHandler on_data, TimePoint connected_at)
    : on_data_(std::move(on_data)), deadline_(connected_at + kSettleTime) {
  telnet_.reset(telnet_init(nullptr, &Telnet::on_event, TELNET_FLAG_PROXY, this));
  if (!telnet_) throw std::bad_alloc();
  for (const Negotiation& n : TelnetOptions::offers()) {
    telnet_negotiate(telnet_.get(), n.verb, n.option);
  }
}

Telnet::~Telnet() = default;

void Telnet::on_event(telnet_t*, telnet_event_t* ev, void* self) {
  static_cast<Telnet*>(self)->handle(*ev);
}

void Telnet::fail(std::string reason) {
  if (failure_.ok()) failure_ = Status::Invalid("telnet: " + reason);
}

void Telnet::handle(telnet_event_t& ev) {
  if (ev.type == TELNET_EV_SEND) {
    out_.append(std::string_view(ev.data.buffer, ev.data.size));
    return;
  }
  if (!failure_.ok()) return;  // dropping: what follows is not to be trusted
  switch (ev.type) {
    case TELNET_EV_DATA:
      decoded_.append(ev.data.buffer, ev.data.size);
      break;
    case TELNET_EV_IAC:
      // Interrupt Process is how a telnet client sends Ctrl-C in its own line mode.
      if (ev.iac.cmd == TELNET_IP) decoded_ += '\x03';
      break;
    case TELNET_EV_WILL:
    case TELNET_EV_WONT:
    case TELNET_EV_DO:
    case TELNET_EV_DONT: {
      static constexpr std::uint8_t kVerb[] = {telopt::kWill, telopt::kWont, telopt::kDo,
                                               telopt::kDont};
      const auto verb = kVerb[ev.type - TELNET_EV_WILL];
      if (auto answer = options_.receive({verb, ev.neg.telopt})) {
        telnet_negotiate(telnet_.get(), answer->verb, answer->option);
      }
      if (options_.theirs_on(telopt::kTtype) && !ttype_asked_) {
        ttype_asked_ = true;
        telnet_ttype_send(telnet_.get());
      }
      break;
    }
    case TELNET_EV_SUBNEGOTIATION:
      if (ev.sub.telopt == telopt::kNaws && ev.sub.size == 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(ev.sub.buffer);
        width_ = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
        height_ = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
        naws_known_ = true;
      }
      break;
    case TELNET_EV_TTYPE:
      if (ev.ttype.cmd == TELNET_TTYPE_IS && ev.ttype.name != nullptr) {
        ttype_ = clean_terminal_type(ev.ttype.name);
        ttype_known_ = true;
      }
      break;
    case TELNET_EV_COMPRESS:
      fail("the client started compression");
      break;
    case TELNET_EV_ERROR:
      fail(ev.error.msg != nullptr ? ev.error.msg : "protocol error");
      break;
    case TELNET_EV_WARNING:
      // After an overlong subnegotiation libtelnet hands its remaining bytes on as data. Its
      // warnings leave errcode unset, so the message is all that tells this one apart.
      if (ev.error.msg != nullptr && std::strstr(ev.error.msg, "buffer size limit") != nullptr) {
        fail("subnegotiation too long");
      }
      break;
    default:  // IAC commands, ZMP, ENVIRON, MSSP: nothing we use
      break;
  }
}

Status Telnet::receive(std::string_view bytes) {
  if (!failure_.ok()) return failure_;
  telnet_recv(telnet_.get(), bytes.data(), bytes.size());
  if (!decoded_.empty()) {
    std::string data;
    data.swap(decoded_);
    // Outside libtelnet's handler, so the callback may queue output freely.
    if (on_data_) on_data_(data);
  }
  return failure_;
}

void Telnet::send(std::string_view text) {
  if (text.empty()) return;
  std::string wire;
  append_crlf(text, &last_out_cr_, &wire);
  telnet_send(telnet_.get(), wire.data(), wire.size());
}

bool Telnet::settled(TimePoint now) const {
  if (now >= deadline_) return true;
  const bool ttype = ttype_known_ || options_.theirs_refused(telopt::kTtype);
  const bool naws = naws_known_ || options_.theirs_refused(telopt::kNaws);
  return ttype && naws;
}


}  // namespace qorzl::server
