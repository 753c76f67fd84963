#include "platform/readahead.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/signals.h"

namespace {

using reader = std::function<readresult(char*, std::size_t)>;

// Two buffers that a reading thread and the taker hand each other, the reader filling the one
// that the taker is not reading. Piece k goes into buffer k % 2.
class handoff {
 public:
  handoff(const reader& from, std::size_t piece, std::unique_ptr<char[]> head, readresult got)
      : readsome(from), size(piece), ready(got), full(true) {
    buffers[0] = std::move(head);
    buffers[1] = std::make_unique_for_overwrite<char[]>(piece);
  }
  handoff(const handoff&) = delete;
  handoff& operator=(const handoff&) = delete;

  ~handoff() {
    {
      const std::lock_guard<std::mutex> hold(guard);
      stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }

  // False when no thread could be had.
  bool start() {
    try {
      const workersignals quiet;
      thread = std::thread([this] { fill(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // The next piece, once it is read; its buffer is the taker's until the next call.
  readresult next(char*& buffer) {
    std::unique_lock<std::mutex> hold(guard);
    changed.wait(hold, [this] { return full; });
    full = false;
    buffer = buffers[asked % 2].get();
    ++asked;
    const readresult got = ready;
    hold.unlock();
    changed.notify_all();
    return got;
  }

 private:
  void fill() {
    for (std::size_t k = 1;; ++k) {
      {
        // Piece k's buffer is free once the taker has asked for piece k - 1.
        std::unique_lock<std::mutex> hold(guard);
        changed.wait(hold, [&] { return stopping || asked >= k; });
        if (stopping) return;
      }
      const readresult got = readsome(buffers[k % 2].get(), size);
      {
        const std::lock_guard<std::mutex> hold(guard);
        ready = got;
        full = true;
      }
      changed.notify_all();
      if (got.bytes == 0 || got.error != 0) return;
    }
  }

  const reader& readsome;
  const std::size_t size;
  std::unique_ptr<char[]> buffers[2];
  std::mutex guard;
  std::condition_variable changed;
  readresult ready;
  bool full;              // `ready` holds a piece that the taker has not asked for
  bool stopping = false;  // the taker is gone
  std::size_t asked = 0;  // pieces the taker has asked for
  std::thread thread;
};

}  // namespace

int readahead(const reader& readsome, const std::function<void(std::string_view)>& take,
              std::size_t piece, std::int64_t size) {
  piece = std::max<std::size_t>(piece, 1);
  const bool ahead = size >= 0 && static_cast<std::uint64_t>(size) / piece >= aheadfrom;
  // Takes the piece in `at` and reads the rest of the file into the same buffer.
  const auto rest = [&](char* at, readresult got) {
    while (got.error == 0 && got.bytes > 0) {
      take(std::string_view(at, got.bytes));
      got = readsome(at, piece);
    }
    return got.error;
  };
  auto buffer = std::make_unique_for_overwrite<char[]>(piece);
  const readresult first = readsome(buffer.get(), piece);
  if (!ahead || first.error != 0 || first.bytes < piece) return rest(buffer.get(), first);
  handoff pieces(readsome, piece, std::move(buffer), first);
  char* at = nullptr;
  if (!pieces.start()) {
    const readresult got = pieces.next(at);  // the first piece, already there
    return rest(at, got);
  }
  while (true) {
    const readresult got = pieces.next(at);
    if (got.error != 0 || got.bytes == 0) return got.error;
    take(std::string_view(at, got.bytes));
  }
}
