// The telnet protocol of one connection over libtelnet: decoded data bytes to a callback,
// encoded bytes queued for sending, our option table, NAWS, the terminal type.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "server/loop/clock.h"
#include "server/loop/outbuf.h"
#include "server/telnet/options.h"
#include "server/transport.h"

struct telnet_t;
union telnet_event_t;

namespace qorzl::server {

class Telnet final : public Transport {
 public:
  // How long the first prompt waits for the terminal type and window size.
  static constexpr std::chrono::seconds kSettleTime{1};

  // Queues our offers (WILL ECHO, WILL SGA, DO SGA, WILL BINARY, DO BINARY, DO NAWS, DO TTYPE).
  // Throws std::bad_alloc when libtelnet cannot make its state.
  Telnet(DataHandler on_data, TimePoint connected_at);
  ~Telnet() override;
  Telnet(const Telnet&) = delete;
  Telnet& operator=(const Telnet&) = delete;

  std::string_view name() const override { return "telnet"; }

  // Decodes bytes read from the client; answers go to output(). Returns Invalid, naming the
  // reason, when the connection must be dropped: the client started compression, or libtelnet
  // met an error or an overlong subnegotiation. Data decoded before that point is delivered;
  // after it, every call returns the same status and decodes nothing.
  Status receive(std::string_view bytes) override;

  // Queues text for the client: a LF not preceded by CR gets one, 0xFF is doubled.
  void send(std::string_view text) override;

  // The encoded bytes waiting for the socket; the caller sends and consumes them.
  OutputBuffer& output() override { return out_; }
  const OutputBuffer& output() const override { return out_; }

  // The client said DO ECHO: it will not echo for itself, so the host may.
  bool host_echoes() const override { return options_.ours_on(telopt::kEcho); }
  // Terminal type and window size are known or refused, or the settle time has passed.
  bool settled(TimePoint now) const override;
  TimePoint settle_deadline() const override { return deadline_; }
  // Window size from the latest NAWS report; 0 until one came (or when the client sent 0).
  std::uint16_t width() const override { return width_; }
  std::uint16_t height() const override { return height_; }
  // The cleaned terminal type (see clean_terminal_type); empty until the client sent one.
  const std::string& terminal_type() const override { return ttype_; }

 private:
  struct Free {
    void operator()(telnet_t* t) const;
  };
  static void on_event(telnet_t* t, telnet_event_t* ev, void* self);
  void handle(telnet_event_t& ev);
  void fail(std::string reason);

  DataHandler on_data_;
  TimePoint deadline_;
  TelnetOptions options_;
  OutputBuffer out_;
  std::string decoded_;  // data of the receive() in progress
  Status failure_;
  bool ttype_asked_ = false;
  bool ttype_known_ = false;
  bool naws_known_ = false;
  bool last_out_cr_ = false;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::string ttype_;
  std::unique_ptr<telnet_t, Free> telnet_;  // last: freed first, never from its own handler
};

}  // namespace qorzl::server
