/*
 * Takes the page count and page size from sysconf, and gives the whole pages of a caller's buffer
 * back through madvise.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

std::uint64_t physicalmemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

void memory_discard(void* p, std::size_t bytes) {
  const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  // Start rounds up and end rounds down, sparing neighbours' bytes: with 4096-byte pages, 10000
  // bytes at 5000 give 8192 to 12288.
  const std::uintptr_t first = (at + size - 1) / size * size;
  const std::uintptr_t last = (at + bytes) / size * size;
  // Only advice: where it fails, the pages stay until the buffer is freed.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}
