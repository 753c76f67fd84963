// The last stage before the writing: every relation sorted and rid of its repeated rows, in
// table order. With threads to spare it runs on a thread of its own, so that the writer can
// write each relation as soon as it is final while the ones after it are still being sorted:
// at ten million rows the writing is bound by one thread, the system's write, and the sorting
// leaves cores idle between its passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

class finisher {
 public:
  // `stage(k, n)` is called before relation k of n is sorted, `figyelo` as the sort calls it,
  // and `done` once every relation is sorted, all on the sorting thread. Requires: the
  // evaluation is over, and nothing but the writer reads the stores until the finisher is gone.
  finisher(void (*stage)(int relation, int relations), void (*figyelo)(std::int64_t rows),
           void (*done)());
  // Lets the relation in hand be finished and sorts no more.
  ~finisher();
  finisher(const finisher&) = delete;
  finisher& operator=(const finisher&) = delete;

  // Returns once relations 0 .. k are final; with a `bucket`, once relations 0 .. k-1 are and,
  // of relation k, kept as text, its buckets 0 .. bucket (relops::sortplain), where the rest of
  // it may still be sorted. Throws what the sorting threw (out of memory), on every call from
  // then on. On one thread the first call sorts them all, on the caller's thread, before any is
  // written.
  void await(int k, std::ptrdiff_t bucket = -1);

  // When the last relation was sorted: after await(last) has returned, as the writer may have
  // been at the last relation's first buckets long before.
  std::chrono::steady_clock::time_point endtime();

 private:
  void sortall();

  void (*const stage)(int, int);
  void (*const figyelo)(std::int64_t);
  void (*const done)();
  std::chrono::steady_clock::time_point endedat = std::chrono::steady_clock::now();  // under guard
  std::mutex guard;
  std::condition_variable changed;
  int sorted = 0;  // relations final, under guard
  // Of relation `sorted`, the one in hand: how many of its buckets are final. Under guard.
  std::size_t buckets = 0;
  bool stopping = false;  // under guard
  bool ended = false;     // the sorting has ended, all sorted or failed; under guard
  std::exception_ptr failure;
  std::thread worker;
};
