// Large allocations ask the kernel for transparent huge pages. The big tables of a run (the
// grids, the text pool, its lookup table, the sort's keys, the join's probe table) are read in
// random order; with 4 KiB pages a run at ten million rows spends a sixth of its time taking
// page faults and more on missed address translations. Linked into the program only: the
// tests and the sanitizer builds keep the library's own allocator.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::uintptr_t hugepage = std::uintptr_t{2} << 20;
// Below this the rounding to whole huge pages would cost more memory than the faults save.
constexpr std::size_t large = std::size_t{16} << 20;

void* allocate(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  while (true) {
    if (void* p = std::malloc(bytes)) {
      if (bytes >= large) {
        // Only the huge pages that lie wholly inside the block: the advice must not reach
        // memory that belongs to someone else.
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t first = (at + hugepage - 1) & ~(hugepage - 1);
        const std::uintptr_t last = (at + bytes) & ~(hugepage - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
      }
      return p;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate(bytes); }
