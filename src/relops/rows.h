// Helpers of the relational operations: hashing rows of handles, a probe table keyed by row,
// and the pairs of equal-named columns of a header row. Besides relops.h, the one header of
// this folder that the folders above it (eval) may include: code there that indexes rows, such
// as the per-rule report's count of new rows, uses the same hash and table instead of a copy.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "platform/builtins.h"
#include "store/hashing.h"
#include "store/parallel.h"
#include "store/store.h"

namespace relops {

// Where a row's hash starts, so that a row without cells hashes apart from zero.
inline constexpr std::uint64_t rowseed = 0x243F6A8885A308D3ULL;

// Hashes the handles at `cols` of one row. Equal handle sequences hash equally whichever
// table and whichever column positions they come from, so a row of one table can probe for a
// row of another.
inline std::uint64_t rowhash(const cellid* row, const std::int64_t* cols, std::size_t n) {
  std::uint64_t h = rowseed;
  for (std::size_t i = 0; i < n; ++i)
    h = hashing::mix(h, row[cols[i]]);
  return hashing::done(h);
}

// The same over the first `n` cells of a row.
inline std::uint64_t rowhash(const cellid* row, std::int64_t n) {
  std::uint64_t h = rowseed;
  for (std::int64_t c = 0; c < n; ++c)
    h = hashing::mix(h, row[c]);
  return hashing::done(h);
}

// Copies `n` cells and returns the end of the copy. Rows are a few cells wide, and a loop
// beats a call to memmove for each of millions of rows.
inline cellid* putcells(const cellid* src, std::int64_t n, cellid* dst) {
  for (std::int64_t c = 0; c < n; ++c)
    dst[c] = src[c];
  return dst + n;
}

// A vector whose items are made without a value, and the fill that sets n of them on every
// thread: a large table's pages are fresh, and taken and cleared by one thread they held the
// others up (union at 10^7 rows: 150 ms of one busy core for a probe table of 160 MB).
template <class T>
using freshvector = std::vector<T, uncleared<T>>;

template <class T>
void filled(freshvector<T>& v, std::size_t n, T value) {
  v.clear();
  v.resize(n);
  parallel::forrange(static_cast<std::int64_t>(n), [&](std::int64_t begin, std::int64_t end, int) {
    std::fill(v.data() + begin, v.data() + end, value);
  });
}

// Open addressing over ids (row numbers or group numbers) that the caller compares itself, so
// no key is ever copied out of its table. At most `n` ids go in; the load stays at most one
// half. Each slot keeps 32 bits of the hash beside its id: a probe that meets another key is
// mostly settled without reading that key, which on large tables is a cache miss. The slot
// count is twice `n`, not the next power of two: at ten million ids that saves a third of the
// table, 100 MB. The low half of the hash picks the home slot, the high half is the tag.
class probetable {
 public:
  // Throws std::bad_alloc for 2^32 ids or more: their rows could never be held anyway.
  explicit probetable(std::int64_t n) {
    if (n >= std::int64_t{0xFFFFFFFF}) throw std::bad_alloc();
    filled<std::uint64_t>(slot, std::max<std::size_t>(16, static_cast<std::size_t>(n) * 2), 0);
  }

  // The slot of the id for which `same(id)` holds, or else the free slot where such an id
  // belongs, which the caller fills with put.
  template <class Same>
  std::size_t find(std::uint64_t hash, Same same) const {
    const std::uint64_t tag = hash >> 32;
    std::size_t at = home(hash);
    while (slot[at] != 0 && ((slot[at] >> 32) != tag || !same(id(at))))
      at = at + 1 == slot.size() ? 0 : at + 1;
    return at;
  }

  // The id in a slot that find returned, or -1 when it is free.
  std::int64_t id(std::size_t at) const {
    return static_cast<std::int64_t>(slot[at] & 0xFFFFFFFF) - 1;
  }

  void put(std::size_t at, std::uint64_t hash, std::int64_t id) {
    slot[at] = (hash >> 32 << 32) | static_cast<std::uint64_t>(id + 1);
  }

  // find and put in one, for threads that enter ids into the same table side by side: enters
  // `id` unless an id for which `same(id)` holds is there, and returns the id that is there at
  // the end. Which of two threads' ids for the same key stays is not fixed. The ids that
  // `same` reads must not change meanwhile.
  template <class Same>
  std::int64_t findorput(std::uint64_t hash, std::int64_t id, Same same) {
    const std::uint64_t tag = hash >> 32;
    const std::uint64_t mine = (tag << 32) | static_cast<std::uint64_t>(id + 1);
    std::size_t at = home(hash);
    while (true) {
      std::atomic_ref<std::uint64_t> cell(slot[at]);
      std::uint64_t seen = cell.load(std::memory_order_relaxed);
      // A failed exchange leaves in `seen` what another thread entered there meanwhile.
      if (seen == 0 && cell.compare_exchange_strong(seen, mine, std::memory_order_relaxed)) {
        return id;
      }
      const std::int64_t other = static_cast<std::int64_t>(seen & 0xFFFFFFFF) - 1;
      if ((seen >> 32) == tag && same(other)) return other;
      at = at + 1 == slot.size() ? 0 : at + 1;
    }
  }

  // The slots, for a walk over every id in the table, and a new id for the key in slot `at`.
  std::size_t size() const { return slot.size(); }
  void relabel(std::size_t at, std::int64_t id) {
    slot[at] = (slot[at] >> 32 << 32) | static_cast<std::uint64_t>(id + 1);
  }

  // The high half of the hash of the key in slot `at`; 0 for a free slot.
  std::uint64_t tag(std::size_t at) const { return slot[at] >> 32; }

  // Frees the slots; the table is not read again.
  void release() { freshvector<std::uint64_t>().swap(slot); }

  // Starts loading the slot where a later find with this hash begins.
  void prefetch(std::uint64_t hash) const { builtin::prefetch(&slot[home(hash)]); }

 private:
  // (low half of the hash) * size / 2^32, in two parts: the size may pass 2^32 slots.
  std::size_t home(std::uint64_t hash) const {
    const std::uint64_t low = hash & 0xFFFFFFFF, size = slot.size();
    return static_cast<std::size_t>(low * (size >> 32) + ((low * (size & 0xFFFFFFFF)) >> 32));
  }

  freshvector<std::uint64_t> slot;  // tag << 32 | id + 1; 0 is free
};

// For every column whose header handle appeared in an earlier column, the pair (first column
// of that name, this column). A row passes the equal-column filter exactly when both cells of
// every pair are equal: equality within a name's group follows from each member matching the
// first. Empty when no name repeats.
std::vector<std::pair<std::int64_t, std::int64_t>> samenames(const cellid* header,
                                                             std::int64_t cols);

// True when `row` holds equal handles in both columns of every pair.
inline bool agrees(const cellid* row,
                   const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  for (const auto& [first, other] : pairs) {
    if (row[first] != row[other]) return false;
  }
  return true;
}

// How many sorts have made their keys from the ranks of the texts instead of from the texts:
// for tests, to see that the way they mean to test was taken.
extern std::atomic<std::int64_t> rankedsorts;
// How many of them took the ranks that an earlier sort made: for tests likewise.
extern std::atomic<std::int64_t> sharedrankings;
// How many sorts have packed positions of their first keys into 4 bits, and how many had to
// make their keys again because a row did not fit the plan a sample gave: for tests likewise.
extern std::atomic<std::int64_t> packedsorts, replannedsorts;
// How many sorts have made their first keys from the leading columns only, which a sample of
// the rows found to tell them apart: for tests likewise.
extern std::atomic<std::int64_t> leadingsorts;
// The bytes of grid that a sort wants for each piece of the pool before it ranks the texts;
// tests lower it, so that small tables take that way.
extern std::int64_t rankpage;
// The keys of a run that a sort on ranks sorts by passes from the keys' lowest bits, through
// memory of that size for each thread; larger runs are sorted in place. Tests lower it.
extern std::size_t rankscratch;

// The rows of a join's build side from which the threads enter them into its probe table at
// once. Below it one thread is faster: a table of some tens of megabytes, in the cache or
// close to it, is entered at a few tens of nanoseconds a row, and the shared table's extra
// passes and the threads' writes to the same lines cost more than a second thread saves. Far
// above it, one thread waits on memory for every row. Tests lower it.
extern std::int64_t buildsplit;

// The rows that a chain of joins passes from one step to the next at a time, and the rows of a
// step's input that it probes at a time. Tests lower it.
extern std::int64_t chainblock;

// A join indexes its first table instead of the second when the second has at least this many
// times the first's rows (and nothing keeps the second's index); and a chain joins its first
// table with the second step's table joined to the third when the first table has at least
// this many times the second's rows (and the steps allow it). Below that, the detours do not
// pay. Tests set 0.
extern std::int64_t swapratio;
// How many chains and joins have done so: for tests.
extern std::atomic<std::int64_t> regrouped, swapped;

// sort_no_duplicate for a relation kept as text: each bucket is sorted and cleared of repeated
// rows on a thread, its rows laid out anew in its pages in that order; a bucket of more than 4
// times plainbucketrows rows or plainbucketbytes bytes (store/plain.h), and 4 times the buckets'
// average, is first cut again into buckets of about that size. `final`, when given, is called
// with n each time the first n buckets have become final, n rising, the last time with every
// bucket. From its first call on, rows.buckets keeps its size, and buckets 0 .. n-1 are read
// only.
void sortplain(plainrows& rows, void (*figyelo)(std::int64_t rows),
               const std::function<void(std::size_t buckets)>& final = nullptr);

// Keeps the data rows r for which `keep(r)` holds, closing up in their order. In place. A large
// table is tested on every thread, each closing up the rows of a range of its own, and the
// ranges' rows are then moved together in order: the tests (a comparison reads and converts
// texts) are the work, the move is a copy. `keep` may read row r only, and is called once a row.
template <class Keep>
void keeprows(tablazat& t, Keep keep) {
  if (t.rowcount == 0) return;
  const std::int64_t rows = t.rowcount - 1, cols = t.colcount;
  const int parts = parallel::partsfor(rows);
  const auto closeup = [&](std::int64_t first, std::int64_t last) {
    std::int64_t k = first;
    for (std::int64_t r = first; r < last; ++r) {
      if (!keep(r)) continue;
      if (k != r) std::copy_n(t.row(r), cols, t.row(k));
      ++k;
    }
    return k - first;
  };
  std::int64_t k = 1;
  if (parts <= 1) {
    k += closeup(1, t.rowcount);
  } else {
    const auto firstof = [&](int part) { return 1 + rows * part / parts; };
    std::vector<std::int64_t> kept(static_cast<std::size_t>(parts));
    parallel::run(parts, [&](int part) {
      kept[static_cast<std::size_t>(part)] = closeup(firstof(part), firstof(part + 1));
    });
    for (int part = 0; part < parts; ++part) {
      const std::int64_t n = kept[static_cast<std::size_t>(part)];
      if (n > 0 && k != firstof(part)) std::copy_n(t.row(firstof(part)), n * cols, t.row(k));
      k += n;
    }
  }
  t.cell.resize(static_cast<std::size_t>(k * t.colcount));
  t.rowcount = k;
}

}  // namespace relops
