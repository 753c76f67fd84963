#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/builtins.h"
#include "relops/relops.h"
#include "relops/rows.h"
#include "store/hashing.h"
#include "store/parallel.h"

tablazat tablazat::operator+(const tablazat& other) const {
  assert(rowcount >= 1 && other.rowcount >= 1);
  const std::int64_t mine = std::max<std::int64_t>(rowcount - 1, 0);
  const std::int64_t theirs = std::max<std::int64_t>(other.rowcount - 1, 0);
  std::int64_t rows = 0;
  if (builtin::addoverflow(mine, theirs, &rows) || rows == INT64_MAX) throw std::bad_alloc();
  ++rows;
  const std::int64_t cols = other.colcount;
  // Uncleared, each cell written once, on every thread: cleared and copied on one, the sum of a
  // rule's 3M new rows and the 1M before took 15-20 ms at ten million rows.
  tablazat sum;
  cellsfor(rows, cols);  // refuses a grid too large to hold
  sum.cell = cellgrid(static_cast<std::size_t>(rows * cols));
  sum.rowcount = rows;
  sum.colcount = cols;
  const std::int64_t theircells =
      std::min(static_cast<std::int64_t>(other.cell.size()), (theirs + 1) * cols);
  parallel::forrange(theircells, [&](std::int64_t begin, std::int64_t end, int) {
    std::copy(other.cell.data() + begin, other.cell.data() + end, sum.cell.data() + begin);
  });
  // This table's rows take the argument's width: cut short, or filled out with empty texts.
  const std::int64_t keep = std::min(colcount, cols);
  parallel::forrange(mine, [&](std::int64_t begin, std::int64_t end, int) {
    for (std::int64_t r = begin + 1; r <= end; ++r) {
      cellid* to = sum.row(theirs + r);
      if (keep > 0) std::copy_n(row(r), keep, to);
      std::fill(to + keep, to + cols, ures);
    }
  });
  return sum;
}

namespace relops {
std::atomic<std::int64_t> rankedsorts{0};
std::atomic<std::int64_t> packedsorts{0}, replannedsorts{0}, leadingsorts{0};
std::atomic<std::int64_t> sharedrankings{0};
std::int64_t rankpage = 65536;
std::size_t rankscratch = std::size_t{1} << 19;
}  // namespace relops

namespace {

// Rows are ordered by their key: the row's cells joined with nothing between them. Keys are
// never built. Each row carries 8 bytes of its key; the rows are sorted on those by radix, and
// only runs of rows that tie there read more of their key and are sorted again among
// themselves. Most rows are placed on the first 8 bytes, and each text is read once per level,
// not once per comparison. Bytes that every row shares tell no row from another, so the first
// 8 bytes are the first 8 that differ somewhere, found on a sample and checked on every row.
//
// The key is 12 bytes with 32-bit rows: the chunk is kept in two halves so that it needs no
// 8-byte alignment. After the sort the chunk's place is reused for a mark per row: whether
// the row's whole key equals the one before it, and then whether the row is dropped.
template <class index>
struct sortkey {
  std::uint32_t high, low;
  index row;

  std::uint64_t chunk() const { return std::uint64_t{high} << 32 | low; }
  void setchunk(std::uint64_t c) {
    high = static_cast<std::uint32_t>(c >> 32);
    low = static_cast<std::uint32_t>(c);
  }
  // Byte `b` of the chunk, 0 being the first of the key.
  unsigned byte(int b) const { return (b < 4 ? high >> (24 - 8 * b) : low >> (56 - 8 * b)) & 0xFF; }
};

// The marks left in the chunk once a row's place is known.
constexpr std::uint64_t newkey = 0;   // its key differs from the one before it
constexpr std::uint64_t samekey = 1;  // its key equals the one before it
constexpr std::uint64_t dropped = 2;  // an equal row comes later

// A row whose key ties past its first chunk, its length, and where its key goes on: the column
// and the bytes of it already read. Carried from level to level, so that a row is walked once
// in all, however many levels its ties take; walked from column 0 at each level, two rows of n
// one-byte cells that differ only in the last cost n * n / 8. With a hash of the row's
// handles, which tells cheaply that the rows of a run are alike.
template <class index>
struct resume {
  index row;
  std::uint32_t hash;
  std::uint64_t length, col, skip;
};

constexpr std::size_t chunkbytes = 8;

// The next 8 bytes of the key of `row` from (col, skip) on, zero-padded past its end; moves
// (col, skip) past them.
std::uint64_t readchunk(const cellid* row, std::int64_t cols, std::uint64_t& col,
                        std::uint64_t& skip) {
  std::uint64_t chunk = 0;
  std::size_t filled = 0;
  while (filled < chunkbytes && static_cast<std::int64_t>(col) < cols) {
    const std::string_view t = textof(row[col]);
    const std::size_t take = std::min<std::size_t>(chunkbytes - filled, t.size() - skip);
    for (std::size_t i = 0; i < take; ++i, ++filled) {
      chunk |= std::uint64_t{static_cast<unsigned char>(t[skip + i])} << (56 - 8 * filled);
    }
    skip += take;
    if (skip == t.size()) {
      ++col;
      skip = 0;
    }
  }
  return chunk;
}

// Which bytes of the key the first chunk takes: the first that do not hold the same byte in
// every row, and the positions skipped before the last of them, with the byte each row holds
// there. A position past the end of some key is never skipped.
//
// A position whose bytes all lie in a range of 15 values, as the digits of numbers and ids do,
// takes 4 bits: 0 past the key's end, else the byte's place in the range from 1. The chunk then
// holds up to 16 positions instead of 8, and a radix pass tells 100 pairs of digits apart
// instead of 10 digits. A byte outside its range makes the keys unusable.
struct firstbytes {
  static constexpr std::size_t window = 24;  // how far the sample looks for shared bytes
  static constexpr std::size_t most = 16;    // positions in a chunk
  std::size_t reach = chunkbytes;            // the chunk tells the keys apart up to here
  std::size_t count = chunkbytes;            // positions the chunk takes
  std::int64_t columns = 3;                  // the cells whose texts a key is made of, mostly
  std::size_t at[most] = {0, 1, 2, 3, 4, 5, 6, 7};
  unsigned char narrow[most] = {};  // whether the position takes 4 bits
  unsigned char low[most] = {};     // a narrow position's lowest byte
  int spare = 0;                    // the chunk's low bits that no position takes
  std::size_t skipped = 0;
  std::size_t same[window] = {};
  unsigned char sameas[window] = {};
};

// Copies the first `want` bytes of a row's key to `buf`; returns how many there were.
std::size_t keyhead(const cellid* row, std::int64_t cols, std::size_t want, unsigned char* buf) {
  std::size_t got = 0;
  for (std::int64_t c = 0; c < cols && got < want; ++c) {
    const std::string_view t = textof(row[c]);
    const std::size_t take = std::min(t.size(), want - got);
    std::memcpy(buf + got, t.data(), take);
    got += take;
  }
  return got;
}

// How far into the keys the first chunk need look: to the end of the fewest leading columns
// on which no two rows of a sample agree, as far as the sample's keys reach there, and how many
// columns that is. Rows then tie on their chunks mostly where they tie on those columns, and
// the texts of the other columns, a wait for memory each, are read for those rows only: a
// table keyed by its first column has its keys made from one text a row instead of three.
// Equal texts have equal handles, so the sample compares hashes of the handles, and a pair of
// rows whose hashes agree by chance only makes it read more. It takes 4 sqrt(n) rows: a
// column in which the rows share their values in pairs shows some 16 pairs in it, and one
// that the sample finds no pair in leaves few rows to tie. Whatever it finds, the order is the
// same; only the reading differs.
std::pair<std::size_t, std::int64_t> enough(const tablazat& t) {
  const std::int64_t cols = t.colcount;
  const std::int64_t n = t.rowcount - 1;
  if (n < 4096 || cols < 2) return {SIZE_MAX, cols};
  const auto m = static_cast<std::int64_t>(4 * std::sqrt(static_cast<double>(n)));
  std::vector<std::uint64_t> seen(static_cast<std::size_t>(m));
  for (std::int64_t k = 1; k < cols; ++k) {
    for (std::int64_t i = 0; i < m; ++i)
      seen[static_cast<std::size_t>(i)] = relops::rowhash(t.row(1 + i * n / m), k);
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) continue;
    std::size_t bytes = 0;
    for (std::int64_t i = 0; i < m; ++i) {
      const cellid* row = t.row(1 + i * n / m);
      std::size_t len = 0;
      for (std::int64_t c = 0; c < k; ++c)
        len += textof(row[c]).size();
      bytes = std::max(bytes, len);
    }
    return {bytes, k};
  }
  return {SIZE_MAX, cols};
}

// The bytes that a sample of the rows all share, and with `pack`, the positions whose bytes
// lie in a narrow range, up to `stop` bytes into the keys, and at least one position. A sample
// can be wrong; every row is checked when its key is made.
firstbytes planfirst(const tablazat& t, bool pack, std::size_t stop) {
  constexpr std::size_t window = firstbytes::window;
  const auto n = static_cast<std::uint64_t>(t.rowcount - 1);
  const std::uint64_t samples = std::min<std::uint64_t>(n, 256);
  bool shared[window];
  unsigned char first[window];
  unsigned lo[window], hi[window];  // of the bytes at each position, where keys reach it
  std::fill_n(shared, window, true);
  std::fill_n(lo, window, 255u);
  std::fill_n(hi, window, 0u);
  for (std::uint64_t s = 0; s < samples; ++s) {
    unsigned char buf[window];
    const std::size_t got =
        keyhead(t.row(static_cast<std::int64_t>(1 + s * n / samples)), t.colcount, window, buf);
    for (std::size_t p = 0; p < window; ++p) {
      if (p >= got) {
        shared[p] = false;
        continue;
      }
      lo[p] = std::min<unsigned>(lo[p], buf[p]);
      hi[p] = std::max<unsigned>(hi[p], buf[p]);
      if (s == 0) {
        first[p] = buf[p];
      } else if (shared[p] && buf[p] != first[p]) {  // first[p] unset once a key ended before p
        shared[p] = false;
      }
    }
  }
  firstbytes plan;
  plan.count = 0;
  int bits = 0;
  for (std::size_t p = 0; plan.count < firstbytes::most && (p < stop || plan.count == 0); ++p) {
    if (p < window && shared[p]) {
      plan.same[plan.skipped] = p;
      plan.sameas[plan.skipped++] = first[p];
      continue;
    }
    const bool narrow = pack && p < window && lo[p] <= hi[p] && hi[p] - lo[p] < 15;
    if (bits + (narrow ? 4 : 8) > 64) break;
    bits += narrow ? 4 : 8;
    plan.at[plan.count] = p;
    plan.narrow[plan.count] = narrow;
    if (narrow) {
      // The range round the bytes seen, so that a byte the sample missed may still fit: the
      // digits whole when they are all it saw.
      unsigned low = lo[p] - std::min(lo[p], (14 - (hi[p] - lo[p])) / 2);
      if (lo[p] >= '0' && hi[p] <= '9') low = '0';
      plan.low[plan.count] = static_cast<unsigned char>(std::min(low, 241u));
    }
    ++plan.count;
  }
  plan.spare = 64 - bits;
  plan.reach = plan.at[plan.count - 1] + 1;
  return plan;
}

// Counts the row keys read by a sort for the watcher: each part counts on its own and adds to
// the total once in 4096 keys; only the caller's part tells the watcher, with the total.
struct readcount {
  std::atomic<std::int64_t>& total;
  void (*figyelo)(std::int64_t rows);  // nullptr in the other parts
  std::int64_t mine = 0;

  void one() {
    if (++mine == 4096) flush();
  }
  void flush() {
    const std::int64_t sum = total.fetch_add(mine, std::memory_order_relaxed) + mine;
    if (figyelo != nullptr && mine == 4096) figyelo(sum);
    mine = 0;
  }
};

// Rows are a few cells wide: a loop beats a call to memcmp for each of millions of pairs.
bool samerow(const cellid* a, const cellid* b, std::int64_t cols) {
  for (std::int64_t c = 0; c < cols; ++c) {
    if (a[c] != b[c]) return false;
  }
  return true;
}

// Starts loading the texts of a row that a loop will read a few rows later.
void prefetchrow(const cellid* row, std::int64_t cols) {
  for (std::int64_t c = 0; c < cols; ++c)
    prefetchtext(row[c]);
}

// The first chunk of a row's key by the plan, shifted to the top of the 64 bits; sets `wrong`
// when the row does not hold a byte that the plan skips, or holds one outside a packed range.
std::uint64_t firstchunk(const cellid* row, std::int64_t cols, const firstbytes& plan,
                         bool& wrong) {
  unsigned char buf[firstbytes::window + firstbytes::most];
  const std::size_t got = keyhead(row, cols, plan.reach, buf);
  for (std::size_t s = 0; s < plan.skipped; ++s) {
    const std::size_t p = plan.same[s];
    wrong |= p >= got || buf[p] != plan.sameas[s];
  }
  std::uint64_t chunk = 0;
  for (std::size_t b = 0; b < plan.count; ++b) {
    const std::size_t p = plan.at[b];
    if (plan.narrow[b] == 0) {
      chunk = chunk << 8 | (p < got ? buf[p] : 0);
    } else {
      unsigned code = 0;
      if (p < got) {
        const unsigned place = unsigned{buf[p]} - plan.low[b];  // a byte below wraps past
        wrong |= place > 14;
        code = place + 1;
      }
      chunk = chunk << 4 | (code & 15);
    }
  }
  return chunk << plan.spare;
}

// Calls each(i, chunk, part) for every data row i from 0 on, its first chunk made by the plan,
// on every thread, each thread taking the same range of rows on every call with the same n;
// false when a row's chunk is wrong (firstchunk), and then the chunks are not usable. Counts
// the rows in `counter` when one is given.
template <class Each>
bool eachchunk(const tablazat& t, const firstbytes& plan, readcount* counter, Each each) {
  const std::int64_t cols = t.colcount;
  const std::int64_t n = t.rowcount - 1;
  // The texts that the first chunk reads; the rest of the row is not touched.
  const std::int64_t fetch = std::min({cols, plan.columns, std::int64_t{3}});
  std::atomic<bool> broken{false};
  parallel::forrange(n, [&](std::int64_t begin, std::int64_t end, int part) {
    std::optional<readcount> own;
    if (counter != nullptr && part != 0) own.emplace(readcount{counter->total, nullptr});
    readcount* count = part == 0 ? counter : own ? &*own : nullptr;
    constexpr std::int64_t ahead = 32;
    bool wrong = false;
    for (std::int64_t i = begin; i < end; ++i) {
      if (i + ahead < end) prefetchrow(t.row(i + 1 + ahead), fetch);
      each(i, firstchunk(t.row(i + 1), cols, plan, wrong), part);
      if (count != nullptr) count->one();
    }
    if (own) own->flush();
    if (wrong) broken.store(true, std::memory_order_relaxed);
  });
  return !broken.load();
}

// Makes the first key of every data row; false when the chunks are not usable (eachchunk).
template <class index>
bool firstkeys(const tablazat& t, sortkey<index>* keys, const firstbytes& plan,
               readcount& counter) {
  return eachchunk(t, plan, &counter, [&](std::int64_t i, std::uint64_t chunk, int) {
    keys[i].setchunk(chunk);
    keys[i].row = static_cast<index>(i + 1);
  });
}

template <class key>
bool bychunk(const key& x, const key& y) {
  const std::uint64_t a = x.chunk(), b = y.chunk();
  return a != b ? a < b : x.row < y.row;
}

// Sorts on (chunk, row) by the chunk's bytes from `byte` on, most significant first, in place:
// a row number is never repeated, so the order is the one a stable sort on the chunk gives.
// Moves the keys into the order of their byte `byte` in place, American flag style: count[v]
// keys hold the byte v, and none holds one below lo or above hi.
template <class key>
void scatter(key* keys, const std::size_t* count, int byte, unsigned lo, unsigned hi) {
  std::size_t next[256], stop[256];
  std::size_t sum = 0;
  for (unsigned b = lo; b <= hi; ++b) {
    next[b] = sum;
    sum += count[b];
    stop[b] = sum;
  }
  for (unsigned b = lo; b <= hi; ++b) {
    while (next[b] < stop[b]) {
      key moving = keys[next[b]];
      unsigned home = moving.byte(byte);
      while (home != b) {
        std::swap(moving, keys[next[home]++]);
        home = moving.byte(byte);
      }
      keys[next[b]++] = moving;
    }
  }
}

// Counts the keys by their byte `byte`; returns false when they all hold the same one.
template <class key>
bool histogram(const key* keys, std::size_t n, int byte, std::size_t* count, unsigned& lo,
               unsigned& hi) {
  lo = 255;
  hi = 0;
  std::fill_n(count, 256, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned b = keys[i].byte(byte);
    ++count[b];
    lo = std::min(lo, b);
    hi = std::max(hi, b);
  }
  return lo != hi;
}

// Sorts on (chunk, row) by the chunk's bytes from `byte` on, most significant first, in place:
// a row number is never repeated, so the order is the one a stable sort on the chunk gives.
template <class key>
void radix(key* keys, std::size_t n, int byte) {
  std::size_t count[256];
  unsigned lo = 0, hi = 0;
  for (;;) {
    if (n <= 128 || byte == static_cast<int>(chunkbytes)) {
      std::sort(keys, keys + n, bychunk<key>);
      return;
    }
    if (histogram(keys, n, byte, count, lo, hi)) break;
    ++byte;  // a byte that every key here shares
  }
  scatter(keys, count, byte, lo, hi);
  std::size_t from = 0;
  for (unsigned b = lo; b <= hi; ++b) {
    if (count[b] > 1) radix(keys + from, count[b], byte + 1);
    from += count[b];
  }
}

// A run of keys that radix passes still have to sort from byte `byte` on.
struct keyrun {
  std::size_t first, count;
  int byte;
};

// The same over all threads, for n keys in runs that lie side by side: the biggest runs are
// split on one thread until every run is small beside the whole, and the threads then take
// runs, the largest first, each sorted by leaf(keys, count, byte, part).
template <class key, class Leaf>
void radixruns(key* keys, std::size_t n, std::vector<keyrun> split, Leaf leaf) {
  const int parts = parallel::partsfor(static_cast<std::int64_t>(n));
  if (parts <= 1) {
    for (const keyrun& r : split)
      leaf(keys + r.first, r.count, r.byte, 0);
    return;
  }
  std::vector<keyrun> done;
  const std::size_t small = n / (4 * static_cast<std::size_t>(parts)) + 1;
  while (!split.empty()) {
    const keyrun p = split.back();
    split.pop_back();
    if (p.count <= small || p.byte == static_cast<int>(chunkbytes)) {
      done.push_back(p);
      continue;
    }
    key* at = keys + p.first;
    std::size_t count[256];
    unsigned lo = 0, hi = 0;
    if (!histogram(at, p.count, p.byte, count, lo, hi)) {
      split.push_back({p.first, p.count, p.byte + 1});
      continue;
    }
    scatter(at, count, p.byte, lo, hi);
    std::size_t from = p.first;
    for (unsigned b = lo; b <= hi; ++b) {
      if (count[b] > 1) split.push_back({from, count[b], p.byte + 1});
      from += count[b];
    }
  }
  std::sort(done.begin(), done.end(),
            [](const keyrun& x, const keyrun& y) { return x.count > y.count; });
  std::atomic<std::size_t> taken{0};
  parallel::run(parts, [&](int part) {
    for (std::size_t i; (i = taken.fetch_add(1)) < done.size();)
      leaf(keys + done[i].first, done[i].count, done[i].byte, part);
  });
}

// Sorts n keys, in runs that lie side by side, from each run's byte on.
template <class key>
void radixall(key* keys, std::size_t n, std::vector<keyrun> runs) {
  radixruns(keys, n, std::move(runs),
            [](key* at, std::size_t count, int byte, int) { radix(at, count, byte); });
}

template <class key>
void radixall(key* keys, std::size_t n) {
  radixall(keys, n, {{0, n, 0}});
}

// Each part's count of the keys of each first byte, for keys that parts make over ranges of
// rows in order, and then the place of the part's next key of each first byte.
struct alignas(64) bytecounts {  // a line of its own: each thread counts in its part's
  std::size_t of[256] = {};
};

// Turns the counts into places, a part's keys of a byte after those of the parts before it and
// all after the keys of lower bytes, and returns the runs of keys that share a first byte.
std::vector<keyrun> placesof(std::vector<bytecounts>& next) {
  std::vector<keyrun> runs;
  std::size_t at = 0;
  for (unsigned b = 0; b < 256; ++b) {
    const std::size_t first = at;
    for (bytecounts& part : next)
      at += std::exchange(part.of[b], at);
    if (at - first > 1) runs.push_back({first, at - first, 1});
  }
  return runs;
}

// Makes the first key of every data row as firstkeys does, each in its place in the order of
// the chunks' first bytes, and gives the runs of keys that share a first byte, which are then
// sorted from their second byte on. On one thread, the first radix pass over all the keys took
// 80-90 ms of a sort of 10^7 rows while the other threads waited; here the threads count the
// first bytes of their ranges of rows, and then make their rows' keys again, each key written
// straight to its place. Making the chunks twice costs less than that pass, and no second
// array of keys is needed. Within a first byte, the keys lie in the order of their rows.
template <class index>
bool placedkeys(const tablazat& t, sortkey<index>* keys, const firstbytes& plan, readcount& counter,
                std::vector<keyrun>& runs) {
  std::vector<bytecounts> next(static_cast<std::size_t>(parallel::partsfor(t.rowcount - 1)));
  const bool ok = eachchunk(t, plan, nullptr, [&](std::int64_t, std::uint64_t chunk, int part) {
    ++next[static_cast<std::size_t>(part)].of[chunk >> 56];
  });
  if (!ok) return false;
  runs = placesof(next);
  eachchunk(t, plan, &counter, [&](std::int64_t i, std::uint64_t chunk, int part) {
    sortkey<index>& key = keys[next[static_cast<std::size_t>(part)].of[chunk >> 56]++];
    key.setchunk(chunk);
    key.row = static_cast<index>(i + 1);
  });
  return true;
}

// Places the rows of the keys [first, last), sorted on their first chunk, in the order of
// their whole keys, and marks each key newkey or samekey. Runs of equal chunks are taken one
// at a time: rows alike in every handle are in order already; the others read on from
// `reach` and are sorted among themselves level by level.
template <class index>
class refiner {
 public:
  refiner(const tablazat& table, sortkey<index>* sorted, std::size_t begin, std::size_t end,
          std::size_t from, readcount& count)
      : t(table),
        keys(sorted),
        first(begin),
        last(end),
        reach(from),
        counter(count),
        cols(table.colcount),
        gridahead(begin),
        textahead(begin) {}

  void all() {
    for (std::size_t run = first; run < last;) {
      fetchto(run);
      std::size_t runend = run + 1;
      while (runend < last && keys[runend].chunk() == keys[run].chunk())
        ++runend;
      // Rows with equal handles have equal keys and are in row order already. Compared cell by
      // cell only where that is paid once: at a row's first tie, which each row meets once, and
      // below it where equal hashes promise equal rows.
      if (runend - run == 1 || alikeat(run, runend, [this](std::size_t i) { return toprow(i); })) {
        mark(run, runend);
      } else {
        tiedrun(run, runend);
      }
      run = runend;
    }
  }

 private:
  using key = sortkey<index>;
  static constexpr std::size_t ahead = 8;

  // Depth first, one frame per level, so the frames never outnumber the levels however many
  // runs tie: a frame keeps how far its runs have been scanned.
  struct level {
    std::size_t first, last;
    std::uint64_t end;  // the chunk holds the key up to here
    std::size_t scanned;
    bool sorted;
    bool hashes;  // false below a run whose equal hashes hid different rows
  };

  template <class rowof>
  bool alikeat(std::size_t from, std::size_t to, rowof rowat) const {
    const cellid* one = rowat(from);
    for (std::size_t i = from + 1; i < to; ++i) {
      if (!samerow(one, rowat(i), cols)) return false;
    }
    return true;
  }
  void mark(std::size_t from, std::size_t to) {
    keys[from].setchunk(newkey);
    for (std::size_t i = from + 1; i < to; ++i)
      keys[i].setchunk(samekey);
  }
  const cellid* toprow(std::size_t i) const { return t.row(keys[i].row); }
  const cellid* tiedrow(std::size_t i) const { return t.row(tied[keys[i].row].row); }
  std::uint64_t length(std::size_t i) const { return tied[keys[i].row].length; }

  // Rows are read in the order of the keys, from all over the table, and their texts from all
  // over the pool: each grid row is fetched 32 keys early and its texts 16 keys early, once it
  // is there to say where they are. Only the rows of keys that tie on their chunk are read: a
  // table of distinct first chunks (selection's ten million ids) spent a quarter of its sort
  // fetching rows and texts that nothing read.
  void fetchto(std::size_t i) {
    for (; gridahead < std::min(last, i + 32); ++gridahead) {
      if (ties(gridahead)) builtin::prefetch(t.row(keys[gridahead].row));
    }
    for (; textahead < std::min(last, i + 16); ++textahead) {
      if (ties(textahead)) prefetchrow(t.row(keys[textahead].row), std::min<std::int64_t>(cols, 4));
    }
  }
  // Whether key j shares its chunk with a neighbour, as far as the keys not yet marked tell.
  bool ties(std::size_t j) const {
    return (j > first && keys[j].chunk() == keys[j - 1].chunk()) ||
           (j + 1 < last && keys[j + 1].chunk() == keys[j].chunk());
  }

  // Refines one run of equal first chunks whose rows differ, and gives its keys their rows back.
  void tiedrun(std::size_t run, std::size_t runend) {
    enter(run, runend);
    todo.push_back({run, runend, reach, 0, false, true});
    while (!todo.empty()) {
      level& at = todo.back();
      if (!at.sorted) sortlevel(at);
      if (!scan(at)) todo.pop_back();  // a level pushed by scan makes `at` stale
    }
    for (std::size_t i = run; i < runend; ++i)
      keys[i].row = tied[keys[i].row].row;
    tied.clear();
  }

  // Makes the entries of the run's rows, and has their keys name them.
  void enter(std::size_t run, std::size_t runend) {
    tied.reserve(runend - run);
    for (std::size_t i = run; i < runend; ++i) {
      fetchto(i);
      const cellid* row = t.row(keys[i].row);
      resume<index> w{keys[i].row, static_cast<std::uint32_t>(relops::rowhash(row, cols)), 0, 0, 0};
      for (std::int64_t c = 0; c < cols; ++c) {
        const std::size_t size = textof(row[c]).size();
        if (w.length < reach) {
          const std::size_t take = std::min<std::size_t>(size, reach - w.length);
          if (take == size) {
            ++w.col;
          } else {
            w.skip = take;
          }
        }
        w.length += size;
      }
      keys[i].row = static_cast<index>(tied.size());
      tied.push_back(w);
    }
  }

  void sortlevel(level& at) {
    const std::uint64_t end = at.end;
    // A key that ends within this chunk is a prefix of every longer key with the same
    // chunk, so it comes first; keys that go on tie here and are taken up at the next
    // level. Ties that remain are broken by entry, which keeps equal keys in order.
    const auto before = [&](const key& x, const key& y) {
      if (x.chunk() != y.chunk()) return x.chunk() < y.chunk();
      const std::uint64_t lx = std::min(tied[x.row].length, end + 1);
      const std::uint64_t ly = std::min(tied[y.row].length, end + 1);
      return lx != ly ? lx < ly : x.row < y.row;
    };
    std::sort(keys + at.first, keys + at.last, before);
    at.scanned = at.first;
    at.sorted = true;
  }

  // Scans the level's runs of equal chunks on from where it stopped, until one must be
  // refined a level deeper; returns whether one was, and then `at` is stale.
  bool scan(level& at) {
    const std::uint64_t end = at.end;
    while (at.scanned < at.last) {
      const std::size_t from = at.scanned;
      std::size_t to = from + 1;
      while (to < at.last && keys[to].chunk() == keys[from].chunk())
        ++to;
      at.scanned = to;
      // The keys that go on past this chunk stand together at the end of the run; those that
      // end within it are whole, and equal when their lengths are.
      std::size_t longer = to;
      while (longer > from && length(longer - 1) > end)
        --longer;
      for (std::size_t i = from; i < longer; ++i) {
        keys[i].setchunk(i > from && length(i) == length(i - 1) ? samekey : newkey);
      }
      if (to - longer < 2) {
        if (longer < to) keys[longer].setchunk(newkey);
        continue;
      }
      bool hashes = at.hashes;
      if (hashes) {
        const std::uint32_t hash = tied[keys[longer].row].hash;
        bool same = true;
        for (std::size_t i = longer + 1; i < to && same; ++i)
          same = tied[keys[i].row].hash == hash;
        if (same) {
          if (alikeat(longer, to, [this](std::size_t i) { return tiedrow(i); })) {
            mark(longer, to);
            continue;
          }
          hashes = false;  // they hid different rows: below here, no run is compared again
        }
      }
      readnext(longer, to);
      todo.push_back({longer, to, end + chunkbytes, 0, false, hashes});  // `at` is stale now
      return true;
    }
    return false;
  }

  // Reads the next chunk of the keys [from, to) from where each entry's key goes on.
  void readnext(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i + ahead < to) {
        const resume<index>& w = tied[keys[i + ahead].row];
        builtin::prefetch(t.row(w.row) + w.col);
      }
      resume<index>& w = tied[keys[i].row];
      keys[i].setchunk(readchunk(t.row(w.row), cols, w.col, w.skip));
      counter.one();
    }
  }

  const tablazat& t;
  key* const keys;
  const std::size_t first, last, reach;
  readcount& counter;
  const std::int64_t cols;
  // The rows of the run that is being refined past its first chunk. Its keys name their entry
  // here instead of their row: the entries are made in row order, so the order of rows with
  // equal keys stays the same, and the rows of a run lie next to each other. The rows go back
  // into the keys when the run is done.
  std::vector<resume<index>> tied;
  std::vector<level> todo;
  std::size_t gridahead, textahead;
};

// Cuts [0, n) into one range per part, each cut moved on to the first key for which
// `starts(i)` holds, so that no run is split; calls body(begin, end, part) for each, in
// parallel. Ranges may be empty.
template <class Starts, class Body>
void cutruns(std::size_t n, Starts starts, Body body) {
  const int parts = parallel::partsfor(static_cast<std::int64_t>(n));
  std::vector<std::size_t> cut(static_cast<std::size_t>(parts) + 1, n);
  cut[0] = 0;
  for (int p = 1; p < parts; ++p) {
    std::size_t at = std::max(n * static_cast<std::size_t>(p) / static_cast<std::size_t>(parts),
                              cut[static_cast<std::size_t>(p) - 1]);
    while (at < n && at > 0 && !starts(at))
      ++at;
    cut[static_cast<std::size_t>(p)] = at;
  }
  parallel::run(parts, [&](int part) {
    const auto p = static_cast<std::size_t>(part);
    if (cut[p] < cut[p + 1]) body(cut[p], cut[p + 1], part);
  });
}

// Marks `dropped` every key whose row equals a later row. Equal rows have equal keys, and keys
// marked samekey follow the key they equal, so a row can only equal rows of its own run of
// equal keys; a run is mostly copies of one row, and only a run of different rows that join
// into one key is searched with a hash.
template <class index>
void markduplicates(const tablazat& t, sortkey<index>* keys, std::size_t first, std::size_t last) {
  const std::int64_t cols = t.colcount;
  const auto rowof = [&](std::size_t i) { return t.row(keys[i].row); };
  const auto same = [&](std::size_t i, std::size_t j) { return samerow(rowof(i), rowof(j), cols); };
  for (std::size_t run = first; run < last;) {
    std::size_t end = run + 1;
    while (end < last && keys[end].chunk() == samekey)
      ++end;
    if (end - run > 1) {
      bool copies = true;
      for (std::size_t i = run; i + 1 < end && copies; ++i)
        copies = same(i, end - 1);
      if (copies) {
        for (std::size_t i = run; i + 1 < end; ++i)
          keys[i].setchunk(dropped);
      } else if (end - run <= 32) {
        for (std::size_t i = run; i + 1 < end; ++i) {
          for (std::size_t j = i + 1; j < end; ++j) {
            if (same(i, j)) {
              keys[i].setchunk(dropped);
              break;
            }
          }
        }
      } else {
        relops::probetable seen(static_cast<std::int64_t>(end - run));
        for (std::size_t i = end; i-- > run;) {
          const std::uint64_t hash = relops::rowhash(rowof(i), cols);
          const std::size_t at = seen.find(hash, [&](std::int64_t other) {
            return same(i, run + static_cast<std::size_t>(other));
          });
          if (seen.id(at) == -1) {
            seen.put(at, hash, static_cast<std::int64_t>(i - run));
          } else {
            keys[i].setchunk(dropped);
          }
        }
      }
    }
    run = end;
  }
}

// Copies a row of `bytes` bytes. A copy of a size the compiler knows is a few moves; of a size
// it does not, a call to memmove, which took most of the sort's laying out of ten million rows
// of three cells.
inline void copyrow(std::byte* to, const cellid* from, std::size_t bytes) {
  switch (bytes) {
    case 1 * sizeof(cellid):
      std::memcpy(to, from, 1 * sizeof(cellid));
      break;
    case 2 * sizeof(cellid):
      std::memcpy(to, from, 2 * sizeof(cellid));
      break;
    case 3 * sizeof(cellid):
      std::memcpy(to, from, 3 * sizeof(cellid));
      break;
    case 4 * sizeof(cellid):
      std::memcpy(to, from, 4 * sizeof(cellid));
      break;
    default:
      std::memcpy(to, from, bytes);
  }
}

// Lays the kept rows out in the order of the keys, in the buffer that holds the keys, and
// copies them over the table's grid, which is then cut to them: a new grid of its own would
// be zero-filled first and would stand beside the old one and the keys. The rows' numbers are
// first packed at the buffer's end, each over keys already read; the rows then go to the
// buffer's front in stages, each stage on every thread, as far as the numbers that are still
// to be read allow. `bytes` must be at least keys * sizeof(key), (kept + 1) rows plus one
// number, and two rows plus a number per key (see sortrows).
template <class index>
void layout(tablazat& t, std::byte* buffer, std::size_t bytes, std::size_t n) {
  using key = sortkey<index>;
  const std::int64_t cols = t.colcount;
  const std::size_t rowbytes = sizeof(cellid) * static_cast<std::size_t>(cols);
  const auto keyat = [buffer](std::size_t i) {
    key k;
    std::memcpy(&k, buffer + i * sizeof(key), sizeof(key));
    return k;
  };
  // The kept keys before each block of keys, counted on every thread: on one thread, counting
  // and packing took 25 ms of a sort of 10^7 rows while the other threads waited.
  constexpr std::size_t block = std::size_t{1} << 16;
  const std::size_t blocks = (n + block - 1) / block;
  // Calls each(b) for the blocks [lo, hi), cut over the threads by their keys.
  const auto eachblock = [&](std::size_t lo, std::size_t hi, auto each) {
    const auto parts = static_cast<std::size_t>(
        std::min<std::int64_t>(parallel::partsfor(static_cast<std::int64_t>((hi - lo) * block)),
                               static_cast<std::int64_t>(hi - lo)));
    parallel::run(static_cast<int>(parts), [&](int part) {
      const auto k = static_cast<std::size_t>(part);
      for (std::size_t b = lo + (hi - lo) * k / parts; b < lo + (hi - lo) * (k + 1) / parts; ++b)
        each(b);
    });
  };
  std::vector<std::size_t> before(blocks + 1, 0);
  eachblock(0, blocks, [&](std::size_t b) {
    std::size_t count = 0;
    for (std::size_t i = b * block; i < std::min(n, (b + 1) * block); ++i)
      count += keyat(i).chunk() != dropped;
    before[b + 1] = count;
  });
  std::partial_sum(before.begin(), before.end(), before.begin());
  const std::size_t kept = before[blocks];
  const std::size_t numbers = bytes - kept * sizeof(index);
  // A block's numbers, back to front: each lands on or above its own key, over keys already
  // read (the sizes promise it), so a block alone is safe in any case.
  const auto pack = [&](std::size_t b) {
    std::size_t m = before[b + 1];
    for (std::size_t i = std::min(n, (b + 1) * block); i-- > b * block;) {
      const key k = keyat(i);
      if (k.chunk() == dropped) continue;
      --m;
      std::memcpy(buffer + numbers + m * sizeof(index), &k.row, sizeof(index));
    }
  };
  // From the top down, in stages: the blocks of a stage write only above the keys of every
  // block not yet packed, so they go on every thread at once. With few rows dropped the
  // numbers stand just above the keys' top, and the stages grow about threefold each time.
  for (std::size_t hi = blocks; hi > 0;) {
    const std::size_t top = std::min(n, hi * block) * sizeof(key);
    std::size_t lo = hi;
    while (lo > 0 && numbers + before[lo - 1] * sizeof(index) >= top)
      --lo;
    if (lo == hi) {
      pack(--hi);
      continue;
    }
    eachblock(lo, hi, pack);
    hi = lo;
  }
  std::memcpy(buffer, t.row(0), rowbytes);
  const auto source = [&](std::size_t r) {  // the row that goes to output row r
    index row;
    std::memcpy(&row, buffer + numbers + (r - 1) * sizeof(index), sizeof(index));
    return static_cast<std::int64_t>(row);
  };
  for (std::size_t done = 1; done <= kept;) {
    // Rows up to `upto` end before the first number this stage reads; the sizes promise one.
    const std::size_t fit = (numbers + (done - 1) * sizeof(index)) / rowbytes;
    const std::size_t upto = fit > done ? std::min(kept, fit - 1) : done;
    parallel::forrange(static_cast<std::int64_t>(upto - done + 1),
                       [&](std::int64_t begin, std::int64_t end, int) {
                         constexpr std::int64_t ahead = 16;
                         const std::size_t first = done + static_cast<std::size_t>(begin);
                         const std::size_t last = done + static_cast<std::size_t>(end);
                         for (std::size_t r = first; r < last; ++r) {
                           if (r + ahead < last) builtin::prefetch(t.row(source(r + ahead)));
                           copyrow(buffer + r * rowbytes, t.row(source(r)), rowbytes);
                         }
                       });
    done = upto + 1;
  }
  const std::size_t total = (kept + 1) * rowbytes;
  parallel::forrange(static_cast<std::int64_t>(total / rowbytes),
                     [&](std::int64_t begin, std::int64_t end, int) {
                       std::memcpy(t.cell.data() + begin * cols, buffer + begin * rowbytes,
                                   static_cast<std::size_t>(end - begin) * rowbytes);
                     });
  t.rowcount = static_cast<std::int64_t>(kept) + 1;
  t.cell.resize(static_cast<std::size_t>(t.rowcount * cols));
}

// Keys from ranks. When a table holds few texts for its cells, as a join's result does, each
// text is given its place among them once, and a row's key is the places of its cells side by
// side in one word: the rows then sort by radix alone, and two rows tie only where their handles
// all agree. The key then is the row: the rows are sorted as keys alone, and made again from
// them at the end, so that no text and no row of the grid is read once the keys are made. The
// order is the same only when no text is the start of another (as "ab" is of "abc": the key of
// (ab,c) comes before that of (abc,a), where the places would put it after); otherwise the keys
// are made from the texts.
class ranking {
 public:
  // Each text is ranked once and each cell looks its rank up: that pays for texts a few times
  // fewer than the rows, whose keys the sort otherwise reads from the texts. An eighth of the
  // rows at most; or a third, where the texts are so many that a read of one waits for memory
  // (path's 10M edges among 2.5M texts sort by ranks in 620-710 ms against 770-790 ms from the
  // texts, and filters' 3.3M among 0.8M in 100 ms more than from the texts).
  static bool fewtexts(std::size_t texts, std::size_t rows) {
    constexpr std::size_t many = std::size_t{1} << 20;
    return texts <= rows / 8 || (texts >= many && texts <= rows / 3);
  }

  // Large tables only: on a small one the texts are read a few times at most anyway, and the
  // marks of the texts in use, a 64 KiB page for each piece of the pool that the cells use,
  // must not cost more than the grid is large. With too many texts in the pool, the table may
  // hold too many of them too, and the marks would be made for nothing, beside the sort's
  // buffer.
  static bool pays(const tablazat& t) {
    const std::int64_t n = t.rowcount - 1;
    return n >= 4096 && t.colcount <= 8 && fewtexts(poolsize(), static_cast<std::size_t>(n)) &&
           n * t.colcount * static_cast<std::int64_t>(sizeof(cellid)) >=
               static_cast<std::int64_t>(pool::pieces.size()) * relops::rankpage;
  }

  // A bit per handle of one piece of the pool, made only for the pieces that a table's cells
  // use.
  using page = std::vector<std::uint64_t>;
  // The texts that the table's cells hold: a page for each piece of the pool.
  static std::vector<page> mark(const tablazat& t);

  // Ranks the texts marked, those of a table of n data rows; false when they are many beside
  // the rows or one starts another.
  bool rank(std::vector<page> marked, std::size_t n);
  // Whether every text marked has a rank here.
  bool covers(const std::vector<page>& marked) const;
  // Makes the keys for rows of `columns` cells; false when their ranks do not fit in a word
  // side by side.
  bool use(std::int64_t columns);

  // The ranks of a row's cells, the first column's in the highest bits.
  std::uint64_t key(const cellid* row) const {
    std::uint64_t k = 0;
    for (std::int64_t c = 0; c < cols; ++c)
      k = k << width | rankof(row[c]);
    return k << (64 - width * cols);
  }
  // The bits of a key that its ranks take, from the highest down.
  std::int64_t bits() const { return width * cols; }
  // The first byte of a row's key, from the ranks of as few columns as hold it.
  unsigned lead(const cellid* row) const {
    std::uint64_t k = 0;
    for (std::int64_t c = 0; c < leadcols; ++c)
      k = k << width | rankof(row[c]);
    return static_cast<unsigned>((k << (64 - width * leadcols)) >> 56);
  }
  void prefetch(const cellid* row, std::int64_t upto) const {
    for (std::int64_t c = 0; c < upto; ++c)
      builtin::prefetch(&ranks[slotof(row[c])]);
  }
  void prefetch(const cellid* row) const { prefetch(row, cols); }
  void prefetchlead(const cellid* row) const { prefetch(row, leadcols); }
  // Starts loading the handles of the texts of key `k`, for an unkey a few keys later: the
  // keys are in order, but their later columns' ranks lie all over.
  void prefetchtexts(std::uint64_t k) const {
    for (std::int64_t c = 0; c < cols; ++c, k <<= width)
      builtin::prefetch(&texts[static_cast<std::size_t>(k >> (64 - width))]);
  }
  // The row whose key `k` is.
  void unkey(std::uint64_t k, cellid* row) const {
    for (std::int64_t c = 0; c < cols; ++c, k <<= width)
      row[c] = texts[static_cast<std::size_t>(k >> (64 - width))];
  }

 private:
  static constexpr std::size_t pagewords = (std::size_t{1} << pool::piecebits) / 64;

  // The rank of a handle in use: one probe of an open-addressed table mostly, which is what
  // reading the first bytes of its text would cost.
  std::uint32_t rankof(cellid c) const {
    for (std::size_t at = slotof(c);; at = (at + 1) & (ranks.size() - 1)) {
      if (static_cast<cellid>(ranks[at]) == c)
        return static_cast<std::uint32_t>(ranks[at] >> 32) - 1;
      assert(ranks[at] != 0 && "every cell's text has a rank");
    }
  }
  std::size_t slotof(cellid c) const {
    return static_cast<std::size_t>((c * hashing::golden) >> (64 - std::countr_zero(ranks.size())));
  }

  std::vector<page> pages;  // the texts ranked
  std::int64_t cols = 0;
  std::int64_t leadcols = 0;  // the columns that the key's first byte draws on
  int width = 0;              // bits of a rank
  std::vector<cellid> texts;  // the handles in use: in handle order, then in rank order
  relops::freshvector<std::uint64_t> ranks;  // rank + 1 << 32 | handle; 0 is free
};

bool keeping = false;                // a rank scope lives
std::unique_ptr<ranking> keptranks;  // the ranks that it keeps

std::vector<ranking::page> ranking::mark(const tablazat& t) {
  // Pages per part: a few parts are enough for a pass that takes a fraction of the sort.
  const int parts = std::min(parallel::partsfor(t.rowcount - 1), 4);
  std::vector<std::vector<page>> own(static_cast<std::size_t>(parts));
  const std::int64_t cells = (t.rowcount - 1) * t.colcount;
  parallel::run(parts, [&](int part) {
    std::vector<page>& mine = own[static_cast<std::size_t>(part)];
    mine.resize(pool::pieces.size());
    const cellid* grid = t.row(1);
    for (std::int64_t i = cells * part / parts; i < cells * (part + 1) / parts; ++i) {
      page& bits = mine[grid[i] >> pool::piecebits];
      if (bits.empty()) bits.assign(pagewords, 0);
      bits[(grid[i] & ((1u << pool::piecebits) - 1)) >> 6] |= std::uint64_t{1} << (grid[i] & 63);
    }
  });
  std::vector<page>& pages = own[0];
  for (std::size_t k = 0; k < pages.size(); ++k) {
    page& bits = pages[k];
    for (std::size_t part = 1; part < own.size(); ++part) {
      const page& other = own[part][k];
      if (other.empty()) continue;
      if (bits.empty()) bits.assign(pagewords, 0);
      for (std::size_t w = 0; w < pagewords; ++w)
        bits[w] |= other[w];
    }
  }
  return std::move(own[0]);
}

bool ranking::covers(const std::vector<page>& marked) const {
  for (std::size_t k = 0; k < marked.size(); ++k) {
    if (marked[k].empty()) continue;
    if (k >= pages.size() || pages[k].empty()) return false;
    for (std::size_t w = 0; w < pagewords; ++w) {
      if ((marked[k][w] & ~pages[k][w]) != 0) return false;
    }
  }
  return true;
}

bool ranking::use(std::int64_t columns) {
  if (width * columns > 64) return false;
  cols = columns;
  leadcols = std::min<std::int64_t>(cols, (8 + width - 1) / width);
  return true;
}

bool ranking::rank(std::vector<page> marked, std::size_t n) {
  pages = std::move(marked);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    for (std::size_t w = 0; w < pages[k].size(); ++w) {
      for (std::uint64_t left = pages[k][w]; left != 0; left &= left - 1) {
        texts.push_back(static_cast<cellid>((k << pool::piecebits) + w * 64 +
                                            static_cast<std::size_t>(std::countr_zero(left))));
      }
    }
  }
  width = std::max(1, static_cast<int>(std::bit_width(texts.size() - 1)));
  if (!fewtexts(texts.size(), n)) return false;
  // The texts are sorted by radix passes over 8 of their bytes, those after the bytes that
  // every text starts with, and only texts that tie there by their whole texts; no two texts
  // are equal, so the order is the texts' own.
  const std::string_view one = textof(texts[0]);
  std::vector<std::size_t> sharedby(static_cast<std::size_t>(parallel::threads()), one.size());
  const auto eachtext = [&](auto body) {
    parallel::forrange(static_cast<std::int64_t>(texts.size()), [&](std::int64_t begin,
                                                                    std::int64_t end, int part) {
      for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i)
        body(i, static_cast<std::size_t>(part));
    });
  };
  eachtext([&](std::size_t i, std::size_t part) {
    const std::string_view x = textof(texts[i]);
    std::size_t& shared = sharedby[part];
    shared = std::min(shared, x.size());
    while (shared > 0 && x.compare(0, shared, one, 0, shared) != 0)
      --shared;
  });
  const std::size_t skip = *std::min_element(sharedby.begin(), sharedby.end());
  const auto headof = [&](std::size_t i) {
    const std::string_view x = textof(texts[i]);
    std::uint64_t head = 0;
    for (std::size_t b = skip; b < skip + chunkbytes; ++b)
      head = head << 8 | (b < x.size() ? static_cast<unsigned char>(x[b]) : 0);
    return head;
  };
  relops::freshvector<sortkey<std::uint32_t>> order(texts.size());
  if (parallel::partsfor(static_cast<std::int64_t>(texts.size())) > 1) {
    // Each key straight to its first byte's place, as the rows' keys are (placedkeys).
    std::vector<bytecounts> next(static_cast<std::size_t>(parallel::threads()));
    eachtext([&](std::size_t i, std::size_t part) { ++next[part].of[headof(i) >> 56]; });
    std::vector<keyrun> runs = placesof(next);
    eachtext([&](std::size_t i, std::size_t part) {
      const std::uint64_t head = headof(i);
      sortkey<std::uint32_t>& key = order[next[part].of[head >> 56]++];
      key.setchunk(head);
      key.row = static_cast<std::uint32_t>(i);
    });
    radixall(order.data(), order.size(), std::move(runs));
  } else {
    eachtext([&](std::size_t i, std::size_t) {
      order[i].setchunk(headof(i));
      order[i].row = static_cast<std::uint32_t>(i);
    });
    radixall(order.data(), order.size());
  }
  const auto textat = [&](std::size_t i) { return textof(texts[order[i].row]); };
  cutruns(
      order.size(), [&](std::size_t i) { return order[i].chunk() != order[i - 1].chunk(); },
      [&](std::size_t begin, std::size_t end, int) {
        for (std::size_t first = begin; first < end;) {
          std::size_t last = first + 1;
          while (last < end && order[last].chunk() == order[first].chunk())
            ++last;
          if (last - first > 1) {
            std::sort(order.begin() + static_cast<std::ptrdiff_t>(first),
                      order.begin() + static_cast<std::ptrdiff_t>(last),
                      [&](const auto& x, const auto& y) {
                        return textof(texts[x.row]) < textof(texts[y.row]);
                      });
          }
          first = last;
        }
      });
  // A text can start the next one only if its 8 bytes agree with the next one's up to where
  // they differ and are zeros from there on, as a text's bytes past its end are: the texts
  // themselves are read only for such pairs.
  std::atomic<bool> prefix{false};
  parallel::forrange(
      static_cast<std::int64_t>(order.size()) - 1, [&](std::int64_t begin, std::int64_t end, int) {
        for (auto i = static_cast<std::size_t>(begin) + 1;
             i <= static_cast<std::size_t>(end) && !prefix.load(std::memory_order_relaxed); ++i) {
          const std::uint64_t a = order[i - 1].chunk(), b = order[i].chunk();
          const std::uint64_t rest = a << (a == b ? 0 : std::countl_zero(a ^ b) / 8 * 8);
          if ((a == b || rest == 0) && textat(i).starts_with(textat(i - 1))) prefix = true;
        }
      });
  if (prefix) return false;
  std::vector<cellid> inorder(order.size());
  relops::filled<std::uint64_t>(ranks, std::bit_ceil(order.size() + order.size() / 2 + 1), 0);
  // Entered on every thread, each entry a wait for memory: on one thread, ranking the texts of
  // path's result at 10^7 rows held the others up for some 50 ms. No two entries are of one
  // text, so a slot that another thread takes first only sends an entry on to the next, and
  // lookups find the same ranks wherever their entries lie.
  parallel::forrange(
      static_cast<std::int64_t>(order.size()), [&](std::int64_t begin, std::int64_t end, int) {
        for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
          const cellid c = texts[order[i].row];
          const std::uint64_t entry = (std::uint64_t{i} + 1) << 32 | c;
          for (std::size_t at = slotof(c);; at = (at + 1) & (ranks.size() - 1)) {
            std::uint64_t free = 0;
            if (std::atomic_ref<std::uint64_t>(ranks[at]).compare_exchange_strong(
                    free, entry, std::memory_order_relaxed)) {
              break;
            }
          }
          inorder[i] = c;
        }
      });
  texts.swap(inorder);
  return true;
}

// A key that is the whole row: equal keys are equal rows, so their order among themselves
// does not show.
struct rowkey {
  std::uint64_t whole;

  std::uint64_t chunk() const { return whole; }
  unsigned byte(int b) const { return static_cast<unsigned>(whole >> (56 - 8 * b)) & 0xFF; }
};

template <>
bool bychunk<rowkey>(const rowkey& x, const rowkey& y) {
  return x.whole < y.whole;
}

// Sorts keys that agree in their bits from `top` up and hold none below `low`, by passes over
// 11 of their bits at a time from the lowest, each moving them between `keys` and `scratch`.
// The passes over a run that fits the cache read it twice each, in order, where the in-place
// passes over its bytes would chase each key to its place; the keys of a join's result leave
// most of a word's bits to sort.
void lowfirst(rowkey* keys, std::size_t n, std::vector<rowkey>& scratch, int low, int top) {
  if (n <= 64 || top <= low) {
    std::sort(keys, keys + n, bychunk<rowkey>);
    return;
  }
  constexpr int bits = 11;
  constexpr std::size_t values = std::size_t{1} << bits;
  const int passes = (top - low + bits - 1) / bits;
  std::vector<std::uint32_t> count(static_cast<std::size_t>(passes) * values, 0);
  const auto digit = [&](std::uint64_t k, int pass) {
    return static_cast<std::size_t>(k >> (low + pass * bits)) & (values - 1);
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (int pass = 0; pass < passes; ++pass)
      ++count[static_cast<std::size_t>(pass) * values + digit(keys[i].whole, pass)];
  }
  if (scratch.size() < n) scratch.resize(n);
  rowkey* from = keys;
  rowkey* to = scratch.data();
  for (int pass = 0; pass < passes; ++pass) {
    std::uint32_t* place = count.data() + static_cast<std::size_t>(pass) * values;
    if (place[digit(from[0].whole, pass)] == n) continue;  // every key holds the same digit
    std::uint32_t sum = 0;
    for (std::size_t v = 0; v < values; ++v)
      sum += std::exchange(place[v], sum);
    for (std::size_t i = 0; i < n; ++i)
      to[place[digit(from[i].whole, pass)]++] = from[i];
    std::swap(from, to);
  }
  if (from != keys) std::copy(from, from + n, keys);
}

// Sorts the data rows by the ranks of their texts, and with `unique` keeps one of each run of
// equal rows; false, the table untouched, when the ranks do not serve (see ranking).
bool sortranked(tablazat& t, bool unique, void (*figyelo)(std::int64_t rows)) {
  if (!ranking::pays(t)) return false;
  const auto n = static_cast<std::size_t>(t.rowcount - 1);
  std::unique_ptr<rowkey[]> keys;
  {
    // The ranks of an earlier table serve when they cover this one's texts; else the ranks go
    // at the end, unless a scope keeps them for the tables after this one.
    std::vector<ranking::page> marked = ranking::mark(t);
    std::unique_ptr<ranking> made;
    if (keptranks == nullptr || !keptranks->covers(marked)) {
      keptranks.reset();  // nor would they serve the tables after this one
      made = std::make_unique<ranking>();
      if (!made->rank(std::move(marked), n)) return false;
    }
    ranking& ranked = made != nullptr ? *made : *keptranks;
    if (!ranked.use(t.colcount)) return false;
    if (made == nullptr) relops::sharedrankings.fetch_add(1, std::memory_order_relaxed);
    relops::rankedsorts.fetch_add(1, std::memory_order_relaxed);
    keys.reset(new rowkey[n]);
    std::atomic<std::int64_t> total{0};
    readcount counter{total, figyelo};
    // Each key goes straight to its place among the keys of its first byte: a first pass
    // counts the rows by that byte, which the ranks of the first column mostly hold, and the
    // second makes the keys. That saves the sort's first pass, which took one thread over
    // every key, and leaves runs that the threads sort side by side. The cells of a join's
    // result lie all over the rank table: each row's ranks are fetched some rows early (64
    // rows made path's passes at 10^7 6% faster than 16, 4 alternating runs).
    constexpr std::size_t ahead = 64;
    const int parts = parallel::partsfor(static_cast<std::int64_t>(n));
    const auto from = [&](int part) {
      return n * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts);
    };
    std::vector<bytecounts> next(static_cast<std::size_t>(parts));
    parallel::run(parts, [&](int part) {
      std::size_t* count = next[static_cast<std::size_t>(part)].of;
      const std::size_t end = from(part + 1);
      for (std::size_t i = from(part); i < end; ++i) {
        if (i + ahead < end) ranked.prefetchlead(t.row(static_cast<std::int64_t>(i + 1 + ahead)));
        ++count[ranked.lead(t.row(static_cast<std::int64_t>(i + 1)))];
      }
    });
    std::vector<keyrun> runs = placesof(next);
    parallel::run(parts, [&](int part) {
      std::size_t* place = next[static_cast<std::size_t>(part)].of;
      readcount own{total, nullptr};
      readcount& count = part == 0 ? counter : own;
      const std::size_t end = from(part + 1);
      for (std::size_t i = from(part); i < end; ++i) {
        if (i + ahead < end) ranked.prefetch(t.row(static_cast<std::int64_t>(i + 1 + ahead)));
        const std::uint64_t k = ranked.key(t.row(static_cast<std::int64_t>(i + 1)));
        keys[place[k >> 56]++].whole = k;
        count.one();
      }
      if (part != 0) own.flush();
    });
    std::vector<std::vector<rowkey>> scratch(static_cast<std::size_t>(parts));
    const int low = static_cast<int>(64 - ranked.bits());
    radixruns(keys.get(), n, std::move(runs),
              [&](rowkey* run, std::size_t count, int byte, int part) {
                if (count <= relops::rankscratch) {
                  lowfirst(run, count, scratch[static_cast<std::size_t>(part)], low, 64 - 8 * byte);
                } else {
                  radix(run, count, byte);
                }
              });
    scratch.clear();
    // The grid is made again from the keys, over itself: each part counts the rows it keeps,
    // then writes them where the parts before it end.
    std::vector<std::size_t> kept(static_cast<std::size_t>(parts) + 1, 0);
    const auto keeps = [&](std::size_t i) {
      return !unique || i == 0 || keys[i].whole != keys[i - 1].whole;
    };
    parallel::run(parts, [&](int part) {
      std::size_t count = 0;
      for (std::size_t i = from(part); i < from(part + 1); ++i)
        count += keeps(i);
      kept[static_cast<std::size_t>(part) + 1] = count;
    });
    for (int part = 0; part < parts; ++part)
      kept[static_cast<std::size_t>(part) + 1] += kept[static_cast<std::size_t>(part)];
    parallel::run(parts, [&](int part) {
      std::int64_t r = 1 + static_cast<std::int64_t>(kept[static_cast<std::size_t>(part)]);
      const std::size_t end = from(part + 1);
      for (std::size_t i = from(part); i < end; ++i) {
        if (i + ahead < end) ranked.prefetchtexts(keys[i + ahead].whole);
        if (keeps(i)) ranked.unkey(keys[i].whole, t.row(r++));
      }
    });
    t.rowcount = static_cast<std::int64_t>(kept.back()) + 1;
    if (made != nullptr && keeping) keptranks = std::move(made);
  }
  keys.reset();
  t.cell.resize(static_cast<std::size_t>(t.rowcount * t.colcount));
  return true;
}

// Sorts the data rows, and with `unique` drops every row equal to a later one; `index` holds
// a row number.
template <class index>
void sortrows(tablazat& t, bool unique, void (*figyelo)(std::int64_t rows)) {
  using key = sortkey<index>;
  const std::int64_t cols = t.colcount;
  const auto n = static_cast<std::size_t>(t.rowcount - 1);
  const std::size_t rowbytes = sizeof(cellid) * static_cast<std::size_t>(cols);
  // One buffer holds the keys and then the new grid, with the row numbers behind it (see
  // layout), so the sort's peak is the table and one buffer.
  const std::size_t bytes = std::max(
      {n * sizeof(key), (n + 1) * rowbytes + sizeof(index), 2 * rowbytes + n * sizeof(index)});
  std::unique_ptr<std::byte[]> buffer(new std::byte[bytes]);
  auto* keys = reinterpret_cast<key*>(buffer.get());
  std::atomic<std::int64_t> total{0};
  readcount counter{total, figyelo};
  // The sample may have missed a row: one with a byte outside a packed position's range has
  // the keys made again without packing, and one without a byte taken for shared, from every
  // byte, 8 bits each.
  const std::pair<std::size_t, std::int64_t> leading = enough(t);
  if (leading.second < t.colcount) {
    relops::leadingsorts.fetch_add(1, std::memory_order_relaxed);
  }
  const auto planned = [&](bool pack) {
    firstbytes made = planfirst(t, pack, leading.first);
    made.columns = leading.second;
    return made;
  };
  firstbytes plan = planned(true);
  if (std::count(plan.narrow, plan.narrow + plan.count, 1) > 0) {
    relops::packedsorts.fetch_add(1, std::memory_order_relaxed);
  }
  const bool threaded = parallel::partsfor(static_cast<std::int64_t>(n)) > 1;
  std::vector<keyrun> runs = {{0, n, 0}};  // placedkeys leaves runs from the second byte
  const auto made = [&] {
    return threaded ? placedkeys(t, keys, plan, counter, runs) : firstkeys(t, keys, plan, counter);
  };
  if (!made()) {
    relops::replannedsorts.fetch_add(1, std::memory_order_relaxed);
    plan = planned(false);
    if (!made()) {
      plan = firstbytes{};
      made();
    }
  }
  radixall(keys, n, std::move(runs));
  cutruns(
      n, [&](std::size_t i) { return keys[i].chunk() != keys[i - 1].chunk(); },
      [&](std::size_t begin, std::size_t end, int part) {
        readcount own{total, nullptr};
        refiner<index>(t, keys, begin, end, plan.reach, part == 0 ? counter : own).all();
        if (part != 0) own.flush();
      });
  if (unique) {
    cutruns(
        n, [&](std::size_t i) { return keys[i].chunk() == newkey; },
        [&](std::size_t begin, std::size_t end, int) { markduplicates(t, keys, begin, end); });
  }
  layout<index>(t, buffer.get(), bytes, n);
}

void sortwith(tablazat& t, bool unique, void (*figyelo)(std::int64_t rows)) {
  if (t.rowcount >= 3 && t.colcount > 0) {
    if (sortranked(t, unique, figyelo)) return;
    if (t.rowcount - 1 <= 0xFFFFFFFF) {
      sortrows<std::uint32_t>(t, unique, figyelo);
    } else {
      sortrows<std::uint64_t>(t, unique, figyelo);
    }
  } else if (unique) {
    t.no_duplicate();
  }
}

}  // namespace

void tablazat::sort(void (*figyelo)(std::int64_t rows)) {
  assert(rowcount >= 1);
  sortwith(*this, false, figyelo);
}

namespace relops {
rankscope::rankscope() { keeping = true; }
rankscope::~rankscope() {
  keeping = false;
  keptranks.reset();
}
}  // namespace relops

void sort_no_duplicate(tablazat& t, void (*figyelo)(std::int64_t rows),
                       const std::function<void(std::size_t buckets)>& final) {
  assert(t.rowcount >= 1);
  if (t.plain != nullptr) {
    relops::sortplain(*t.plain, figyelo, final);
    return;
  }
  sortwith(t, true, figyelo);
}

void tablazat::no_duplicate() {
  assert(rowcount >= 1);
  if (rowcount < 3) return;
  if (colcount == 0) {
    rowcount = 2;  // all rows without cells are equal, and the last of them stays
    return;
  }
  // Walking from the last row back, a row is a duplicate exactly when an equal row was met
  // already, which is an equal row later in the table.
  std::vector<char> later(static_cast<std::size_t>(rowcount), 0);
  relops::probetable seen(rowcount - 1);
  // Each row's hash is made once, `ahead` rows early, when its slot is fetched; a ring keeps
  // it until the row's turn.
  constexpr std::int64_t ahead = 16;
  std::uint64_t hashes[ahead];
  const auto slotof = [](std::int64_t r) { return static_cast<std::size_t>(r % ahead); };
  for (std::int64_t r = rowcount - 1; r >= 1 && r > rowcount - 1 - ahead; --r) {
    hashes[slotof(r)] = relops::rowhash(row(r), colcount);
    seen.prefetch(hashes[slotof(r)]);
  }
  for (std::int64_t r = rowcount - 1; r >= 1; --r) {
    const cellid* cur = row(r);
    const std::uint64_t hash = hashes[slotof(r)];
    if (r - ahead >= 1) {
      hashes[slotof(r - ahead)] = relops::rowhash(row(r - ahead), colcount);
      seen.prefetch(hashes[slotof(r - ahead)]);
    }
    const std::size_t at = seen.find(
        hash, [&](std::int64_t other) { return std::equal(cur, cur + colcount, row(other)); });
    if (seen.id(at) == -1) {
      seen.put(at, hash, r);
    } else {
      later[r] = 1;
    }
  }
  relops::keeprows(*this, [&](std::int64_t r) { return later[r] == 0; });
}
