/*
 * Sorts the tables in order and publishes progress under one mutex: sortall raises the counters,
 * and await sleeps until they satisfy its request. With several threads the constructor starts
 * sortall on a worker; otherwise the first await runs it inline. Destruction asks for a stop, then
 * joins.
 */
#include "eval/finisher.h"

#include "platform/signals.h"
#include "relops/relops.h"
#include "store/parallel.h"
#include "store/store.h"

finisher::finisher(void (*stagefn)(int, int), void (*rowsfn)(std::int64_t), void (*donefn)())
    : stage(stagefn), figyelo(rowsfn), done(donefn) {
  if (parallel::threads() > 1 && tablcount > 0) {
    const workersignals quiet;
    worker = std::thread([this] { sortall(); });
  }
}

finisher::~finisher() {
  {
    // The inner scope frees the mutex before the join, since the worker needs it to finish.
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
        buckets = 0;
      }
      stage(k, tablcount);
      sort_no_duplicate(mytable[k], figyelo, [this](std::size_t final) {
        const std::lock_guard<std::mutex> hold(guard);
        buckets = final;
        changed.notify_all();
      });
      const std::lock_guard<std::mutex> hold(guard);
      sorted = k + 1;
      if (sorted == tablcount) endedat = std::chrono::steady_clock::now();
      changed.notify_all();
    }
    // Read without the lock because only this thread writes sorted; an early stop leaves it short
    // and skips done.
    if (sorted == tablcount) done();
  } catch (...) {
    // Stored before ended is set, so a waiter woken by ended finds it.
    const std::lock_guard<std::mutex> hold(guard);
    failure = std::current_exception();
  }
  const std::lock_guard<std::mutex> hold(guard);
  ended = true;
  changed.notify_all();
}

void finisher::await(int k, std::ptrdiff_t bucket) {
  std::unique_lock<std::mutex> hold(guard);
  if (!worker.joinable() && !ended) {
    // sortall locks this same non-recursive mutex.
    hold.unlock();
    sortall();
    hold.lock();
  }
  changed.wait(hold, [&] {
    return sorted > k || ended ||
           (bucket >= 0 && sorted == k && buckets > static_cast<std::size_t>(bucket));
  });
  if (failure) std::rethrow_exception(failure);
}

std::chrono::steady_clock::time_point finisher::endtime() {
  const std::lock_guard<std::mutex> hold(guard);
  return endedat;
}
