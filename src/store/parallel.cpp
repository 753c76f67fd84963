#include "store/parallel.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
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
  std::exception_ptr failed;
  std::mutex guard;
  const auto part = [&](int p) {
    try {
      body(p);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(guard);
      if (!failed) failed = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<std::size_t>(parts - 1));
  try {
    for (int p = 1; p < parts; ++p)
      helpers.emplace_back(part, p);
  } catch (...) {
    // No thread to be had: the parts that did not start run here, one after another.
    for (int p = static_cast<int>(helpers.size()) + 1; p < parts; ++p)
      part(p);
  }
  part(0);
  for (std::thread& h : helpers)
    h.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace parallel
