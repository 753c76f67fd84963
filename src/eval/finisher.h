// The last stage before the writing: every relation sorted and rid of its repeated rows, in
// table order. With threads to spare it runs on a thread of its own, so that the writer can
// write each relation as soon as it is final while the ones after it are still being sorted:
// at ten million rows the writing is bound by one thread, the system's write, and the sorting
// leaves cores idle between its passes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

class finisher {
 public:
  // `stage(k, n)` is called before relation k of n is sorted and `figyelo` as the sort calls
  // it, both on the sorting thread. Requires: the evaluation is over, and nothing but the
  // writer reads the stores until the finisher is gone.
  finisher(void (*stage)(int relation, int relations), void (*figyelo)(std::int64_t rows));
  // Lets the relation in hand be finished and sorts no more.
  ~finisher();
  finisher(const finisher&) = delete;
  finisher& operator=(const finisher&) = delete;

  // Returns once relations 0 .. k are final. Throws what their sorting threw (out of memory),
  // on every call from then on. On one thread the first call sorts them all, on the caller's
  // thread, before any is written.
  void await(int k);

 private:
  void sortall();

  void (*const stage)(int, int);
  void (*const figyelo)(std::int64_t);
  std::mutex guard;
  std::condition_variable changed;
  int sorted = 0;         // relations final, under guard
  bool stopping = false;  // under guard
  bool ended = false;     // the sorting has ended, all sorted or failed; under guard
  std::exception_ptr failure;
  std::thread worker;
};
