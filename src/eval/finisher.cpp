#include "eval/finisher.h"

#include "relops/relops.h"
#include "store/parallel.h"
#include "store/store.h"

finisher::finisher(void (*stagefn)(int, int), void (*rowsfn)(std::int64_t))
    : stage(stagefn), figyelo(rowsfn) {
  if (parallel::threads() > 1 && tablcount > 0) worker = std::thread([this] { sortall(); });
}

finisher::~finisher() {
  {
    const std::lock_guard<std::mutex> hold(guard);
    stopping = true;
  }
  if (worker.joinable()) worker.join();
}

void finisher::sortall() {
  try {
    // The ranks of one relation's texts serve the relations after it that hold no others.
    const relops::rankscope ranks;
    for (int k = 0; k < tablcount; ++k) {
      {
        const std::lock_guard<std::mutex> hold(guard);
        if (stopping) break;
      }
      stage(k, tablcount);
      sort_no_duplicate(mytable[k], figyelo);
      const std::lock_guard<std::mutex> hold(guard);
      sorted = k + 1;
      changed.notify_all();
    }
  } catch (...) {
    const std::lock_guard<std::mutex> hold(guard);
    failure = std::current_exception();
  }
  const std::lock_guard<std::mutex> hold(guard);
  ended = true;
  changed.notify_all();
}

void finisher::await(int k) {
  std::unique_lock<std::mutex> hold(guard);
  if (!worker.joinable() && !ended) {
    hold.unlock();
    sortall();
    hold.lock();
  }
  changed.wait(hold, [&] { return sorted > k || ended; });
  if (failure) std::rethrow_exception(failure);
}
