// Reading a file a piece ahead of its reader, for both platforms' readfile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

// What one read of the system gave: bytes, or none at the end, or the system's error code.
struct readresult {
  std::size_t bytes = 0;
  int error = 0;
};

// Hands what `readsome(buffer, capacity)` reads to `take`, in order, in pieces of at most
// `piece` bytes, until a read gives no bytes or an error. For a regular file of `size` bytes
// (else -1) of at least `aheadfrom` pieces, a thread of its own reads the next piece while
// `take` works on one: the reads of a large file were otherwise a stretch of every load in which
// the threads that cut and look up its texts waited (44 ms of 10^7 rows). A smaller file gains
// nothing measurable, and the second piece would only add to its peak. The thread starts only
// after a whole first piece, and where no thread can be had the pieces are read here. Only for
// reads that end soon, as of a regular file: an exception from `take` waits for the read under
// way. Returns the error code of the failed read, or 0; `take` has then seen every byte before
// the failure.
inline constexpr std::int64_t aheadfrom = 32;
int readahead(const std::function<readresult(char* buffer, std::size_t capacity)>& readsome,
              const std::function<void(std::string_view)>& take, std::size_t piece,
              std::int64_t size);
