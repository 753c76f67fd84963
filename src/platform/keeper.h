// The large blocks of the program's allocator (memory_posix.cpp): mapped from the system, and
// kept when freed for a later request of about their size.
//
// Rule after rule, an evaluation makes and drops tables of the same few sizes (an atom's
// selection, the join's probe table and result); handed back to the system each time, every
// page of them is faulted in and cleared again, which took three quarters of a run of 200
// joins at a million rows. So a freed block is kept when its size recurs: when it was asked for
// three times or more among the latest requests. A smaller block of any other size (the old
// buffer of a vector that has grown, a stage's one-off table) goes back to the system at once:
// nothing is likely to ask for it again soon, and kept it would only add to the run's memory.
// A block of 16 MiB or more is kept whatever its size, and a request that no kept block fits
// takes the front of the smallest such block that holds it, the rest still kept: the stages of
// a large run drop and ask for tens of megabytes in sizes that do not recur (a join's indexes,
// then the sort's keys), every fresh page is a fault, and where the host of a virtual machine has
// taken the memory back, the host's fault too (filters at ten million rows after a run that took 2
// GB: 151K page faults and 489 ms handed back at once, 110K and 458 ms kept). Kept blocks may take
// the blocks in use and the kept ones together over the most that were ever in use at once by an
// eighth of it at most; they are handed back, the longest kept first, before a new block would pass
// that line.
#pragma once

#include <cstddef>
#include <mutex>

namespace memory {

class keeper {
 public:
  // Maps `length` bytes, or returns nullptr. Hands back pages that map gave: a whole mapping, or
  // a part of one that a request took from a larger kept block.
  using mapper = void* (*)(std::size_t length);
  using unmapper = void (*)(void* base, std::size_t length);

  // At most this many blocks are kept; the one kept longest makes way for the next.
  static constexpr int keepmost = 64;
  // A block at least this long is kept whatever its size.
  static constexpr std::size_t anysize = std::size_t{16} << 20;

  constexpr keeper(mapper mapfn, unmapper unmapfn) : map(mapfn), unmap(unmapfn) {}

  // A block of `length` bytes, a multiple of the page size: a kept one that it leaves at most
  // an eighth of unused, else the front of a larger one kept whatever its size, else a new
  // mapping. Returns the base and writes the block's own
  // length to `got`; nullptr when the system has no more. Thread-safe, like give.
  void* take(std::size_t length, std::size_t& got);

  // Takes back a block that `take` gave, with the length it wrote.
  void give(void* base, std::size_t length);

  // Hands back every kept block and forgets the requests so far, for the end of a stage of the
  // run: the sizes that recurred in it (a load's batches) are not those of the stages after it,
  // and its blocks would sit beside theirs until the line pushed them out.
  void forget();

  std::size_t inuse() const { return used; }
  std::size_t kept() const { return held; }
  std::size_t peak() const { return most; }

 private:
  struct block {
    void* base;
    std::size_t length;
    bool cut;  // kept whatever its size, or the rest of such a block: its front may be taken
  };

  bool recurs(std::size_t length) const;
  bool keeps(std::size_t length) const;
  void makeroom(std::size_t room, std::size_t line);
  block takeout(int i);
  void drop(int i);

  mapper map;
  unmapper unmap;
  std::mutex guard;
  block blocks[keepmost]{};  // the kept ones, in the order they were freed
  int count = 0;
  std::size_t used = 0;           // bytes of the blocks in use
  std::size_t most = 0;           // the most bytes ever in use at once
  std::size_t held = 0;           // bytes of the kept blocks
  std::size_t asked[keepmost]{};  // a ring of the latest requests
  int next = 0;
};

}  // namespace memory
