// The program's operator new and delete. Linked into the program only: the tests and the
// sanitizer builds keep the library's own allocator.
//
// Blocks of 64 KiB or more are mapped from the system, and kept when freed if their size recurs
// (keeper.h); smaller ones are the heap's business, which reuses them well, where a mapping would
// round each up to whole pages. Mapping all the larger ones keeps the heap, which the keeper
// does not see, growing by small steps only.
//
// Blocks of 2 MiB or more ask for transparent huge pages, for the huge pages that lie wholly
// inside them. The big tables of a run (the grids, the text pool, the sort's keys, the join's
// probe table) are read in random order and written once through; with 4 KiB pages a run at ten
// million rows spent a sixth of its time taking page faults, each of which costs microseconds
// in a virtual machine, and more on missed address translations. A block's last huge page may
// be only partly used: at most 2 MiB a block, on blocks of 2 MiB and more.
#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/keeper.h"
#include "platform/platform.h"

namespace {

// Every block starts with a header that says how it was made: 0 for the heap, else the length
// of its mapping. The header keeps the caller's part 16-byte aligned.
constexpr std::size_t header = 16;
constexpr std::size_t page = 4096;
constexpr std::uintptr_t hugepage = std::uintptr_t{2} << 20;
constexpr std::size_t mapfrom = std::size_t{64} << 10;
constexpr std::size_t hugefrom = std::size_t{2} << 20;

void* mapblock(std::size_t length) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (length >= hugefrom) {
    // Only the huge pages that lie wholly inside the block: the advice must not reach memory
    // that belongs to someone else.
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (at + hugepage - 1) & ~(hugepage - 1);
    const std::uintptr_t last = (at + length) & ~(hugepage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  return p;
}

void unmapblock(void* base, std::size_t length) { munmap(base, length); }

// Constant-initialised and trivially destructible in effect, so that it is there before the
// first static object is made and after the last one is gone, whose destructors may still free
// blocks.
constinit memory::keeper large(mapblock, unmapblock);

#ifdef M_ARENA_MAX
// One heap for every thread. The C library gives each new thread a heap of its own, and reserves
// 64 MiB of address space for it; under a limit on address space (ulimit -v) that reservation
// alone could make a run fail for want of memory it never used, or not, as the reservation
// happened to fall. Only small blocks come from the heap, and the workers take few of them.
[[maybe_unused]] const bool oneheap = mallopt(M_ARENA_MAX, 1) == 1;
#endif

void* made(void* base, std::size_t how) {
  if (base == nullptr) return nullptr;
  *static_cast<std::size_t*>(base) = how;
  return static_cast<char*>(base) + header;
}

void* allocate(std::size_t bytes) {
  while (true) {
    void* p = nullptr;
    if (bytes < mapfrom) {
      p = made(std::malloc(bytes + header), 0);
    } else if (bytes <= SIZE_MAX - header - page) {
      std::size_t got = 0;
      void* base = large.take((bytes + header + page - 1) & ~(page - 1), got);
      p = made(base, got);
    }
    if (p != nullptr) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void release(void* p) {
  if (p == nullptr) return;
  void* base = static_cast<char*>(p) - header;
  const std::size_t how = *static_cast<std::size_t*>(base);
  if (how == 0) {
    std::free(base);
  } else {
    large.give(base, how);
  }
}

}  // namespace

void memory_settle() { large.forget(); }

// The standard forms that take no alignment: the library's own versions of the others call
// these, and the aligned forms keep to the C library's aligned_alloc and free, apart.
void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
