// The load's client threads (see phase.h).
#include "bench/load/phase.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "tests/net/harness.h"

namespace qorzl::load {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends are fixed before any worker exists, and each worker holds its own copy, so all threads
// judge their samples against the same two instants.
struct Window {
  Clock::time_point open, close;
};

// The steps are the script for the session's current repetition, and s->step indexes them.
// next_send matters only with a think time.
struct Live {
  Session* s = nullptr;
  std::vector<Step> steps;
  Clock::time_point sent{}, next_send{};
  bool waiting = false;
};

// One client thread's share of the sessions. No session belongs to two workers, so nothing here is
// locked; the results are read only after the thread is joined. The script function and options
// are held by reference and must outlive the worker, and the script is called from several threads
// at once.
class Worker {
 public:
  Worker(std::vector<Session*> sessions, const ScriptFn& script, const PhaseOptions& o,
         Window w)
      : script_(script), o_(o), w_(w) {
    for (Session* s : sessions) live_.push_back({s, script(s->index, s->repetition)});
  }

  void run(int core);
  PhaseResult& result() { return r_; }
  std::vector<long>& byte_counts() { return byte_n_; }

 private:
  void send(Live& l, Clock::time_point now);
  bool answered(Live& l);  // true when the answer was in and the next line went out
  void fail(const Live& l, const std::string& why);

  const ScriptFn& script_;
  const PhaseOptions& o_;
  Window w_;
  std::vector<Live> live_;
  PhaseResult r_;
  std::vector<long> byte_n_;
};

// Only the first failure is kept. It ends this worker's loop, while the other workers play on to
// the close.
void Worker::fail(const Live& l, const std::string& why) {
  if (!r_.error.empty()) return;
  const std::string& t = l.s->conn->text();
  r_.error = "session " + std::to_string(l.s->index) + " at \"" + l.steps[l.s->step].line +
             "\": " + why + "; got: \"" + t.substr(t.size() > 300 ? t.size() - 300 : 0) + "\"";
}

void Worker::send(Live& l, Clock::time_point now) {
  l.s->conn->send_line(l.steps[l.s->step].line);
  l.sent = now;
  l.waiting = true;
  if (l.s->conn->buffers_reads()) l.s->conn->poll();
}

// Callers repeat this until it returns false, because the line it sends may already have its
// answer in the buffer.
bool Worker::answered(Live& l) {
  if (!l.waiting) return false;
  Conn& c = *l.s->conn;
  const Step& step = l.steps[l.s->step];
  if (c.text().find(nettest::msg(step.prompt)) == std::string::npos) {
    if (c.closed()) fail(l, "the connection closed");
    return false;
  }
  const auto now = Clock::now();
  // A sample counts only if both its ends lie in the window: with a warmup of 1 s, a line sent at
  // 0.999 s and answered at 1.002 s is left out.
  if (l.sent >= w_.open && now <= w_.close) {
    const float ms = std::chrono::duration<float, std::milli>(now - l.sent).count();
    r_.ms.push_back(ms);
    if (step.kind == Kind::menu) r_.menu_ms.push_back(ms);
  }
  // Sizes are summed for every answer, warmup included, and run_phase turns the sums into means.
  if (r_.bytes.size() < l.steps.size()) {
    r_.bytes.resize(l.steps.size());
    byte_n_.resize(l.steps.size());
  }
  r_.bytes[l.s->step] += static_cast<double>(c.text().size());
  ++byte_n_[l.s->step];
  c.clear_text();
  l.waiting = false;
  // The position moves on before the close is checked, so the session is left at the next unsent
  // line and a later phase can resume there.
  if (++l.s->step == l.steps.size()) {
    l.s->step = 0;
    l.steps = script_(l.s->index, ++l.s->repetition);
  }
  // Nothing is sent after the close, which lets the waiting answers drain and run() end.
  if (now >= w_.close) return false;
  if (o_.think.count() > 0) {
    l.next_send = now + o_.think;
    return false;
  }
  send(l, now);
  return true;
}

void Worker::run(int core) {
  if (core >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < live_.size(); ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    // The event carries an index into live_, which must not be reordered or resized from here on.
    e.data.u64 = i;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, live_[i].s->conn->fd(), &e) != 0) {
      fail(live_[i], std::string("epoll_ctl: ") + std::strerror(errno));
    }
  }
  for (Live& l : live_) {
    send(l, Clock::now());
    while (answered(l)) {
    }
  }
  std::vector<epoll_event> events(512);
  auto last_check = Clock::now(), last_sweep = last_check;
  while (r_.error.empty()) {
    const auto now = Clock::now();
    const bool any_waiting =
        std::any_of(live_.begin(), live_.end(), [](const Live& l) { return l.waiting; });
    // Past the close the loop still waits for outstanding answers, so that none is left to be
    // taken for the answer to a later phase's first line.
    if (now >= w_.close && !any_waiting) break;
    // In milliseconds: it bounds how long an idle thread can oversleep a due think time or a
    // sweep.
    int timeout = 5;
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      Live& l = live_[events[i].data.u64];
      l.s->conn->poll();
      while (answered(l)) {
      }
    }
    // libssh may hold a whole answer it read while sending: sweep the waiting ssh sessions
    // when nothing else came, and every 10 ms regardless.
    const auto swept = Clock::now();
    if (n == 0 || swept - last_sweep >= std::chrono::milliseconds(10)) {
      last_sweep = swept;
      for (Live& l : live_) {
        if (!l.waiting || !l.s->conn->buffers_reads()) continue;
        l.s->conn->poll();
        // Counted before answered() runs, since that clears the text.
        if (l.s->conn->text().find(nettest::msg(l.steps[l.s->step].prompt)) != std::string::npos) {
          ++r_.rescued;
        }
        while (answered(l)) {
        }
      }
    }
    const auto after = Clock::now();
    if (o_.think.count() > 0 && after < w_.close) {
      for (Live& l : live_) {
        if (l.waiting || after < l.next_send) continue;
        send(l, after);
        while (answered(l)) {
        }
      }
    }
    if (after - last_check >= std::chrono::seconds(1)) {
      last_check = after;
      for (const Live& l : live_) {
        if (l.waiting && after - l.sent > o_.answer_timeout) fail(l, "no answer in time");
      }
    }
  }
  close(ep);
}

}  // namespace

PhaseResult run_phase(std::vector<Session>& sessions, const ScriptFn& script,
                      const PhaseOptions& o) {
  // No more threads than sessions, but at least one.
  const int threads = std::max(1, std::min<int>(o.threads, static_cast<int>(sessions.size())));
  Window w;
  w.open = Clock::now() + o.warmup;
  w.close = w.open + o.measure;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    std::vector<Session*> mine;
    // Sessions are dealt round: with 3 threads and 10 sessions, the first thread gets 0, 3, 6 and
    // 9.
    for (std::size_t i = t; i < sessions.size(); i += threads) mine.push_back(&sessions[i]);
    workers.push_back(std::make_unique<Worker>(std::move(mine), script, o, w));
  }
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    const int core = o.cores.empty() ? -1 : o.cores[t % o.cores.size()];
    running.emplace_back([&workers, t, core] { workers[t]->run(core); });
  }
  // The calling thread plays no session; it only wakes at the window's two edges to run the
  // callbacks while the workers are busy.
  std::this_thread::sleep_until(w.open);
  if (o.at_open) o.at_open();
  std::this_thread::sleep_until(w.close);
  if (o.at_close) o.at_close();
  for (std::thread& t : running) t.join();

  PhaseResult all;
  all.seconds = std::chrono::duration<double>(o.measure).count();
  std::vector<long> byte_n;
  for (auto& w : workers) {
    PhaseResult& r = w->result();
    all.ms.insert(all.ms.end(), r.ms.begin(), r.ms.end());
    all.menu_ms.insert(all.menu_ms.end(), r.menu_ms.begin(), r.menu_ms.end());
    all.rescued += r.rescued;
    if (all.error.empty()) all.error = r.error;
    if (all.bytes.size() < r.bytes.size()) {
      all.bytes.resize(r.bytes.size());
      byte_n.resize(r.bytes.size());
    }
    for (std::size_t i = 0; i < r.bytes.size(); ++i) {
      all.bytes[i] += r.bytes[i];
      byte_n[i] += w->byte_counts()[i];
    }
  }
  // The mean is weighted by answers: sums of 3000 bytes over 2 answers and 600 over 1 give 3600 /
  // 3 = 1200. A step never answered stays 0.
  for (std::size_t i = 0; i < all.bytes.size(); ++i) {
    if (byte_n[i] > 0) all.bytes[i] /= static_cast<double>(byte_n[i]);
  }
  return all;
}

}  // namespace qorzl::load
