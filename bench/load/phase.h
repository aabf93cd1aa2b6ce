// One measured run of N sessions: client threads, each waiting on its sessions' sockets with
// epoll, type each session's next line as soon as its answer is in (or after a think time)
// and time every round trip from the line's send to the marker of the next prompt.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "bench/load/script.h"
#include "bench/load/sessions.h"

namespace qorzl::load {

// A session's script: repetition r of session i.
using ScriptFn = std::function<std::vector<Step>(int session, long repetition)>;

struct Session {
  Conn* conn = nullptr;
  int index = 0;
  long repetition = 0;  // where the session is in its script; the next phase goes on from there
  std::size_t step = 0;
};

struct PhaseOptions {
  std::chrono::milliseconds warmup{1000};   // answers not counted
  std::chrono::milliseconds measure{3000};  // answers counted: sent and answered inside
  std::chrono::milliseconds think{0};       // between an answer and the next line
  std::chrono::seconds answer_timeout{60};  // a session waiting longer fails the phase
  std::vector<int> cores;                   // client thread k runs on cores[k % size]
  int threads = 1;
  // Called on the calling thread as the measured window opens and as it closes.
  std::function<void()> at_open, at_close;
};

struct PhaseResult {
  std::vector<float> ms;       // every counted round trip
  std::vector<float> menu_ms;  // those of menu commands
  std::vector<double> bytes;   // mean answer size at each place of a repetition
  double seconds = 0;          // the measured window
  long rescued = 0;            // answers libssh had taken off the socket unseen by epoll
  std::string error;           // empty when every session kept its script
};

// Runs sessions with script; the sessions (and their conns) must outlive the call.
PhaseResult run_phase(std::vector<Session>& sessions, const ScriptFn& script,
                      const PhaseOptions& options);


}  // namespace qorzl::load
