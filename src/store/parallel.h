// Work split over the machine's cores. Every user cuts its work into parts whose results do not
// depend on how many parts there are, so the output is the same for any number of threads.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

namespace parallel {

// How many threads a stage may use: DDB_THREADS when it holds a positive number, else the
// machine's cores. Read from the environment on first use.
int threads();

// Sets the count for the rest of the run; 0 goes back to the environment's. For tests, which
// compare the results of several counts in one process.
void setthreads(int n);

// Below this many items a range is not split: handing a part to another thread and waiting for
// it costs microseconds, and small runs stay on one thread. Tests lower it to send small tables
// down the split paths.
extern std::int64_t grain;

// Calls body(part) for every part in 0 .. parts-1, each on a thread of its own; the caller's
// thread takes part 0. The threads wait from call to call, started on first need; two threads
// may call run at once, each served by threads of its own, and a part that calls run itself,
// or a third caller, gets threads started for that call. Returns when every part has ended; the
// first exception a part threw is thrown again here, after the rest have ended.
void run(int parts, const std::function<void(int part)>& body);

// How many parts a range of n items is cut into: one per thread, but none smaller than grain.
int partsfor(std::int64_t n);

// Cuts [0, n) into partsfor(n) consecutive ranges of nearly equal size and calls
// body(begin, end, part) for each, in parallel.
template <class Body>
void forrange(std::int64_t n, Body body) {
  const int parts = partsfor(n);
  if (parts <= 1) {
    if (n > 0) body(std::int64_t{0}, n, 0);
    return;
  }
  run(parts, [&](int part) {
    const std::int64_t begin = n * part / parts;
    const std::int64_t end = n * (part + 1) / parts;
    body(begin, end, part);
  });
}

}  // namespace parallel
