#include "store/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/builtins.h"
#include "platform/signals.h"
#include "platform/wakeword.h"

namespace parallel {

namespace {

int fromenvironment() {
  if (const char* set = std::getenv("DDB_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(set, &end, 10);
    // A count past any machine's cores would only cost threads; 256 is far past this one's.
    if (end != set && *end == '\0' && n > 0) return static_cast<int>(std::min(n, 256L));
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int chosen = 0;

// Calls body(p), keeping the first exception that a part throws in `failed`.
void guarded(const std::function<void(int)>& body, int p, std::exception_ptr& failed,
             std::mutex& guard) {
  try {
    body(p);
  } catch (...) {
    const std::lock_guard<std::mutex> hold(guard);
    if (!failed) failed = std::current_exception();
  }
}

// Threads kept waiting from run to run. Starting a thread costs tens of microseconds, and a
// run at ten million rows calls `run` about a thousand times. Helper i takes part i + 1 of
// every run that has one; the caller takes part 0.
//
// A run is handed over through atomics, not a mutex and a condition variable: woken by one
// notify_all, 14 helpers took the mutex one after another, and a run of 15 parts that did
// nothing took 180 us. A helper spins a little on the ticket before it sleeps, as the next run
// mostly follows within microseconds (the passes of one batch of the load), and the caller
// spins likewise on the parts still going.
class crew {
 public:
  crew() = default;
  crew(const crew&) = delete;
  crew& operator=(const crew&) = delete;

  ~crew() {
    stopping.store(true, std::memory_order_relaxed);
    ticket.fetch_add(std::uint32_t{1} << partbits, std::memory_order_release);
    wakeword::wakeall(ticket);
    for (std::thread& h : helpers)
      h.join();
  }

  // Runs body(p) for p in 0 .. parts-1 and returns when every part has ended, the first
  // exception a part threw in `caught`. Returns false, having run nothing, while it serves
  // another call: a part that itself calls `run` gets threads of its own.
  bool serve(int parts, const std::function<void(int)>& body, std::exception_ptr& caught) {
    if (busy.exchange(true, std::memory_order_acquire)) return false;
    const std::uint32_t now = ticket.load(std::memory_order_relaxed);
    const int wanted = std::min(parts - 1, mosthelpers);
    try {
      const workersignals quiet;
      while (static_cast<int>(helpers.size()) < wanted) {
        const int index = static_cast<int>(helpers.size());
        helpers.emplace_back([this, index, now] { help(index, now); });
      }
    } catch (...) {
      // No more threads to be had: the parts that no helper takes run here.
    }
    const int served = std::min(wanted, static_cast<int>(helpers.size()));
    job = &body;
    failed = nullptr;
    left.store(static_cast<std::uint32_t>(served), std::memory_order_relaxed);
    // The ticket names the run and its parts at once, so that a helper that takes no part of
    // one run cannot read the parts of the next one as its own.
    const std::uint32_t round = (now >> partbits) + 1;
    ticket.store(round << partbits | static_cast<std::uint32_t>(served + 1),
                 std::memory_order_release);
    wakeword::wakeall(ticket);
    guarded(body, 0, failed, guard);
    for (int p = served + 1; p < parts; ++p)
      guarded(body, p, failed, guard);
    for (int spin = 0;; ++spin) {
      const std::uint32_t going = left.load(std::memory_order_acquire);
      if (going == 0) break;
      if (spin < spins) {
        builtin::spinpause();
      } else {
        wakeword::wait(left, going);
      }
    }
    caught = std::exchange(failed, nullptr);
    job = nullptr;
    busy.store(false, std::memory_order_release);
    return true;
  }

 private:
  // A run's parts that helpers take fit in the ticket's low bits; the caller runs any beyond.
  static constexpr int partbits = 9;
  static constexpr int mosthelpers = (1 << partbits) - 2;
  // 103 microseconds of pauses on the EPYC this was measured on; a pause's length differs
  // from one processor to another.
  static constexpr int spins = 1 << 12;

  void help(int index, std::uint32_t seen) {
    while (true) {
      std::uint32_t now = 0;
      for (int spin = 0; (now = ticket.load(std::memory_order_acquire)) == seen; ++spin) {
        if (spin < spins) {
          builtin::spinpause();
        } else {
          wakeword::wait(ticket, seen);
        }
      }
      seen = now;
      if (stopping.load(std::memory_order_relaxed)) return;
      const auto parts = static_cast<int>(now & ((std::uint32_t{1} << partbits) - 1));
      if (index + 1 >= parts) continue;
      // The run cannot end before this part does, so `job` is still its body.
      guarded(*job, index + 1, failed, guard);
      if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) wakeword::wakeone(left);
    }
  }

  std::mutex guard;                  // over `failed` while parts run
  std::vector<std::thread> helpers;  // only the serving call grows it
  const std::function<void(int)>* job = nullptr;
  std::exception_ptr failed;
  std::atomic<std::uint32_t> ticket{0};  // the run's number above partbits, its parts below
  std::atomic<std::uint32_t> left{0};    // helpers' parts of the current run still going
  std::atomic<bool> busy{false}, stopping{false};
};

// The same on threads started for this call alone.
void fresh(int parts, const std::function<void(int)>& body, std::exception_ptr& failed) {
  std::mutex guard;
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<std::size_t>(parts - 1));
  try {
    const workersignals quiet;
    for (int p = 1; p < parts; ++p)
      helpers.emplace_back([&, p] { guarded(body, p, failed, guard); });
  } catch (...) {
    // No thread to be had: the parts that did not start run here, one after another.
    for (int p = static_cast<int>(helpers.size()) + 1; p < parts; ++p)
      guarded(body, p, failed, guard);
  }
  guarded(body, 0, failed, guard);
  for (std::thread& h : helpers)
    h.join();
}

}  // namespace

std::int64_t grain = 1 << 16;

int threads() {
  if (chosen == 0) chosen = fromenvironment();
  return chosen;
}

void setthreads(int n) { chosen = n > 0 ? n : fromenvironment(); }

int partsfor(std::int64_t n) {
  const std::int64_t most = n / std::max<std::int64_t>(grain, 1);
  return static_cast<int>(std::clamp<std::int64_t>(most, 1, threads()));
}

void run(int parts, const std::function<void(int part)>& body) {
  if (parts <= 1) {
    body(0);
    return;
  }
  // Two callers at once, the sorting of the last relations and the writing of the first ones,
  // keep a crew each: on threads started for each call, every round of the writing of a large
  // table would start its threads anew.
  static crew helpers[2];
  std::exception_ptr failed;
  if (!helpers[0].serve(parts, body, failed) && !helpers[1].serve(parts, body, failed)) {
    fresh(parts, body, failed);
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace parallel
