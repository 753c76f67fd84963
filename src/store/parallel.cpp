#include "store/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
// run at ten million rows calls `run` about a thousand times; a waiting thread is woken in a
// few. Helper i takes part i + 1 of every run that has one; the caller takes part 0.
class crew {
 public:
  crew() = default;
  crew(const crew&) = delete;
  crew& operator=(const crew&) = delete;

  ~crew() {
    {
      const std::lock_guard<std::mutex> hold(guard);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& h : helpers)
      h.join();
  }

  // Runs body(p) for p in 0 .. parts-1 and returns when every part has ended, the first
  // exception a part threw in `caught`. Returns false, having run nothing, while it serves
  // another call: a part that itself calls `run` gets threads of its own.
  bool serve(int parts, const std::function<void(int)>& body, std::exception_ptr& caught) {
    {
      const std::lock_guard<std::mutex> hold(guard);
      if (busy) return false;
      busy = true;
    }
    try {
      while (static_cast<int>(helpers.size()) < parts - 1) {
        const int index = static_cast<int>(helpers.size());
        helpers.emplace_back([this, index] { help(index); });
      }
    } catch (...) {
      // No more threads to be had: the parts that no helper takes run here.
    }
    const int served = std::min(parts - 1, static_cast<int>(helpers.size()));
    {
      const std::lock_guard<std::mutex> hold(guard);
      job = &body;
      jobparts = served + 1;
      left = served;
      failed = nullptr;
      ++round;
    }
    wake.notify_all();
    guarded(body, 0, failed, guard);
    for (int p = served + 1; p < parts; ++p)
      guarded(body, p, failed, guard);
    std::unique_lock<std::mutex> hold(guard);
    ended.wait(hold, [this] { return left == 0; });
    caught = std::exchange(failed, nullptr);
    job = nullptr;
    busy = false;
    return true;
  }

 private:
  void help(int index) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(guard);
    while (true) {
      wake.wait(hold, [&] { return stopping || round != seen; });
      if (stopping) return;
      seen = round;
      if (index + 1 >= jobparts) continue;
      const std::function<void(int)>& body = *job;
      hold.unlock();
      guarded(body, index + 1, failed, guard);
      hold.lock();
      if (--left == 0) ended.notify_one();
    }
  }

  std::mutex guard;  // over everything below but `helpers`, which only the serving call grows
  std::condition_variable wake, ended;
  std::vector<std::thread> helpers;
  const std::function<void(int)>* job = nullptr;
  int jobparts = 0;         // the parts of the current run that the crew takes, 0 among them
  int left = 0;             // helpers' parts of the current run still going
  std::uint64_t round = 0;  // counts runs, so that a helper takes each run's part once
  std::exception_ptr failed;
  bool busy = false, stopping = false;
};

// The same on threads started for this call alone.
void fresh(int parts, const std::function<void(int)>& body, std::exception_ptr& failed) {
  std::mutex guard;
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<std::size_t>(parts - 1));
  try {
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
  static crew helpers;
  std::exception_ptr failed;
  if (!helpers.serve(parts, body, failed)) fresh(parts, body, failed);
  if (failed) std::rethrow_exception(failed);
}

}  // namespace parallel
