#include "store/store.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <unordered_map>
#include <utility>

#include "store/hashing.h"
#include "store/parallel.h"

namespace {

// Piece 0 holds only the empty text, at handle 0, so that a fresh cell reads as empty even
// before the first text is entered; and the slack after it.
constexpr char emptypiece[1 + textslack] = {};

}  // namespace

namespace pool {
std::vector<piece> pieces{{emptypiece, 0}};
}  // namespace pool

namespace {

constexpr std::uint64_t pieceunits = std::uint64_t{1} << pool::piecebits;
constexpr std::uint64_t maxpieces = std::uint64_t{1} << (32 - pool::piecebits);
constexpr std::uint64_t maxblock = 16;          // pieces
constexpr std::uint64_t firstblock = 64 << 10;  // bytes

// The pool is cut into shards by the low bits of a text's hash, each with its own lookup table
// and its own blocks, so that threads entering a batch each take the texts of their shards and
// never meet. A shard's texts get their places in input order, but which pieces its blocks
// take depends on when the other shards open theirs, so with threads the handle values vary
// from run to run; nothing but lookups reads them. The count is fixed, not taken from the
// threads: 8 are enough to keep that many threads busy, and each shard's open block is
// address space held in reserve.
constexpr int shardbits = 3;
constexpr std::size_t shardcount = std::size_t{1} << shardbits;

std::size_t shardof(std::uint32_t h) { return h & (shardcount - 1); }

// Hash bits that neither the shard nor, on tables of fewer than 2^20 buckets, the home bucket
// uses: a text is read only when its tag matches.
std::uint8_t tagof(std::uint32_t h) { return static_cast<std::uint8_t>(h >> shardbits); }

// One cache line of the lookup table: up to 12 handles filled from the front, and a byte of
// each one's hash. A lookup reads one line, and a text only where the tag matches. A handle
// takes 4 bytes instead of the 8 that a slot holding the hash beside it would: the table is
// the largest part of the pool while texts are being entered. The tags are two words, a byte a
// slot, slot 0 the lowest, so that threads entering texts at once read them whole as another
// adds one (textpool::enter); `used` then also holds the bit of the thread adding one.
constexpr std::uint32_t bucketslots = 12;
struct alignas(64) bucket {
  std::uint32_t id[bucketslots];
  std::uint64_t tags;      // of slots 0-7
  std::uint32_t moretags;  // of slots 8-11
  std::uint32_t used;
};
static_assert(sizeof(bucket) == 64);

constexpr std::uint32_t lockbit = std::uint32_t{1} << 31;

// Gives slot `slot`, still without a tag, the tag `tag`.
void settag(std::uint64_t& tags, std::uint32_t& moretags, std::uint32_t slot, std::uint8_t tag) {
  if (slot < 8) {
    tags |= std::uint64_t{tag} << (8 * slot);
  } else {
    moretags |= std::uint32_t{tag} << (8 * (slot - 8));
  }
}

// The slots of the first `used` whose tag is `tag`, a bit each, slot 0 the lowest. The tags are
// compared eight at a time: a loop that stops at the first match mispredicts on nearly every
// lookup, the match being anywhere in the bucket.
std::uint32_t tagged(std::uint64_t tags, std::uint32_t moretags, std::uint32_t used,
                     std::uint8_t tag) {
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  // The high bit of each zero byte of x, and of no other: no carry crosses a byte.
  const auto zerobytes = [](std::uint64_t x) { return ~(((x & low7) + low7) | x | low7); };
  // The high bits of the 8 bytes gathered into the low 8 bits, byte 0 the lowest.
  const auto gather = [](std::uint64_t m) {
    return static_cast<std::uint32_t>(((m >> 7) * 0x0102040810204080ULL) >> 56);
  };
  const std::uint64_t all = tag * ones;
  // The bytes of `moretags` past the tags would match a zero tag: only slots in use count.
  const std::uint32_t hits = gather(zerobytes(tags ^ all)) | gather(zerobytes(moretags ^ all)) << 8;
  return hits & ((1u << used) - 1);
}

std::uint32_t tagged(const bucket& b, std::uint8_t tag) {
  return tagged(b.tags, b.moretags, b.used, tag);
}

// The same among the first `used` slots for threads entering texts side by side: the tags are
// read whole while another thread may be adding one (textpool::enter).
std::uint32_t taggedshared(bucket& b, std::uint32_t used, std::uint8_t tag) {
  return tagged(std::atomic_ref<std::uint64_t>(b.tags).load(std::memory_order_relaxed),
                std::atomic_ref<std::uint32_t>(b.moretags).load(std::memory_order_relaxed), used,
                tag);
}

// Whether two texts are equal. Most texts of a table are a few bytes to a few words long: a few
// word loads, the last overlapping the one before, cost less than a call to memcmp, which
// took a twentieth of a load that found most of its texts in the pool.
bool sametext(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  const auto same = [x, y](std::size_t at, auto word) {
    std::memcpy(&word, x + at, sizeof word);
    decltype(word) other;
    std::memcpy(&other, y + at, sizeof other);
    return word == other;
  };
  if (n >= 8) {
    for (std::size_t at = 0; at + 8 < n; at += 8) {
      if (!same(at, std::uint64_t{})) return false;
    }
    return same(n - 8, std::uint64_t{});
  }
  if (n >= 4) return same(0, std::uint32_t{}) && same(n - 4, std::uint32_t{});
  for (std::size_t at = 0; at < n; ++at) {
    if (x[at] != y[at]) return false;
  }
  return true;
}

// A table is filled to this many hundredths of its slots before it grows. Buckets of 12 keep
// the probe runs short at that load.
constexpr std::size_t loadpct = 85;

// Zeroed memory for a lookup table. A large one is mapped from the system directly: its pages
// come zeroed with no clearing pass and go back to the system when it is freed. From malloc
// they could stay in its heap after pool_idle, beside the sort's keys: malloc keeps freed
// blocks below a threshold that it raises each time it returns a larger one, and the tables
// grow. Its pages are all faulted in as it is mapped: lookups land all over a table and soon
// touch every page, and fault by fault, each page was first mapped to the zero page by a read
// and faulted again by the write. Shards' tables made on several threads at once lie side by
// side, and their faults queued on the same page-table locks: at 10^6 rows the eight tables'
// making took 90-125 ms of the threads' time, faulted in whole 11-17 ms. Normal pages, not huge
// ones: a shard's table is made while the batch's other threads wait for it, and where the
// host of a virtual machine has taken back the memory, a huge page's first fault clears 2 MiB
// at a fifth of the speed (selection at ten million rows: load 361-376 ms with huge pages,
// 305-320 without).
class zeroed {
 public:
  zeroed() = default;
  explicit zeroed(std::size_t bytes) : size(bytes), mapped(bytes >= mapfrom) {
#ifdef _WIN32
    p = mapped ? VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)
               : std::calloc(bytes, 1);
#else
    if (mapped) {
      p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) p = nullptr;
#ifdef MADV_POPULATE_WRITE
      // Where the system cannot, the pages are faulted in by use as before.
      if (p != nullptr) madvise(p, bytes, MADV_POPULATE_WRITE);
#endif
    } else {
      p = std::calloc(bytes, 1);
    }
#endif
    if (p == nullptr) throw std::bad_alloc();
  }
  zeroed(zeroed&& other) noexcept
      : p(std::exchange(other.p, nullptr)), size(other.size), mapped(other.mapped) {}
  zeroed(const zeroed&) = delete;
  zeroed& operator=(const zeroed&) = delete;
  zeroed& operator=(zeroed&& other) noexcept {
    if (this != &other) {
      release();
      p = std::exchange(other.p, nullptr);
      size = other.size;
      mapped = other.mapped;
    }
    return *this;
  }
  ~zeroed() { release(); }

  void* get() const { return p; }
  std::size_t bytes() const { return size; }

  // Gives the pages of [at, at + n) back to the system ahead of the release, which then finds
  // them gone: threads that share a large release each take a part. `at` a multiple of the page
  // size. Not on Windows, where the release frees them.
  void discard(std::size_t at, std::size_t n) const {
#ifndef _WIN32
    if (mapped && p != nullptr) madvise(static_cast<char*>(p) + at, n, MADV_DONTNEED);
#else
    static_cast<void>(at);
    static_cast<void>(n);
#endif
  }

  void release() {
    if (p == nullptr) return;
#ifdef _WIN32
    if (mapped) {
      VirtualFree(p, 0, MEM_RELEASE);
    } else {
      std::free(p);
    }
#else
    if (mapped) {
      munmap(p, size);
    } else {
      std::free(p);
    }
#endif
    p = nullptr;
  }

 private:
  static constexpr std::size_t mapfrom = std::size_t{64} << 10;
  void* p = nullptr;
  std::size_t size = 0;
  bool mapped = false;
};

// The handles that texts fill, one region per block, the open one not among them.
struct region {
  std::uint64_t start, stop;
  int shift;
};

// A block that texts are still going into: its start, next free handle and end. A line of its
// own: each writer of a batch moves its own block's next handle at every new text.
struct alignas(64) openblock {
  std::uint64_t start = 0, next = 0, end = 0;
  int shift = 1;
  int blocks = 0;  // made so far for this one, which sets the size of the next
};

// The fewest lookups that the rate of new texts is taken over, and those of a shard after which
// its prediction of the texts to come is trusted whole (textpool::make).
constexpr std::size_t ratewindow = 4096;
constexpr std::size_t trustafter = 65536;

// Lookups and new texts so far, and both counts at the start of the batch before the last: the
// rate of new texts is taken over the last batch or two, as it may fall while a file goes on.
struct tally {
  std::size_t looked = 0, added = 0;
  std::size_t looked0 = 0, added0 = 0, looked1 = 0, added1 = 0;
  double lastrate = 2.0;  // the rate of new texts when the table was last made; none yet

  void turn() {
    looked0 = looked1;
    added0 = added1;
    looked1 = looked;
    added1 = added;
  }
  std::size_t seen() const { return looked - looked0; }
  double rate() const {
    return static_cast<double>(added - added0) /
           static_cast<double>(std::max<std::size_t>(seen(), 1));
  }

  // The texts these lookups will have added after `left` more of them, from `count` now. While
  // the rate of new texts has not fallen below its rate since the start, nor much below its
  // rate when the table was last made, the new texts are taken to go on coming at that rate.
  // While it falls, the texts are taken as drawn at random from u texts, which the rate gives
  // as count / (1 - rate): then u - (u - count) e^(-left / u) are seen by the end. Lookups of
  // distinct texts give a rate near 1 and a prediction of all they have left; lookups that keep
  // repeating a few texts give a rate near 0 and nearly the count. The rate is that of the last
  // batch or two, so where it falls the prediction runs ahead.
  double predict(double left, double count) {
    const double now = rate();
    const double overall =
        static_cast<double>(added) / static_cast<double>(std::max<std::size_t>(looked, 1));
    double end = count + now * left;
    if (now < 0.999 && now < 0.98 * overall && now < 0.95 * lastrate) {
      const double u = count / (1 - now);
      end = std::min(end, u - (u - count) * std::exp(-left / u));
    }
    lastrate = now;
    return end;
  }
};

// The columns of a batch's rows that the pool keeps a tally for each: a wider row counts as a
// whole only.
constexpr std::size_t talliedcolumns = 64;

struct alignas(64) shard {  // a line of its own: each thread of a batch counts in its shards
  zeroed raw;               // the table's storage
  bucket* slots = nullptr;  // none after pool_idle: the next lookup makes the table
  std::size_t buckets = 0;
  std::size_t limit = 0;  // texts the table may hold before it is made again, larger
  // The open blocks: one for the shard's lookups on one thread, and one more for each other
  // thread that enters texts beside it (textpool::enter).
  std::vector<openblock> open = std::vector<openblock>(1);
  std::vector<region> filled;
  std::size_t count = 0;
  std::size_t made = 0;  // tables
  tally all;
  // The same for each column of the batches' rows, where the caller gives their width. The
  // texts still to come are predicted column by column where every lookup of the last batch
  // or two was of a known column: a column of ids beside columns that fill up with repeats
  // keeps its rate of new texts, where the rate of them all falls as the others fill, and
  // taken as a whole would predict that the ids run out too.
  std::vector<tally> columns;
  // The shard's part of the lookups so far, for its part of those still to come: a text that
  // repeats throughout, as a column of a few values does, is looked up in its own shard only.
  double share = 1.0 / shardcount;
};

std::size_t home(const shard& sh, std::uint32_t h) {
  return static_cast<std::size_t>((std::uint64_t{h} * sh.buckets) >> 32);
}

// Each text is stored once, behind its length as a varint, at a unit boundary. Texts go one
// after another into a block of their shard: a run of pieces over one allocation, all of one
// unit, so that a text may run on from one piece into the next and leave no piece half empty.
// A block is a sixty-fourth of the pool so far, up to 16 pieces, so that what the shards' open
// blocks hold in reserve stays small beside what is in use; memory a block holds but texts have
// not reached costs address space only, as blocks are not cleared when made. A text too long
// for a sixteenth of a block gets an allocation of its own under one piece, and the open block
// stays open: what a block is left with when the next text does not fit is less than a
// sixteenth of it. A shard's first blocks are smaller, 64 KiB doubling up to that size, so that
// a small pool, which tests and fuzzing make by the thousand, costs little to make. Blocks
// smaller than a piece are cut from one piece after another: with a block for every thread that
// enters texts in each shard, 120 on 15 threads, pieces of their own took path at ten million
// rows to 337 pieces (57 before there were such blocks, 50 cut so), and the sort's marks of the
// texts in use, a page for each piece, to 150 ms more.
//
// Threads of a batch share only pool::pieces, which is reserved whole so that it never moves,
// and the making of pieces and blocks, which holds `guard`; threads that enter texts side by
// side (enter) also share the buckets they add texts to, and each shard's room.
class textpool {
 public:
  // The lookups still to come in batches, as the caller expects them; 0 when unknown.
  std::size_t expect = 0;

  textpool() {
    pool::pieces.reserve(maxpieces);
    reset();
  }

  void reset() {
    known.clear();
    owned.clear();
    carvenext = carveend = 0;
    carveshift = 0;
    pool::pieces.assign(1, {emptypiece, 0});
    shards.clear();
    shards.resize(shardcount);
  }

  std::size_t tablesmade() const {
    std::size_t n = 0;
    for (const shard& sh : shards)
      n += sh.made;
    return n;
  }

  std::size_t size() const {
    std::size_t n = 1;
    for (const shard& sh : shards)
      n += sh.count;
    return n;
  }

  void idle(const std::vector<cellid>& kept) {
    // The tables' pages go back on every thread, 2 MiB at a time: one after another, the unmaps
    // held the other threads up (union at ten million rows: 80 MB in 6.5-11 ms, 3.2-3.5 ms so).
    constexpr std::size_t chunk = std::size_t{2} << 20;
    std::vector<std::pair<const zeroed*, std::size_t>> chunks;  // a table, and where in it
    for (const shard& sh : shards) {
      for (std::size_t at = 0; sh.raw.get() != nullptr && at < sh.raw.bytes(); at += chunk)
        chunks.emplace_back(&sh.raw, at);
    }
    std::atomic<std::size_t> next{0};
    const auto parts =
        std::min<std::size_t>(chunks.size(), static_cast<std::size_t>(parallel::threads()));
    parallel::run(static_cast<int>(parts), [&](int) {
      for (std::size_t c; (c = next.fetch_add(1)) < chunks.size();) {
        const auto [raw, at] = chunks[c];
        raw->discard(at, std::min(chunk, raw->bytes() - at));
      }
    });
    for (shard& sh : shards) {
      sh.raw.release();
      sh.slots = nullptr;
      sh.buckets = sh.limit = 0;
    }
    // A batch's work is kept from batch to batch while a file is read; no batch follows soon.
    std::vector<std::uint32_t>().swap(hashes);
    std::vector<std::vector<std::uint32_t>>().swap(lists);
    std::vector<std::vector<cellid>>().swap(found);
    std::vector<slice>().swap(slices);
    known.clear();
    for (const cellid c : kept) {
      if (c != ures) known.emplace(textof(c), c);
    }
  }

  cellid intern(std::string_view s) {
    if (s.empty()) return ures;
    const std::uint32_t h = texthash(s);
    shard& sh = shards[shardof(h)];
    if (sh.slots == nullptr && !known.empty()) {
      if (const auto at = known.find(s); at != known.end()) return at->second;
    }
    return find(sh, s, h);
  }

  // Three passes, each split over the threads: sort the indices of a range of the texts by
  // the part that owns their shard; look up the texts of each part's shards in input order;
  // write the handles back over the same ranges. A thread writes only its own range of the
  // handles, as threads writing handles side by side would fight over the cache lines. The
  // ranges are the batch's texts cut evenly by count, and a run of the caller's that a cut falls
  // in is taken as two slices.
  void intern(std::span<const textrun> runs) {
    std::size_t n = 0, widest = 0;
    for (const textrun& r : runs) {
      n += r.n;
      if (r.width <= talliedcolumns) widest = std::max(widest, r.width);
    }
    if (n == 0) return;
    begin(widest);
    const int parts = n >= static_cast<std::size_t>(std::max<std::int64_t>(parallel::grain, 1))
                          ? std::clamp(parallel::threads(), 1, static_cast<int>(shardcount))
                          : 1;
    const auto count = static_cast<std::size_t>(parts);
    // Cut at the parts' bounds and at most maxbatch long, as the passes keep a text's place in
    // its slice in 32 bits.
    slices.clear();
    std::size_t at = 0;
    for (const textrun& r : runs) {
      for (std::size_t from = 0; from < r.n;) {
        const std::size_t part = (at + from) * count / n;
        const std::size_t bound = (n * (part + 1) + count - 1) / count;  // part's range ends
        const std::size_t take = std::min({r.n - from, bound - (at + from), maxbatch});
        const std::size_t width = r.width <= talliedcolumns ? r.width : 0;
        slices.push_back({r.texts + from, r.hashes + from, take, r.out + from, part,
                          static_cast<std::uint32_t>(width),
                          static_cast<std::uint32_t>(width == 0 ? 0 : from % width)});
        from += take;
      }
      at += r.n;
    }
    lists.resize(std::max(lists.size(), slices.size() * count));  // [slice * count + to]
    if (parts == 1) {
      std::vector<std::uint32_t>& all = lists[0];
      for (const slice& sl : slices) {
        all.clear();
        for (std::size_t i = 0; i < sl.n; ++i) {
          if (sl.in[i].empty()) {
            sl.out[i] = ures;
          } else {
            all.push_back(static_cast<std::uint32_t>(i));
          }
        }
        lookups(sl, all, sl.out, true);
      }
      return;
    }
    found.resize(std::max(found.size(), count));
    std::size_t owner[shardcount];  // the part that takes each shard's texts
    for (std::size_t sh = 0; sh < shardcount; ++sh)
      owner[sh] = sh % count;
    parallel::run(parts, [&](int part) {
      for (std::size_t k = 0; k < slices.size(); ++k) {
        const slice& sl = slices[k];
        if (sl.part != static_cast<std::size_t>(part)) continue;
        // The lists are filled on this thread's own stack: their headers side by side in
        // `lists` share cache lines with the other threads' lists, and each append writes one.
        std::vector<std::uint32_t> mine[shardcount];
        for (std::size_t to = 0; to < count; ++to) {
          mine[to].swap(lists[k * count + to]);
          mine[to].clear();
        }
        for (std::size_t i = 0; i < sl.n; ++i) {
          if (sl.in[i].empty()) {
            sl.out[i] = ures;
          } else {
            mine[owner[shardof(sl.hash[i])]].push_back(static_cast<std::uint32_t>(i));
          }
        }
        for (std::size_t to = 0; to < count; ++to)
          mine[to].swap(lists[k * count + to]);
      }
    });
    parallel::run(parts, [&](int part) {
      const auto to = static_cast<std::size_t>(part);
      std::vector<cellid>& got = found[to];
      got.clear();
      for (std::size_t k = 0; k < slices.size(); ++k) {
        const std::vector<std::uint32_t>& which = lists[k * count + to];
        const std::size_t start = got.size();
        got.resize(start + which.size());
        lookups(slices[k], which, got.data() + start, false);
      }
    });
    parallel::run(parts, [&](int part) {
      std::vector<std::size_t> next(count, 0);  // where a slice starts in each part's list
      for (std::size_t k = 0; k < slices.size(); ++k) {
        const slice& sl = slices[k];
        if (sl.part == static_cast<std::size_t>(part)) {
          for (std::size_t i = 0; i < sl.n; ++i) {
            if (sl.in[i].empty()) continue;
            const std::size_t to = owner[shardof(sl.hash[i])];
            sl.out[i] = found[to][next[to]++];
          }
        } else {
          for (std::size_t to = 0; to < count; ++to)
            next[to] += lists[k * count + to].size();
        }
      }
    });
  }

  // Where a batch starts: the shards' parts of the lookups, tallies for `widest` columns, and
  // the window of the rate of new texts moved on.
  void begin(std::size_t widest) {
    std::size_t looked = 0;
    for (const shard& sh : shards)
      looked += sh.all.looked;
    for (shard& sh : shards) {
      if (looked >= ratewindow) {
        sh.share = static_cast<double>(sh.all.looked) / static_cast<double>(looked);
      }
      if (sh.columns.size() < widest) sh.columns.resize(widest);
      if (sh.all.looked - sh.all.looked1 < ratewindow) continue;  // a small batch joins the next
      sh.all.turn();
      for (tally& c : sh.columns)
        c.turn();
    }
  }

  // Opens a batch of about `lookups` texts that up to `count` writers enter side by side, in
  // rows `width` wide where they say so. Each shard's table is made larger first where twice
  // the rate of new texts in it says that the batch may bring more than it has room for; a
  // text that finds no room all the same is left to the caller (enter).
  void open(int count, std::size_t lookups, std::size_t width) {
    const std::size_t widest = width <= talliedcolumns ? width : 0;
    begin(widest);
    const auto writercount = static_cast<std::size_t>(std::max(count, 1));
    std::vector<std::size_t> want(shardcount, 0);
    std::vector<int> grow;
    for (std::size_t k = 0; k < shardcount; ++k) {
      shard& sh = shards[k];
      if (sh.open.size() < writercount) sh.open.resize(writercount);
      // Before the shard has a rate, every text is taken to be new: the first batch of a load
      // would otherwise leave most of its texts to the caller.
      const double rate =
          sh.all.seen() < ratewindow ? 1.0 : std::min(1.0, 2 * sh.all.rate() + 0.01);
      want[k] = static_cast<std::size_t>(static_cast<double>(lookups) * sh.share * rate) + 1024;
      if (sh.slots == nullptr || sh.count + want[k] > sh.limit) grow.push_back(static_cast<int>(k));
    }
    if (!grow.empty()) {
      parallel::run(static_cast<int>(grow.size()), [&](int g) {
        const auto k = static_cast<std::size_t>(grow[static_cast<std::size_t>(g)]);
        make(shards[k], shards[k].count + want[k]);
      });
    }
    for (std::size_t k = 0; k < shardcount; ++k) {
      const shard& sh = shards[k];
      room[k].left.store(sh.limit > sh.count ? sh.limit - sh.count : 0, std::memory_order_relaxed);
    }
    if (writers.size() < writercount) writers.resize(writercount);
    for (writer& w : writers) {
      w = writer();
      w.columns.assign(shardcount * widest, {});
    }
    writercolumns = widest;
  }

  // Enters n texts on writer `w`'s thread, their handles to out. A text that finds no room in
  // its shard's table gets ures and its place in `deferred`. Lookups run as in the batch (the
  // stages of lookups), but on the caller's own texts, where they lie, and a thread adds a new
  // text itself: it locks the bucket it goes into, checks the slots filled since it looked, and
  // fills the next; `used` is written last, releasing the slot to the lookups of the others.
  void enter(int w, const char* base, const textref* in, const std::uint32_t* hashof, std::size_t n,
             std::size_t width, cellid* out, std::vector<std::uint32_t>& deferred) {
    writer& me = writers[static_cast<std::size_t>(w)];
    const std::size_t columns = width == writercolumns ? width : 0;
    constexpr std::size_t ahead = 16;
    std::size_t column = 0;
    for (std::size_t k = 0; k < n + ahead; ++k) {
      if (k < n) {
        const shard& sh = shards[shardof(hashof[k])];
        builtin::prefetch(&sh.slots[home(sh, hashof[k])]);
      }
      if (k >= ahead / 2 && k - ahead / 2 < n) {
        const std::uint32_t h = hashof[k - ahead / 2];
        const shard& sh = shards[shardof(h)];
        bucket& b = sh.slots[home(sh, h)];
        const std::uint32_t used =
            std::atomic_ref<std::uint32_t>(b.used).load(std::memory_order_acquire) & ~lockbit;
        const std::uint32_t hits = taggedshared(b, used, tagof(h));
        if (hits != 0) builtin::prefetch(pool::at(b.id[std::countr_zero(hits)]));
      }
      if (k >= ahead) {
        const std::size_t i = k - ahead;
        if (in[i].size == 0) {
          out[i] = ures;
        } else {
          const std::size_t at = shardof(hashof[i]);
          const std::string_view text(base + in[i].at, in[i].size);
          out[i] = enterone(shards[at], me, w, at, text, hashof[i], columns == 0 ? 0 : column + 1);
          if (out[i] == ures) deferred.push_back(static_cast<std::uint32_t>(i));
        }
        if (columns != 0 && ++column == columns) column = 0;
      }
    }
  }

  // Closes the batch: the writers' counts go to their shards.
  void close() {
    for (const writer& w : writers) {
      for (std::size_t k = 0; k < shardcount; ++k) {
        shard& sh = shards[k];
        sh.count += w.added[k];
        sh.all.looked += w.looked[k];
        sh.all.added += w.added[k];
        for (std::size_t c = 0; c < writercolumns; ++c) {
          sh.columns[c].looked += w.columns[k * writercolumns + c].looked;
          sh.columns[c].added += w.columns[k * writercolumns + c].added;
        }
      }
    }
  }

  // The same for texts whose hashes the caller does not give.
  void intern(const std::string_view* in, std::size_t n, cellid* out) {
    hashes.resize(n);
    parallel::forrange(
        static_cast<std::int64_t>(n), [&](std::int64_t begin, std::int64_t end, int) {
          for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i)
            hashes[i] = texthash(in[i]);
        });
    const textrun run{in, hashes.data(), n, out, 0};
    intern(std::span<const textrun>(&run, 1));
  }

 private:
  std::vector<shard> shards;
  std::vector<std::unique_ptr<char[]>> owned;
  // The rest of the piece that blocks smaller than a piece are cut from.
  std::uint64_t carvenext = 0, carveend = 0;
  int carveshift = 0;
  // Texts found without the lookup table while it is gone, by views into the pool, where
  // texts never move.
  std::unordered_map<std::string_view, cellid> known;
  std::mutex guard;
  std::vector<std::uint32_t> hashes;  // a batch's hashes when the caller gives none
  // A part of a run that one part of the batch takes, and the part.
  struct slice {
    const std::string_view* in;
    const std::uint32_t* hash;
    std::size_t n;
    cellid* out;
    std::size_t part;
    std::uint32_t width, column;  // of the run's rows, when known, and of the slice's first text
  };
  // A batch's work between its passes, kept from batch to batch.
  std::vector<slice> slices;
  std::vector<std::vector<std::uint32_t>> lists;  // places in a slice, 32 bits a text
  static constexpr std::size_t maxbatch = std::size_t{1} << 31;
  std::vector<std::vector<cellid>> found;

  // A writer's counts in a batch that several enter at once: the texts it may still add to
  // each shard's table before it takes more of the shard's room, and its tallies, added to the
  // shards' when the batch closes. A line of its own, as each thread counts in its own.
  struct counts {
    std::size_t looked = 0, added = 0;
  };
  struct alignas(64) writer {
    std::size_t left[shardcount] = {};
    std::size_t looked[shardcount] = {}, added[shardcount] = {};
    std::vector<counts> columns;  // [shard * writercolumns + column]
  };
  std::vector<writer> writers;
  std::size_t writercolumns = 0;  // the columns that the writers tally
  // Each shard's room left in its table for the batch's writers, who take it a share at a time.
  struct alignas(64) roomleft {
    std::atomic<std::size_t> left{0};
  };
  static constexpr std::size_t roomshare = 256;
  roomleft room[shardcount];

  // The handle of `s` in shard `sh` (number `at`), added by writer `w` if new; ures when it is
  // new and the table has no room left for the batch. `column`: 1 + the text's column, or 0.
  cellid enterone(shard& sh, writer& me, int w, std::size_t at, std::string_view s, std::uint32_t h,
                  std::size_t column) {
    ++me.looked[at];
    if (column != 0) ++me.columns[at * writercolumns + column - 1].looked;
    const std::uint8_t tag = tagof(h);
    std::size_t place = home(sh, h);
    while (true) {
      bucket& b = sh.slots[place];
      std::atomic_ref<std::uint32_t> used(b.used);
      std::uint32_t u = used.load(std::memory_order_acquire);
      std::uint32_t seen = 0;  // slots compared
      while (true) {
        const std::uint32_t count = u & ~lockbit;
        if (count > seen) {
          const std::uint32_t hits = taggedshared(b, count, tag) & ~((1u << seen) - 1);
          for (std::uint32_t rest = hits; rest != 0; rest &= rest - 1) {
            const cellid id = b.id[std::countr_zero(rest)];
            if (sametext(textof(id), s)) return id;
          }
          seen = count;
        }
        if (count == bucketslots) break;  // full: on to the next bucket
        if ((u & lockbit) != 0) {
          builtin::spinpause();
          u = used.load(std::memory_order_acquire);
          continue;
        }
        if (!used.compare_exchange_weak(u, u | lockbit, std::memory_order_acquire,
                                        std::memory_order_acquire)) {
          continue;  // another thread took the bucket, or filled a slot: look again
        }
        if (!takeroom(me, at)) {
          used.store(u, std::memory_order_release);
          return ures;
        }
        cellid id = ures;
        try {
          id = store(sh, sh.open[static_cast<std::size_t>(w)], s);
        } catch (...) {
          used.store(u, std::memory_order_release);  // or the others would wait for it forever
          throw;
        }
        b.id[count] = id;
        std::uint64_t tags = b.tags;
        std::uint32_t moretags = b.moretags;
        settag(tags, moretags, count, tag);
        std::atomic_ref<std::uint64_t>(b.tags).store(tags, std::memory_order_relaxed);
        std::atomic_ref<std::uint32_t>(b.moretags).store(moretags, std::memory_order_relaxed);
        used.store(count + 1, std::memory_order_release);
        ++me.added[at];
        if (column != 0) ++me.columns[at * writercolumns + column - 1].added;
        return id;
      }
      place = place + 1 == sh.buckets ? 0 : place + 1;
    }
  }

  // Takes room for one more text in shard `at` for writer `me`; false when the shard has none.
  bool takeroom(writer& me, std::size_t at) {
    if (me.left[at] == 0) {
      std::atomic<std::size_t>& left = room[at].left;
      std::size_t now = left.load(std::memory_order_relaxed);
      std::size_t take = 0;
      do {
        if (now == 0) return false;
        take = std::min(now, roomshare);
      } while (!left.compare_exchange_weak(now, now - take, std::memory_order_relaxed));
      me.left[at] = take;
    }
    --me.left[at];
    return true;
  }

  // Three stages a few texts apart: fetch the home bucket and the text's view; read its tags
  // and fetch the text of the first that matches; then the lookup proper, which by then mostly
  // finds all three in cache. On a large pool each lookup waits for memory, and this overlaps
  // the waits.
  // The handle of sl.in[which[k]] goes to got[which[k]] when `scatter` holds, else to got[k].
  void lookups(const slice& sl, const std::vector<std::uint32_t>& which, cellid* got,
               bool scatter) {
    const std::string_view* in = sl.in;
    const std::uint32_t* hashof = sl.hash;
    constexpr std::size_t ahead = 16;
    const std::size_t m = which.size();
    for (std::size_t k = 0; k < m + ahead; ++k) {
      if (k < m) {
        const std::uint32_t h = hashof[which[k]];
        const shard& sh = shards[shardof(h)];
        if (sh.slots != nullptr) builtin::prefetch(&sh.slots[home(sh, h)]);
        // A thread looks up an eighth of the batch's texts or so, their views a line apart:
        // each view was a wait of its own (union at 10^6 rows: lookups 24-29 -> 19-22 ms).
        builtin::prefetch(&in[which[k]]);
      }
      if (k >= ahead / 2 && k - ahead / 2 < m) {
        const std::uint32_t h = hashof[which[k - ahead / 2]];
        const shard& sh = shards[shardof(h)];
        if (sh.slots != nullptr) {
          const bucket& b = sh.slots[home(sh, h)];
          const std::uint8_t tag = tagof(h);
          if (const std::uint32_t hits = tagged(b, tag); hits != 0)
            builtin::prefetch(pool::at(b.id[std::countr_zero(hits)]));
        }
      }
      if (k >= ahead) {
        const std::size_t i = which[k - ahead];
        shard& sh = shards[shardof(hashof[i])];
        tally* column = sl.width == 0
                            ? nullptr
                            : &sh.columns[(sl.column + static_cast<std::uint32_t>(i)) % sl.width];
        got[scatter ? i : k - ahead] = find(sh, in[i], hashof[i], column);
      }
    }
  }

  // Requires: s is not empty, h is its hash. `column`: the tally of the text's column, if any.
  cellid find(shard& sh, std::string_view s, std::uint32_t h, tally* column = nullptr) {
    if (sh.slots == nullptr) make(sh, sh.count + 1);
    ++sh.all.looked;
    if (column != nullptr) ++column->looked;
    const std::uint8_t tag = tagof(h);
    std::size_t at = home(sh, h);
    while (true) {
      const bucket& b = sh.slots[at];
      for (std::uint32_t hits = tagged(b, tag); hits != 0; hits &= hits - 1) {
        const cellid id = b.id[std::countr_zero(hits)];
        if (sametext(textof(id), s)) return id;
      }
      if (b.used < bucketslots) break;
      at = at + 1 == sh.buckets ? 0 : at + 1;
    }
    const cellid id = store(sh, sh.open[0], s);
    ++sh.count;
    ++sh.all.added;
    if (column != nullptr) ++column->added;
    if (sh.count > sh.limit) {
      make(sh, sh.count);  // the new table is made from the texts, the new one among them
    } else {
      bucket& b = sh.slots[at];
      b.id[b.used] = id;
      settag(b.tags, b.moretags, b.used, tag);
      ++b.used;
    }
    return id;
  }

  // Makes the shard's table anew for at least `need` texts and enters its texts. The old table
  // goes first, as nothing is read from it: beside the new one it would add to the table's
  // memory while both lived. The size: half as much again as needed, or, while a batch load
  // says how many lookups are still to come, what the rate of new texts predicts for the end,
  // so that a large load makes its table a few times, not dozens.
  void make(shard& sh, std::size_t need) {
    sh.raw.release();
    sh.slots = nullptr;
    ++sh.made;
    std::size_t want = need + need / 2;
    if (expect > 0 && sh.all.seen() >= ratewindow) {
      // The texts still to come are predicted from the shard's part of the lookups still to
      // come (tally::predict), column by column where the columns' tallies cover the window:
      // each column's part of the lookups to come as of those in the window. The prediction
      // runs ahead where the rate falls: never less than a quarter more than the need, so that
      // a prediction that falls short costs few new tables, and while the shard has seen few
      // lookups, never more than 4 times the need. Past those, the prediction is taken whole:
      // held to 4 times, a column of ids made its table 5 times in all, the last at nearly its
      // full size, and each id took a third longer to enter than with the table made once.
      const double left = static_cast<double>(expect) * sh.share;
      const auto count = static_cast<double>(sh.count);
      std::size_t tallied = 0;
      for (const tally& c : sh.columns)
        tallied += c.seen();
      double end = count;
      if (tallied == sh.all.seen()) {
        sh.all.lastrate = sh.all.rate();
        for (tally& c : sh.columns) {
          if (c.seen() == 0) continue;
          const double part = left * static_cast<double>(c.seen()) / static_cast<double>(tallied);
          const auto added = static_cast<double>(c.added);
          end += c.predict(part, added) - added;
        }
      } else {
        end = sh.all.predict(left, count);
      }
      const double most =
          sh.all.looked >= trustafter ? end * 1.03 : 4.0 * static_cast<double>(need);
      want = std::max(need + need / 4, static_cast<std::size_t>(std::min(end * 1.03, most)));
    }
    const std::size_t perbucket = bucketslots * loadpct;
    const std::size_t buckets = std::max<std::size_t>((want * 100 + perbucket - 1) / perbucket, 4);
    if (buckets > SIZE_MAX / sizeof(bucket) - 1) throw std::bad_alloc();
    zeroed raw(buckets * sizeof(bucket) + alignof(bucket));
    const auto base = reinterpret_cast<std::uintptr_t>(raw.get());
    sh.slots = reinterpret_cast<bucket*>((base + alignof(bucket) - 1) & ~(alignof(bucket) - 1));
    sh.raw = std::move(raw);
    sh.buckets = buckets;
    sh.limit = buckets * perbucket / 100;
    // The texts are read in the order they lie, and each is placed a few texts after its
    // bucket was fetched: the buckets are all over the table.
    constexpr std::size_t ahead = 8;
    std::pair<cellid, std::uint32_t> ring[ahead];
    std::size_t k = 0;
    const auto walk = [&](const region& r) {
      for (std::uint64_t at = r.start; at < r.stop; ++k) {
        const auto id = static_cast<cellid>(at);
        const std::string_view t = textof(id);
        const std::uint32_t h = texthash(t);
        builtin::prefetch(&sh.slots[home(sh, h)]);
        if (k >= ahead) place(sh, ring[k % ahead].first, ring[k % ahead].second);
        ring[k % ahead] = {id, h};
        const std::uint64_t bytes = static_cast<std::size_t>(t.data() - pool::at(id)) + t.size();
        at += (bytes + (std::uint64_t{1} << r.shift) - 1) >> r.shift;
      }
    };
    for (const region& r : sh.filled)
      walk(r);
    for (const openblock& b : sh.open)
      walk({b.start, b.next, b.shift});
    for (std::size_t j = k < ahead ? 0 : k - ahead; j < k; ++j)
      place(sh, ring[j % ahead].first, ring[j % ahead].second);
  }

  static void place(shard& sh, cellid id, std::uint32_t h) {
    std::size_t at = home(sh, h);
    while (sh.slots[at].used == bucketslots)
      at = at + 1 == sh.buckets ? 0 : at + 1;
    bucket& b = sh.slots[at];
    b.id[b.used] = id;
    settag(b.tags, b.moretags, b.used, tagof(h));
    ++b.used;
  }

  // The unit for new pieces: a byte while three quarters of the pieces are free, 2 bytes while
  // half are, doubling each time half of those left are taken. The first GiB of texts packs
  // them: an id of 8 characters takes 9 bytes with its length, where 2-byte units took 10 (a
  // million of them: selection's peak at 10^6 rows 38.3-38.8 MiB against 37.4-37.8). Then each
  // step adds 4 GiB of handles, about 50 GiB in all. Requires: `guard` held, a piece free.
  static int unitshift() {
    const std::uint64_t left = maxpieces - pool::pieces.size();
    if (left > maxpieces / 4 * 3) return 0;
    return 1 + (32 - pool::piecebits) - static_cast<int>(std::bit_width(left - 1));
  }

  // Adds `n` pieces of unit 1 << `unit` over a new allocation of `bytes`, and returns the
  // handle of its start. Requires: `guard` held.
  std::uint64_t newpieces(std::uint64_t n, std::size_t bytes, int unit) {
    const std::uint64_t first = pool::pieces.size();
    if (first + n > maxpieces) throw std::bad_alloc();  // past what a 32-bit handle can reach
    owned.emplace_back(new char[bytes + textslack]);    // uncleared: see above
    for (std::uint64_t i = 0; i < n; ++i) {
      pool::pieces.push_back({owned.back().get() + (i * pieceunits << unit), unit});
    }
    return first * pieceunits;
  }

  cellid store(shard& sh, openblock& ob, std::string_view s) {
    unsigned char head[10];
    std::size_t headlen = 0;
    for (std::size_t len = s.size();; len >>= 7) {
      head[headlen++] = static_cast<unsigned char>((len & 0x7F) | (len >= 0x80 ? 0x80 : 0));
      if (len < 0x80) break;
    }
    const std::size_t bytes = headlen + s.size();
    const auto unitsof = [bytes](int unit) {
      return (std::uint64_t{bytes} + (std::uint64_t{1} << unit) - 1) >> unit;
    };
    std::uint64_t at = ob.next;
    bool own = false;  // in an allocation of its own, outside the open block
    if (ob.next + unitsof(ob.shift) > ob.end) {
      const std::lock_guard<std::mutex> hold(guard);
      if (pool::pieces.size() >= maxpieces) throw std::bad_alloc();
      const int unit = unitshift();
      const std::uint64_t blockpieces =
          std::min({maxblock, std::max<std::uint64_t>(pool::pieces.size() / 64, 1),
                    maxpieces - pool::pieces.size()});
      const std::uint64_t full = blockpieces * pieceunits << unit;
      if (bytes > full / 16) {
        at = newpieces(1, bytes, unit);
        sh.filled.push_back({at, at + 1, unit});  // one text: the walk stops after it
        own = true;
      } else {
        if (ob.next > ob.start) sh.filled.push_back({ob.start, ob.next, ob.shift});
        const std::uint64_t blockbytes = std::min(
            full, std::max(firstblock << std::min(ob.blocks, 20), std::uint64_t{bytes} * 16));
        const std::uint64_t piecebytes = pieceunits << unit;
        ob.shift = unit;
        if (blockbytes < piecebytes) {
          const std::uint64_t units = blockbytes >> unit;
          if (carveshift != unit || carveend - carvenext < units) {
            carvenext = newpieces(1, piecebytes, unit);
            carveend = carvenext + pieceunits;
            carveshift = unit;
          }
          ob.start = ob.next = at = carvenext;
          carvenext += units;
        } else {
          ob.start = ob.next = at =
              newpieces((blockbytes + piecebytes - 1) / piecebytes, blockbytes, unit);
        }
        ob.end = ob.start + (blockbytes >> unit);
        ++ob.blocks;
      }
    }
    const auto id = static_cast<cellid>(at);
    char* p = const_cast<char*>(pool::at(id));
    std::memcpy(p, head, headlen);
    std::memcpy(p + headlen, s.data(), s.size());
    if (!own) ob.next += unitsof(ob.shift);
    return id;
  }
};

textpool& texts() {
  static textpool p;
  return p;
}

std::unordered_map<std::string, std::vector<int>>& nameindex() {
  static std::unordered_map<std::string, std::vector<int>> index;
  return index;
}

}  // namespace

cellid intern(std::string_view s) { return texts().intern(s); }
void intern(const std::string_view* in, std::size_t n, cellid* out) { texts().intern(in, n, out); }
void intern(const std::string_view* in, const std::uint32_t* hashes, std::size_t n, cellid* out) {
  const textrun run{in, hashes, n, out, 0};
  texts().intern(std::span<const textrun>(&run, 1));
}
void intern(std::span<const textrun> runs) { texts().intern(runs); }
void pool_open(int writers, std::size_t lookups, std::size_t width) {
  texts().open(writers, lookups, width);
}
void pool_enter(int writer, const char* base, const textref* in, const std::uint32_t* hashes,
                std::size_t n, std::size_t width, cellid* out,
                std::vector<std::uint32_t>& deferred) {
  texts().enter(writer, base, in, hashes, n, width, out, deferred);
}
void pool_close() { texts().close(); }
std::size_t poolsize() { return texts().size(); }
void pool_idle(const std::vector<cellid>& kept) { texts().idle(kept); }
void pool_expect(std::size_t lookups) { texts().expect = lookups; }
std::size_t pool_tablesmade() { return texts().tablesmade(); }
void pool_reset() { texts().reset(); }

std::int64_t cellslimit = INT64_MAX;

std::int64_t cellsfor(std::int64_t rows, std::int64_t cols) {
  // Past the grid vector's own bound it would refuse the size with std::length_error, which
  // nothing catches: the run would abort instead of giving the out-of-memory message.
  static const auto gridmax = static_cast<std::int64_t>(
      std::min<std::uint64_t>(std::vector<cellid>().max_size(), INT64_MAX));
  std::int64_t cells = 0;
  if (rows < 0 || cols < 0 || builtin::muloverflow(rows, std::max<std::int64_t>(cols, 1), &cells) ||
      cells > cellslimit || cells > gridmax) {
    throw std::bad_alloc();
  }
  return cells;
}

tablazat& tablazat::operator=(const tablazat& src) {
  assert(src.plain == nullptr && plain == nullptr);
  if (this != &src) {
    cell = src.cell;
    rowcount = src.rowcount;
    colcount = src.colcount;
  }
  return *this;
}

tablazat& tablazat::operator=(tablazat&& src) noexcept {
  if (this != &src) {
    cell = std::move(src.cell);
    plain = std::move(src.plain);
    rowcount = src.rowcount;
    colcount = src.colcount;
  }
  return *this;
}

void tablazat::resize(std::int64_t rows, std::int64_t cols) {
  cellsfor(rows, cols);
  if (cols == colcount) {
    cell.resize(static_cast<std::size_t>(rows * cols), ures);
  } else {
    cellgrid grid(static_cast<std::size_t>(rows * cols), ures);
    const std::int64_t keeprows = std::min(rows, rowcount);
    const std::int64_t keepcols = std::min(cols, colcount);
    for (std::int64_t r = 0; r < keeprows; ++r) {
      std::copy_n(row(r), keepcols, grid.data() + r * cols);
    }
    cell.swap(grid);
  }
  rowcount = rows;
  colcount = cols;
}

void tablazat::makeroom(std::int64_t rows, std::int64_t cols) {
  const std::int64_t cells = cellsfor(rows, cols);
  cellgrid().swap(cell);
  cell.resize(static_cast<std::size_t>(cols == 0 ? 0 : cells));
  rowcount = rows;
  colcount = cols;
}

std::vector<szabaly> sz;
int szcount = 0;
std::vector<tablazat> mytable;
int tablcount = 0;

szabaly& ujszabaly() {
  sz.emplace_back();
  ++szcount;
  return sz.back();
}

tablazat& ujtabla(std::string_view name) {
  mytable.emplace_back();
  mytable.back().name = name;
  nameindex()[std::string(name)].push_back(tablcount);
  ++tablcount;
  return mytable.back();
}

const std::vector<int>& tablesnamed(std::string_view name) {
  static const std::vector<int> none;
  auto& index = nameindex();
  const auto found = index.find(std::string(name));
  return found == index.end() ? none : found->second;
}

int tableID(std::string name) {
  const std::vector<int>& found = tablesnamed(name);
  return found.empty() ? -1 : found.front();
}

void store_clear() {
  sz.clear();
  szcount = 0;
  mytable.clear();
  tablcount = 0;
  nameindex().clear();
}
