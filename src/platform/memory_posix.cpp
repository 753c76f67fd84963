// The program's operator new and delete. Linked into the program only: the tests and the
// sanitizer builds keep the library's own allocator.
//
// Blocks of 64 KiB or more are mapped from the system, and kept when freed if their size recurs
// (keeper.h); smaller ones are the heap's business, which reuses them well, where a mapping would
// round each up to whole pages. Mapping all the larger ones keeps the heap, which the keeper
// does not see, growing by small steps only.
//
// Blocks keep the system's normal pages: they do not ask for transparent huge pages. On a
// virtual machine whose host takes back the memory its guests free, the first fault of a huge
// page clears 2 MiB on one thread while the host faults in each 4 KiB of it: memory that a run
// touched for the first time came in at 0.5 GB/s on one thread (4.6 GB/s on 15) against
// 2.7 GB/s (23 GB/s) with normal pages. With the advice, runs at ten million rows that started
// after a pause of a few seconds took 8-34 % longer (selection 0.80 s against 0.60 s, union 1.20
// against 0.97); on memory the host still held they ran as fast either way.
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
constexpr std::size_t mapfrom = std::size_t{64} << 10;

void* mapblock(std::size_t length) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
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

void memory_trim() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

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
