#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/builtins.h"
#include "relops/compare.h"
#include "relops/relops.h"
#include "relops/rows.h"
#include "store/parallel.h"
#include "text/text.h"

namespace relops {

// Measured on two cores: 10M rows of distinct keys took 1.3-1.5 s on one thread and 0.97 s on
// two; 10M rows in 2.5M groups 0.63-0.84 s on either; 3.3M rows in 0.8M groups 0.15-0.30 s on
// one and 0.35 s on two; two hundred tables of 1M rows 6 s on one and 8 s on two.
std::int64_t buildsplit = std::int64_t{1} << 23;

// A block of a few thousand rows of two or three cells stays in the cache between the step
// that makes it and the one that reads it.
std::int64_t chainblock = std::int64_t{1} << 13;

std::int64_t swapratio = 4;
std::atomic<std::int64_t> regrouped{0}, swapped{0};

std::vector<std::pair<std::int64_t, std::int64_t>> samenames(const cellid* header,
                                                             std::int64_t cols) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  std::unordered_map<cellid, std::int64_t> first;
  first.reserve(static_cast<std::size_t>(cols));
  for (std::int64_t c = 0; c < cols; ++c) {
    const auto [at, fresh] = first.emplace(header[c], c);
    if (!fresh) pairs.emplace_back(at->second, c);
  }
  return pairs;
}

}  // namespace relops

namespace {

std::int64_t datarows(const tablazat& t) { return std::max<std::int64_t>(t.rowcount - 1, 0); }

// The product's header row: a's names, then b's. A table without even a header row leaves
// the empty names that a fresh table holds.
void putheader(tablazat& p, const tablazat& a, const tablazat& b) {
  if (p.rowcount == 0) return;
  if (a.rowcount > 0) std::copy_n(a.row(0), a.colcount, p.row(0));
  if (b.rowcount > 0) std::copy_n(b.row(0), b.colcount, p.row(0) + a.colcount);
}

// Adds one to a row count that already fits in memory as a grid; a count past the integer
// range is a table that could never be held.
std::int64_t withheader(std::int64_t rows) {
  if (rows == INT64_MAX) throw std::bad_alloc();
  return rows + 1;
}

}  // namespace

tablazat szorzas(tablazat& a, tablazat& b) {
  assert(a.rowcount >= 1 && b.rowcount >= 1);
  const std::int64_t da = datarows(a), db = datarows(b);
  std::int64_t pairs = 0;
  if (builtin::muloverflow(da, db, &pairs)) throw std::bad_alloc();
  tablazat p;
  p.resize(withheader(pairs), a.colcount + b.colcount);
  putheader(p, a, b);
  // Without columns the rows hold no cells, and there may be very many of them.
  if (p.colcount > 0) {
    cellid* out = p.row(1);
    for (std::int64_t i = 1; i <= da; ++i) {
      for (std::int64_t j = 1; j <= db; ++j) {
        out = std::copy_n(a.row(i), a.colcount, out);
        out = std::copy_n(b.row(j), b.colcount, out);
      }
    }
  }
  return p;
}

void tablazat::egyszerusit() {
  assert(rowcount >= 1);
  if (rowcount == 0 || colcount < 2) return;
  const auto pairs = relops::samenames(row(0), colcount);
  if (pairs.empty()) return;
  relops::keeprows(*this, [&](std::int64_t r) { return relops::agrees(row(r), pairs); });
}

void egyezik(tablazat& t, const std::vector<egyezes>& tests) {
  assert(std::all_of(tests.begin(), tests.end(), [&](const egyezes& e) {
    return e.col >= 0 && e.col < t.colcount && e.other < t.colcount;
  }));
  if (tests.empty()) return;
  relops::keeprows(t, [&](std::int64_t r) {
    const cellid* row = t.row(r);
    for (const egyezes& e : tests) {
      if (row[e.col] != (e.other < 0 ? e.value : row[e.other])) return false;
    }
    return true;
  });
}

tablazat osszekapcsol(const tablazat& a, const tablazat& b) {
  std::vector<std::int64_t> all(static_cast<std::size_t>(a.colcount + b.colcount));
  for (std::size_t c = 0; c < all.size(); ++c)
    all[c] = static_cast<std::int64_t>(c);
  return osszekapcsol(a, b, all);
}

tablazat osszekapcsol(const tablazat& a, const tablazat& b, const std::vector<std::int64_t>& keep) {
  return osszekapcsol(a, b, keep, {});
}

namespace {

using colpairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// What a row pair must agree on to pass the filter after the product: its a part on a's own
// repeated names, its b part on b's, and the two parts on every name they share. The first two
// depend on one operand only, so they are settled before any pairing. One column per shared
// name on each side is enough: the others of that name already agree.
struct joinkey {
  colpairs asame, bsame;
  std::vector<std::int64_t> akey, bkey;
};

// A pair of equal columns under two names (`also`) is one more part of the key: a row pair
// that differs there is one the filter after the join would drop.
joinkey keysof(const tablazat& a, const tablazat& b, const colpairs& also) {
  joinkey k;
  k.asame = relops::samenames(a.row(0), a.colcount);
  k.bsame = relops::samenames(b.row(0), b.colcount);
  std::unordered_map<cellid, std::int64_t> bfirst, afirst;
  for (std::int64_t c = 0; c < b.colcount; ++c)
    bfirst.emplace(b.at(0, c), c);
  for (std::int64_t c = 0; c < a.colcount; ++c) {
    if (!afirst.emplace(a.at(0, c), c).second) continue;
    const auto found = bfirst.find(a.at(0, c));
    if (found == bfirst.end()) continue;
    k.akey.push_back(c);
    k.bkey.push_back(found->second);
  }
  for (const auto& [acol, bcol] : also) {
    k.akey.push_back(acol);
    k.bkey.push_back(bcol);
  }
  return k;
}

constexpr std::uint32_t none = 0xFFFFFFFF;  // the probe table never hands out this id

// b's rows in groups of equal key values; with no shared name every row has the same empty
// key, so one group holds them all. A group's record holds the span its rows will take in the
// grouped copy of b and then its key, so a probe that finds it reads one cache line. Per row
// only a group number is kept, since a join step's probe side may hold millions of rows. When
// every group holds one row, as when b is keyed on its own ids, there are no records and no
// grouped copy: a group is its row of b, whose number the probe table holds, and a probe
// reads the key from b's row, which the pair then reads again. That spares a record of 8 bytes
// and the key's cells per row, and a wait for memory per pair. Records are 32-bit: b has fewer
// than 2^32 rows, which the probe table checks.
class grouping {
 public:
  explicit grouping(const joinkey& key)
      : keylen(key.bkey.size()), stride(2 + keylen), bkey(key.bkey), bsame(key.bsame), table(0) {}

  // Whether the groups are those that `key` makes of b's rows, while b is unchanged.
  bool serves(const tablazat& b, const joinkey& key) const {
    return key.bkey == bkey && key.bsame == bsame && b.rowcount == shape.first &&
           b.colcount == shape.second;
  }

  // Reads b's rows from `b` from now on: b's grid, unchanged, may have moved to another table
  // since the last join, and the table that held it may be gone.
  void use(const tablazat& b) { of = &b; }

  // Puts every row of b that agrees on its own repeated names into its group, in b's order,
  // then lays the groups' spans out one after another. Large tables are entered on every
  // thread; the groups and their rows come out the same, only the groups' numbers may differ,
  // and nothing outside reads them. `b` must outlive the grouping.
  void build(const tablazat& b, const joinkey& key);

  // Makes the sieve when a's first rows mostly meet no group and b is small enough for the
  // sieve to stay in the cache. Where most probes find a group it would be one more read per
  // row; where most miss, it spares each miss its wait for the table.
  void sift(const tablazat& a, const joinkey& key);

  // Finds the group that each row first .. last-1 of a meets, into meets[row - first], and
  // returns how many result rows they make. Reads the groups only: ranges may run at once.
  std::int64_t probe(const tablazat& a, const joinkey& key, std::int64_t first, std::int64_t last,
                     std::uint32_t* meets) const;

  // Each group's rows, next to each other in b's order: they are read once per matching row of
  // a, and reading them from b itself would jump about b for every result row. Empty when each
  // group holds one row.
  cellgrid gather(const tablazat& b) const;

  // Starts loading group g's record, or its row when it has none; this, size and rows below
  // are for a loop that has asked once whether each group is its row: asked again for every pair,
  // the question took a join of 40M pairs from 5 to 10% of a run.
  template <bool rowsonly>
  void prefetch(std::uint32_t g) const {
    if constexpr (rowsonly) {
      builtin::prefetch(of->row(g));
    } else {
      builtin::prefetch(group.data() + std::size_t{g} * stride);
    }
  }
  template <bool rowsonly>
  std::int64_t size(std::uint32_t g) const {
    if constexpr (rowsonly) return 1;
    return group[g * stride + 1] - group[g * stride];
  }
  template <bool rowsonly>
  const cellid* rows(std::uint32_t g, const cellgrid& grouped, const tablazat& b) const {
    if constexpr (rowsonly) return b.row(g);
    return grouped.data() + std::size_t{group[g * stride]} * b.colcount;
  }
  bool rowsonly() const { return direct; }

  // Drops what only build and gather read; probes still run.
  void gathered() { decltype(groupof)().swap(groupof); }

  // Gives back the room for records that build took and the groups did not fill, for a
  // grouping that is kept beyond its join.
  void settle() {
    if (group.capacity() - group.size() > group.size() / 8) group.shrink_to_fit();
  }

  // The memory that the grouping holds.
  std::size_t bytes() const {
    return table.size() * sizeof(std::uint64_t) +
           (group.capacity() + groupof.capacity()) * sizeof(std::uint32_t) +
           sieve.capacity() * sizeof(std::uint64_t);
  }

  // Drops what only build, probe and gather read.
  void forget() {
    table.release();
    std::vector<std::uint64_t>().swap(sieve);
    decltype(groupof)().swap(groupof);
  }

  bool empty() const { return groups == 0; }
  std::int64_t size(std::uint32_t g) const { return direct ? size<true>(g) : size<false>(g); }
  // The first of group g's rows, the others following it.
  const cellid* rows(std::uint32_t g, const cellgrid& grouped, const tablazat& b) const {
    return direct ? rows<true>(g, grouped, b) : rows<false>(g, grouped, b);
  }

 private:
  // Calls visit(row, its key's hash) for each data row first .. last-1 of t that agrees on its
  // own repeated names, in order. Both passes over many rows hash a block ahead and load each
  // table slot a few rows before the probe: on large tables the waits for memory, not the
  // work, set the time.
  // With `sifting`, rows that the sieve turns away are not looked up, nor visited.
  template <bool sifting = false, class Visit>
  void scan(const tablazat& t, std::int64_t first, std::int64_t last,
            const std::vector<std::int64_t>& key, const colpairs& same, Visit visit) const;

  // build's entering of the rows, one thread after another or on `parts` threads at once.
  void enter(const tablazat& b, const joinkey& key);
  void enter(const tablazat& b, const joinkey& key, int parts);
  void records(std::int64_t rows);
  void torecords(const tablazat& b, const joinkey& key, std::int64_t upto);

  // Enters the groups anew into a table of their own size, when it is a fraction of the one
  // made for b's rows: the rows' keys repeat, and the smaller table saves memory and keeps
  // more of the probes in the cache.
  void compact();

  // The groups that b's rows make, as a sample of them suggests; at most the rows.
  std::int64_t guess(const tablazat& b, const joinkey& key) const;

  // Makes the table anew with room for `room` groups and enters the first `count` groups.
  void rehash(std::size_t count, std::int64_t room);

  // Whether group g's key equals the cells of `row` at `key`.
  auto samekey(const cellid* row, const std::int64_t* key) const {
    return [this, row, key](std::int64_t g) {
      if (direct) {
        const cellid* cells = of->row(g);
        for (std::size_t i = 0; i < keylen; ++i) {
          if (cells[bkey[i]] != row[key[i]]) return false;
        }
        return true;
      }
      const std::uint32_t* cells = group.data() + g * stride + 2;
      for (std::size_t i = 0; i < keylen; ++i) {
        if (cells[i] != row[key[i]]) return false;
      }
      return true;
    };
  }

  // Makes each group its row: the table's ids become rows of b and the records go.
  void torows();

  const std::size_t keylen, stride;
  const std::vector<std::int64_t> bkey;
  const colpairs bsame;
  const tablazat* of = nullptr;                         // b, once built
  std::pair<std::int64_t, std::int64_t> shape{-1, -1};  // b's rows and columns
  // Per group: first, end, key cells. While building: its first row and its count. Made
  // without a value: threads entering a large b write every field of every record, and a
  // clearing of path's 29 MB at 10^7 rows took 60 ms of one thread while the others waited.
  relops::freshvector<std::uint32_t> group;
  std::size_t groups = 0;
  relops::probetable table;
  relops::freshvector<std::uint32_t> groupof;  // per row of b; none when each group has one row
  bool direct = false;                         // each group has one row, and is that row
  // About eight bits a key, each set where some key's hash points: a probe whose bit is clear
  // meets no group and skips the table. Only on small build sides, where it stays in the cache.
  std::vector<std::uint64_t> sieve;
  int sieveshift = 64;

  bool maybe(std::uint64_t hash) const {
    const std::uint64_t bit = hash >> sieveshift;
    return ((sieve[bit >> 6] >> (bit & 63)) & 1) != 0;
  }
};

constexpr std::int64_t ahead = 16;

// A probe table of up to 2^22 slots may get a sieve, of up to 2 MiB: a build side of up to
// 2^21 rows, or of up to 2^21 groups once its table is compacted. Measured on many's joins: at
// 10^5 build rows the sieve took the run from 1.94 to 1.76 s. At 10^6 build rows, where nine
// probes in ten miss, it saved nothing while each join made its index anew; with the index and
// its sieve kept from rule to rule, the rules took a tenth less (alternating runs). A sieve
// larger still would no longer stay in the cache beside the rows that stream past it.
constexpr std::int64_t sieverows = std::int64_t{1} << 21;

template <bool sifting, class Visit>
void grouping::scan(const tablazat& t, std::int64_t first, std::int64_t last,
                    const std::vector<std::int64_t>& key, const colpairs& same, Visit visit) const {
  constexpr std::int64_t block = 4096;
  std::vector<std::uint64_t> hashes;
  std::vector<std::uint8_t> passed;
  for (std::int64_t from = first; from < last; from += block) {
    const std::int64_t to = std::min(from + block, last);
    const std::int64_t end = std::min(to + ahead, last);
    hashes.resize(static_cast<std::size_t>(end - from));
    for (std::int64_t r = from; r < end; ++r)
      hashes[r - from] = relops::rowhash(t.row(r), key.data(), keylen);
    if (sifting) {
      passed.resize(hashes.size());
      for (std::size_t i = 0; i < hashes.size(); ++i)
        passed[i] = maybe(hashes[i]);
    }
    for (std::int64_t r = from; r < to; ++r) {
      if (r + ahead < end && (!sifting || passed[r + ahead - from])) {
        table.prefetch(hashes[r + ahead - from]);
      }
      if (sifting && !passed[r - from]) continue;
      if (relops::agrees(t.row(r), same)) visit(r, hashes[r - from]);
    }
  }
}

// Marks a representative row's own entry in groupof while the parallel build numbers groups.
constexpr std::uint32_t marked = 0x80000000;

void grouping::build(const tablazat& b, const joinkey& key) {
  of = &b;
  shape = {b.rowcount, b.colcount};
  const std::int64_t rows = datarows(b);
  const int parts = parallel::partsfor(rows);
  // The split holds for two to four threads; more threads pay for the shared table's passes
  // sooner, the split falling with the square of their count. filters' build sides of 3.3M
  // rows in 0.8M groups at 10^7: its rule 222-308 ms with one thread entering them on 15,
  // 187-212 ms with all 15 entering. With the split at 2.2M rows on 15 threads, the rules at
  // 10^7 took longer (median of 3-5 runs) than at 0.56M: many's 200 joins of 1M-row tables 895
  // against 698 ms, path 365 against 290, union 205 against 178, filters 165 against 167; and
  // than at this form's 0.6M: many 893 against 658, union 183 against 174. At 10^6 within the
  // noise.
  const std::int64_t split =
      std::clamp<std::int64_t>(relops::buildsplit * 16 / std::max(parts * parts, 1),
                               relops::buildsplit / 16, relops::buildsplit);
  if (parts > 1 && rows >= split && rows < std::int64_t{marked} - 1) {
    // Threads entering rows side by side cannot make the table again: room for every row.
    table = relops::probetable(rows);
    records(rows);
    enter(b, key, parts);
    if (direct) return;
  } else {
    enter(b, key);
    if (direct) return;
  }
  groups = group.size() / stride;
  compact();
  bool single = true;
  for (std::size_t at = 0; at < group.size() && single; at += stride)
    single = group[at + 1] == 1;
  if (single) {
    torows();
    return;
  }
  std::uint32_t laid = 0;
  for (std::size_t at = 0; at < group.size(); at += stride) {
    group[at] = laid;
    laid += group[at + 1];
    group[at + 1] = laid;
  }
}

void grouping::torows() {
  for (std::size_t at = 0; at < table.size(); ++at) {
    const std::int64_t g = table.id(at);
    if (g >= 0) table.relabel(at, group[static_cast<std::size_t>(g) * stride]);
  }
  decltype(group)().swap(group);
  decltype(groupof)().swap(groupof);
  direct = true;
}

// Room for a group per row, taken once: grown step by step, the records would move at each
// step and the last step could hold nearly twice what they need, beside its predecessor, at
// the join's peak. Only the records written take memory.
void grouping::records(std::int64_t rows) {
  relops::filled(groupof, static_cast<std::size_t>(rows), none);
  group.reserve(static_cast<std::size_t>(rows) * stride);
}

// The rows entered so far, those before `upto` that agree on b's own repeated names, were each
// a group of their own, and the table held their rows: they become groups with records, in
// b's order, and the table holds their numbers.
void grouping::torecords(const tablazat& b, const joinkey& key, std::int64_t upto) {
  records(datarows(b));
  for (std::int64_t r = 1; r < upto; ++r) {
    const cellid* brow = b.row(r);
    if (!relops::agrees(brow, key.bsame)) continue;
    groupof[r - 1] = static_cast<std::uint32_t>(group.size() / stride);
    group.insert(group.end(), {static_cast<std::uint32_t>(r), 1});
    for (std::size_t i = 0; i < keylen; ++i)
      group.push_back(brow[key.bkey[i]]);
  }
  for (std::size_t at = 0; at < table.size(); ++at) {
    const std::int64_t row = table.id(at);
    if (row >= 0) table.relabel(at, groupof[static_cast<std::size_t>(row) - 1]);
  }
  direct = false;
}

// One thread enters the rows into a table made for the groups that a sample of them suggests,
// not one for every row: where keys repeat, as a graph's edges share their nodes, a table a
// few times smaller stays in the cache far more. When the groups outgrow it, it is made again,
// twice as large, from the groups' records. Until a row repeats a key, or the table must grow,
// each row is its own group and the table holds its row: b keyed on its own ids, as a table
// of departments or of employees is, never makes the records, nor the rows' group numbers.
void grouping::enter(const tablazat& b, const joinkey& key) {
  table = relops::probetable(guess(b, key));
  direct = true;
  scan(b, 1, datarows(b) + 1, key.bkey, key.bsame, [&](std::int64_t r, std::uint64_t hash) {
    const cellid* brow = b.row(r);
    std::size_t at = table.find(hash, samekey(brow, key.bkey.data()));
    if (direct) {
      if (table.id(at) == -1 && static_cast<std::size_t>(groups + 1) * 2 <= table.size()) {
        table.put(at, hash, r);
        ++groups;
        return;
      }
      torecords(b, key, r);
    }
    std::int64_t g = table.id(at);
    if (g == -1) {
      g = static_cast<std::int64_t>(group.size() / stride);
      if (static_cast<std::size_t>(g + 1) * 2 > table.size()) {
        rehash(static_cast<std::size_t>(g), 2 * g);
        at = table.find(hash, samekey(brow, key.bkey.data()));
      }
      table.put(at, hash, g);
      group.insert(group.end(), {static_cast<std::uint32_t>(r), 0});
      for (std::size_t i = 0; i < keylen; ++i)
        group.push_back(brow[key.bkey[i]]);
    }
    groupof[r - 1] = static_cast<std::uint32_t>(g);
    ++group[g * stride + 1];
  });
}

// The birthday count: m keys drawn from D equally likely ones agree in about m^2 / 2D pairs, so
// a sample of 4 sqrt(n) rows shows some eight pairs where the n rows make n groups, and 32
// where they make four rows a group. Below 8 pairs the sample cannot tell, and the table takes
// room for every row, as it did before; above, it takes a quarter more than the estimate, and
// groups of very unequal sizes, which make it low, cost it a few doublings.
std::int64_t grouping::guess(const tablazat& b, const joinkey& key) const {
  const std::int64_t n = datarows(b);
  if (n < 4096) return n;
  const auto m = static_cast<std::int64_t>(4 * std::sqrt(static_cast<double>(n)));
  std::vector<std::uint64_t> seen;
  seen.reserve(static_cast<std::size_t>(m));
  for (std::int64_t i = 0; i < m; ++i) {
    const cellid* row = b.row(1 + i * n / m);
    if (relops::agrees(row, key.bsame))
      seen.push_back(relops::rowhash(row, key.bkey.data(), keylen));
  }
  std::sort(seen.begin(), seen.end());
  double pairs = 0;
  for (std::size_t i = 0, run = 1; i < seen.size(); ++i, ++run) {
    if (i + 1 == seen.size() || seen[i + 1] != seen[i]) {
      pairs += static_cast<double>(run) * static_cast<double>(run - 1) / 2;
      run = 0;
    }
  }
  if (pairs < 8) return n;
  const double sampled = static_cast<double>(seen.size());
  const double made = sampled * sampled / (2 * pairs);
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(made * 1.25), 16, n);
}

void grouping::rehash(std::size_t count, std::int64_t room) {
  // The groups' records hold their keys: the old table goes first.
  table.release();
  table = relops::probetable(room);
  const auto differs = [](std::int64_t) { return false; };  // every key is entered once
  const auto hashof = [&](std::size_t g) {
    return relops::rowhash(group.data() + g * stride + 2, static_cast<std::int64_t>(keylen));
  };
  // Many groups are entered by every thread at once: where a group's slot lies does not change
  // what a probe finds, nor anything that walks the slots. On one thread path's 2.5M groups at
  // 10^7 rows held the other threads up for 50 ms.
  if (parallel::partsfor(static_cast<std::int64_t>(count)) > 1) {
    parallel::forrange(
        static_cast<std::int64_t>(count), [&](std::int64_t first, std::int64_t last, int) {
          for (auto g = static_cast<std::size_t>(first); g < static_cast<std::size_t>(last); ++g)
            table.findorput(hashof(g), static_cast<std::int64_t>(g), differs);
        });
    return;
  }
  for (std::size_t g = 0; g < count; ++g) {
    const std::uint64_t hash = hashof(g);
    table.put(table.find(hash, differs), hash, static_cast<std::int64_t>(g));
  }
}

void grouping::compact() {
  if (groups * 8 > table.size()) return;  // at least four rows a group
  rehash(groups, static_cast<std::int64_t>(groups));
}

// Entering b's rows is a random access into the table for every row, and one thread spends
// most of its time waiting for memory: the threads enter ranges of rows into the one table at
// once, each row taking the row of its key that got there first as its representative. Then
// the representatives are numbered in b's order, the table's ids become those numbers, and
// every row takes its representative's number. A group's rows are still read in b's order by
// gather, so the groups hold what one thread would have made of them.
void grouping::enter(const tablazat& b, const joinkey& key, int parts) {
  const std::int64_t rows = datarows(b);
  const auto rangeof = [&](std::int64_t n, int part) {
    return std::pair{n * part / parts, n * (part + 1) / parts};
  };
  parallel::run(parts, [&](int part) {
    const auto [first, last] = rangeof(rows, part);
    scan(b, first + 1, last + 1, key.bkey, key.bsame, [&](std::int64_t r, std::uint64_t hash) {
      const cellid* brow = b.row(r);
      const std::int64_t rep = table.findorput(hash, r, [&](std::int64_t other) {
        const cellid* orow = b.row(other);
        for (std::size_t i = 0; i < keylen; ++i) {
          if (orow[key.bkey[i]] != brow[key.bkey[i]]) return false;
        }
        return true;
      });
      groupof[r - 1] = static_cast<std::uint32_t>(rep);
    });
  });
  // A representative's own entry holds its own row; it becomes its group's number, marked.
  // When every row that entered is its own representative, the table's ids are already the
  // rows that the groups are.
  std::vector<std::int64_t> before(static_cast<std::size_t>(parts) + 1, 0);
  std::vector<std::int64_t> others(static_cast<std::size_t>(parts), 0);
  parallel::run(parts, [&](int part) {
    const auto [first, last] = rangeof(rows, part);
    std::int64_t n = 0, other = 0;
    for (std::int64_t r = first; r < last; ++r) {
      n += groupof[r] == r + 1;
      other += groupof[r] != r + 1 && groupof[r] != none;
    }
    before[static_cast<std::size_t>(part) + 1] = n;
    others[static_cast<std::size_t>(part)] = other;
  });
  for (int part = 0; part < parts; ++part)
    before[part + 1] += before[part];
  groups = static_cast<std::size_t>(before[parts]);
  if (std::all_of(others.begin(), others.end(), [](std::int64_t n) { return n == 0; })) {
    decltype(group)().swap(group);
    decltype(groupof)().swap(groupof);
    direct = true;
    return;
  }
  group.resize(groups * stride);
  parallel::run(parts, [&](int part) {
    const auto [first, last] = rangeof(rows, part);
    auto g = static_cast<std::uint32_t>(before[static_cast<std::size_t>(part)]);
    for (std::int64_t r = first; r < last; ++r) {
      if (groupof[r] != r + 1) continue;
      std::uint32_t* record = group.data() + std::size_t{g} * stride;
      record[0] = static_cast<std::uint32_t>(r + 1);
      record[1] = 0;
      const cellid* brow = b.row(r + 1);
      for (std::size_t i = 0; i < keylen; ++i)
        record[2 + i] = brow[key.bkey[i]];
      groupof[r] = g++ | marked;
    }
  });
  // Only representatives' entries are read from here on, and they are not written.
  parallel::run(parts, [&](int part) {
    const auto [first, last] = rangeof(static_cast<std::int64_t>(table.size()), part);
    for (auto at = static_cast<std::size_t>(first); at < static_cast<std::size_t>(last); ++at) {
      const std::int64_t rep = table.id(at);
      if (rep >= 0) table.relabel(at, groupof[rep - 1] & ~marked);
    }
  });
  parallel::run(parts, [&](int part) {
    const auto [first, last] = rangeof(rows, part);
    for (std::int64_t r = first; r < last; ++r) {
      const std::uint32_t to = groupof[r];
      if (to == none) continue;
      const std::uint32_t g = (to & marked) != 0 ? to & ~marked : groupof[to - 1] & ~marked;
      if ((to & marked) == 0) groupof[r] = g;
      std::atomic_ref<std::uint32_t>(group[std::size_t{g} * stride + 1])
          .fetch_add(1, std::memory_order_relaxed);
    }
  });
  parallel::run(parts, [&](int part) {
    const auto [first, last] = rangeof(rows, part);
    for (std::int64_t r = first; r < last; ++r) {
      if (groupof[r] != none) groupof[r] &= ~marked;
    }
  });
}

void grouping::sift(const tablazat& a, const joinkey& key) {
  // A kept index keeps the sieve that an earlier join made of its unchanged table.
  if (!sieve.empty() || table.size() / 2 > static_cast<std::size_t>(sieverows)) return;
  const std::int64_t trial = std::min<std::int64_t>(datarows(a), 4096);
  std::int64_t tried = 0, met = 0;
  scan(a, 1, trial + 1, key.akey, key.asame, [&](std::int64_t r, std::uint64_t hash) {
    ++tried;
    met += table.id(table.find(hash, samekey(a.row(r), key.akey.data()))) >= 0;
  });
  if (met * 2 >= tried) return;
  // Eight bits a slot pair, so about one probe in eight for a missing key passes. The bits
  // are the hash's highest, which the table keeps in each slot's tag.
  const std::uint64_t bits = std::bit_ceil(std::max<std::uint64_t>(table.size(), 64) * 4);
  sieve.assign(bits / 64, 0);
  sieveshift = 64 - std::countr_zero(bits);
  // Without a branch: about half the slots are free, in no order a guess could follow.
  for (std::size_t at = 0; at < table.size(); ++at) {
    const std::uint64_t bit = (table.tag(at) << 32) >> sieveshift;
    sieve[bit >> 6] |= static_cast<std::uint64_t>(table.id(at) >= 0) << (bit & 63);
  }
}

std::int64_t grouping::probe(const tablazat& a, const joinkey& key, std::int64_t first,
                             std::int64_t last, std::uint32_t* meets) const {
  std::int64_t found = 0;
  const auto meet = [&](std::int64_t r, std::uint64_t hash) {
    const std::int64_t g = table.id(table.find(hash, samekey(a.row(r), key.akey.data())));
    if (g == -1) return;
    meets[r - first] = static_cast<std::uint32_t>(g);
    if (builtin::addoverflow(found, size(static_cast<std::uint32_t>(g)), &found)) {
      throw std::bad_alloc();
    }
  };
  if (sieve.empty()) {
    scan(a, first, last, key.akey, key.asame, meet);
  } else {
    scan<true>(a, first, last, key.akey, key.asame, meet);
  }
  return found;
}

cellgrid grouping::gather(const tablazat& b) const {
  if (direct) return {};
  const std::int64_t bcols = b.colcount;
  const std::uint32_t placed = group[group.size() - stride + 1];
  // Every row of every group is placed below, so nothing is cleared first.
  cellgrid grouped(std::size_t{placed} * static_cast<std::size_t>(bcols));
  // Each thread places the rows of a run of groups, whose spans follow one another, so the
  // threads write apart; each reads all of groupof, but only its own rows of b. The runs are
  // cut where the spans pass an equal share of the rows.
  const int parts = parallel::partsfor(placed);
  std::vector<std::size_t> firstgroup{0};
  for (int part = 1; part < parts; ++part) {
    const std::uint64_t share = std::uint64_t{placed} * static_cast<std::uint64_t>(part) /
                                static_cast<std::uint64_t>(parts);
    std::size_t lo = firstgroup.back(), hi = groups;  // the first group whose span starts at
    while (lo < hi) {                                 // or past the share
      const std::size_t mid = lo + (hi - lo) / 2;
      if (group[mid * stride] < share) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    firstgroup.push_back(lo);
  }
  firstgroup.push_back(groups);
  parallel::run(parts, [&](int part) {
    const std::size_t from = firstgroup[static_cast<std::size_t>(part)];
    const std::size_t to = firstgroup[static_cast<std::size_t>(part) + 1];
    if (from == to) return;
    std::vector<std::int64_t> next;
    next.reserve(to - from);
    for (std::size_t g = from; g < to; ++g)
      next.push_back(group[g * stride]);
    for (std::int64_t r = 1; r <= datarows(b); ++r) {
      const std::uint32_t g = groupof[r - 1];
      if (g == none || g < from || g >= to) continue;
      relops::putcells(b.row(r), bcols, grouped.data() + next[g - from]++ * bcols);
    }
  });
  return grouped;
}

// Calls visit(a row, b row) for each pair that a's rows first .. last-1 make with the rows of
// the groups they meet (meets[row - first]), in the order of the result. Each pair waits on memory
// for its group's record and then for b's row, so both are fetched ahead, the record twice as far,
// and soon(a row, b row) is called on the first pair of a row a few rows ahead of its visit, when
// both rows are likely in the cache, to fetch what the visit will read through them.
template <bool rowsonly, class Visit, class Soon>
void eachpair(const tablazat& a, const tablazat& b, const grouping& groups, const cellgrid& grouped,
              const std::uint32_t* meets, std::int64_t first, std::int64_t last, Visit visit,
              Soon soon) {
  const std::int64_t bcols = b.colcount;
  for (std::int64_t r = first; r < last; ++r) {
    const std::uint32_t* at = meets + (r - first);
    if (r + 2 * ahead < last && at[2 * ahead] != none) {
      groups.prefetch<rowsonly>(at[2 * ahead]);
    }
    if (r + ahead < last && at[ahead] != none) {
      builtin::prefetch(groups.rows<rowsonly>(at[ahead], grouped, b));
    }
    if (r + ahead / 2 < last && at[ahead / 2] != none) {
      soon(a.row(r + ahead / 2), groups.rows<rowsonly>(at[ahead / 2], grouped, b));
    }
    const std::uint32_t g = at[0];
    if (g == none) continue;
    const cellid* arow = a.row(r);
    const cellid* brow = groups.rows<rowsonly>(g, grouped, b);
    for (std::int64_t m = groups.size<rowsonly>(g); m > 0; --m, brow += bcols)
      visit(arow, brow);
  }
}

// The result rows of a's rows first .. last-1, from `dst` on: each a row with every row of
// the group it meets, the kept columns only, and only the pairs that pass every comparison.
// Returns the rows made.
struct filler {
  const tablazat &a, &b;
  const grouping& groups;
  const cellgrid& grouped;
  const std::uint32_t* meets;  // the group of row `origin` of a, and so on
  std::int64_t origin;
  const std::vector<std::int64_t>& keep;
  const std::vector<relops::comparison>& checks;
  bool whole;  // every column, in order

  std::int64_t operator()(std::int64_t first, std::int64_t last, cellid* dst) const {
    std::int64_t made = 0;
    const auto soon = [&](const cellid* arow, const cellid* brow) {
      for (const relops::comparison& test : checks)
        test.prefetch(arow, brow);
    };
    const auto visit = [&](const cellid* arow, const cellid* brow) {
      for (const relops::comparison& test : checks) {
        if (!test.passes(arow, brow)) return;
      }
      ++made;
      if (whole) {
        dst = relops::putcells(arow, a.colcount, dst);
        dst = relops::putcells(brow, b.colcount, dst);
      } else {
        for (const std::int64_t c : keep)
          *dst++ = c < a.colcount ? arow[c] : brow[c - a.colcount];
      }
    };
    if (groups.rowsonly()) {
      eachpair<true>(a, b, groups, grouped, meets + (first - origin), first, last, visit, soon);
    } else {
      eachpair<false>(a, b, groups, grouped, meets + (first - origin), first, last, visit, soon);
    }
    return made;
  }
};

// The result's header row: the kept columns of a's names followed by b's.
void putnames(tablazat& out, const tablazat& a, const tablazat& b,
              const std::vector<std::int64_t>& keep) {
  for (std::size_t c = 0; c < keep.size(); ++c) {
    const std::int64_t from = keep[c];
    cellid name = ures;
    if (from < a.colcount) {
      if (a.rowcount > 0) name = a.at(0, from);
    } else if (b.rowcount > 0) {
      name = b.at(0, from - a.colcount);
    }
    out.at(0, static_cast<std::int64_t>(c)) = name;
  }
}

// Whether `keep` names every column of the join of a and b, in order.
bool everycolumn(const tablazat& a, const tablazat& b, const std::vector<std::int64_t>& keep) {
  bool whole = static_cast<std::int64_t>(keep.size()) == a.colcount + b.colcount;
  for (std::size_t c = 0; c < keep.size() && whole; ++c)
    whole = keep[c] == static_cast<std::int64_t>(c);
  return whole;
}

// The comparison items made ready to test the pairs of a's rows with b's.
std::vector<relops::comparison> comparisonsof(const tablazat& a, const tablazat& b,
                                              const std::vector<std::string>& tests) {
  std::vector<relops::comparison> checks;
  if (tests.empty()) return checks;
  std::vector<cellid> names(a.row(0), a.row(0) + a.colcount);
  names.insert(names.end(), b.row(0), b.row(0) + b.colcount);
  for (const std::string& item : tests)
    checks.emplace_back(item, names, a.colcount);
  return checks;
}

}  // namespace

namespace relops {

std::atomic<std::int64_t> keptindexes{0};

class joinindex {
 public:
  explicit joinindex(const joinkey& key) : groups(key) {}

  grouping groups;
  cellgrid grouped;  // gather's, once made
  bool gathered = false;

  // Makes the grouped copy of b's rows, once; after it only probes and pairs read the groups.
  void gather(const tablazat& b) {
    if (gathered) return;
    if (!groups.empty()) grouped = groups.gather(b);
    groups.gathered();
    gathered = true;
  }
};

std::size_t bytesof(const joinindex& index) {
  return index.groups.bytes() + index.grouped.capacity() * sizeof(cellid);
}

}  // namespace relops

namespace {

// The index of b on `key` that a join uses: the one kept at `kept` when it serves, or else a new
// one, built and then left there. A kept index is gathered at once, as the join that finds it
// kept may need the grouped copy when the one that made it did not.
std::shared_ptr<relops::joinindex> indexfor(const tablazat& b, const joinkey& key,
                                            std::shared_ptr<relops::joinindex>* kept) {
  if (kept != nullptr && *kept != nullptr && (*kept)->groups.serves(b, key)) {
    relops::keptindexes.fetch_add(1, std::memory_order_relaxed);
    (*kept)->groups.use(b);
    return *kept;
  }
  auto index = std::make_shared<relops::joinindex>(key);
  if (datarows(b) > 0) index->groups.build(b, key);
  if (kept != nullptr) {
    index->gather(b);
    index->groups.settle();
    *kept = index;
  }
  return index;
}

}  // namespace

tablazat osszekapcsol(const tablazat& a, const tablazat& b, const std::vector<std::int64_t>& keep,
                      const colpairs& also) {
  return osszekapcsol(a, b, keep, also, {});
}

tablazat osszekapcsol(const tablazat& a, const tablazat& b, const std::vector<std::int64_t>& keep,
                      const colpairs& also, const std::vector<std::string>& tests) {
  return osszekapcsol(a, relops::joinstep{&b, keep, also, tests});
}

namespace {

// The join of a with the step's table, or nothing when it would make more than `most` pairs
// (before its comparisons), which it finds out before it makes any; `most` < 0 sets no bound.
// The probe side is cut into consecutive ranges of a's rows, each probed and then written by a
// thread of its own, at the place that the counts of the ranges before it give: the rows come
// out in the order one thread would make them.
std::optional<tablazat> join(const tablazat& a, const relops::joinstep& step, std::int64_t most) {
  const tablazat& b = *step.b;
  const std::vector<std::int64_t>& keep = step.keep;
  const colpairs& also = step.also;
  assert(a.rowcount >= 1 && b.rowcount >= 1);
  assert(std::all_of(keep.begin(), keep.end(),
                     [&](std::int64_t c) { return c >= 0 && c < a.colcount + b.colcount; }));
  assert(std::all_of(also.begin(), also.end(), [&](const auto& p) {
    return p.first >= 0 && p.first < a.colcount && p.second >= 0 && p.second < b.colcount;
  }));
  const auto cols = static_cast<std::int64_t>(keep.size());
  const bool whole = everycolumn(a, b, keep);
  const std::int64_t da = datarows(a), db = datarows(b);
  const bool both = da > 0 && db > 0;
  const joinkey key = both ? keysof(a, b, also) : joinkey{};
  const std::shared_ptr<relops::joinindex> index =
      both ? indexfor(b, key, step.kept) : std::make_shared<relops::joinindex>(key);
  grouping& groups = index->groups;
  if (both) groups.sift(a, key);

  const int parts = groups.empty() ? 1 : parallel::partsfor(da);
  const auto rangeof = [&](int part) {
    return std::pair{1 + da * part / parts, 1 + da * (part + 1) / parts};
  };
  relops::freshvector<std::uint32_t> meets;
  if (!groups.empty()) relops::filled(meets, static_cast<std::size_t>(da), none);
  std::vector<std::int64_t> found(static_cast<std::size_t>(parts) + 1, 0);
  if (!groups.empty()) {
    parallel::run(parts, [&](int part) {
      const auto [first, last] = rangeof(part);
      found[static_cast<std::size_t>(part) + 1] =
          groups.probe(a, key, first, last, meets.data() + (first - 1));
    });
  }
  for (int part = 0; part < parts; ++part) {
    if (builtin::addoverflow(found[part], found[part + 1], &found[part + 1]))
      throw std::bad_alloc();
  }
  if (most >= 0 && found[parts] > most) return std::nullopt;

  const std::vector<relops::comparison> checks =
      found[parts] > 0 ? comparisonsof(a, b, step.tests) : std::vector<relops::comparison>();
  // Rows without cells: the count is all there is, unless comparisons read the pairs.
  const bool cells = cols > 0 && found[parts] > 0;
  if (cells || !checks.empty()) index->gather(b);
  const cellgrid& grouped = index->grouped;
  // Unless the index is kept, the probe table and the rows' groups are read no more: they go
  // before the result is made, which stands beside everything else at the join's peak.
  if (step.kept == nullptr) groups.forget();
  tablazat out;
  // Room for every pair: the rows that comparisons drop leave their room untouched, which
  // holds address space but no memory.
  out.makeroom(withheader(found[parts]), cols);
  putnames(out, a, b, keep);
  if (!cells && checks.empty()) return out;

  const filler fill{a, b, groups, grouped, meets.data(), 1, keep, checks, whole};
  if (checks.empty()) {
    parallel::run(parts, [&](int part) {
      const auto [first, last] = rangeof(part);
      fill(first, last, out.row(1 + found[static_cast<std::size_t>(part)]));
    });
    return out;
  }
  // With comparisons a range's row count is known only once its rows are made: the first
  // range writes in place, the others apart, and their rows then close up behind it. The
  // pairs are read once: a first pass that only counted them took as long as the writing, as
  // each pair's group and row are a wait for memory, and the copy is a straight one.
  std::vector<cellgrid> apart(static_cast<std::size_t>(parts));
  std::vector<std::int64_t> made(static_cast<std::size_t>(parts), 0);
  parallel::run(parts, [&](int part) {
    const auto [first, last] = rangeof(part);
    const auto p = static_cast<std::size_t>(part);
    cellid* dst = out.row(1);
    if (part > 0) {
      apart[p].resize(static_cast<std::size_t>((found[p + 1] - found[p]) * cols));
      dst = apart[p].data();
    }
    made[p] = fill(first, last, dst);
  });
  // Closed up on every thread: the copy takes fresh pages for the rows, which come slowly to
  // one thread alone.
  std::int64_t rows = made[0];
  for (std::size_t p = 1; p < apart.size(); ++p) {
    cellid* to = out.row(1 + rows);
    const cellid* from = apart[p].data();
    parallel::forrange(made[p] * cols, [&](std::int64_t begin, std::int64_t end, int) {
      std::copy(from + begin, from + end, to + begin);
    });
    rows += made[p];
    cellgrid().swap(apart[p]);
  }
  out.rowcount = 1 + rows;
  out.cell.resize(static_cast<std::size_t>(out.rowcount * cols));
  return out;
}

}  // namespace

namespace {

// One step of a chain, ready before any row passes through it: its b's groups and grouped copy,
// its comparisons, and the names of the rows it makes.
struct stage {
  stage(const tablazat& in, const relops::joinstep& s)
      : b(*s.b),
        keep(s.keep),
        kept(s.kept),
        key(keysof(in, b, s.also)),
        cols(static_cast<std::int64_t>(keep.size())),
        whole(everycolumn(in, b, keep)),
        checks(comparisonsof(in, b, s.tests)) {
    names.makeroom(1, cols);
    putnames(names, in, b, keep);
  }

  // Makes the step's index, or takes the one kept.
  void make() {
    index = indexfor(b, key, kept);
    index->gather(b);
  }

  const tablazat& b;
  const std::vector<std::int64_t>& keep;
  std::shared_ptr<relops::joinindex>* kept;
  joinkey key;
  std::shared_ptr<relops::joinindex> index;  // once made
  std::int64_t cols;
  bool whole;
  std::vector<relops::comparison> checks;
  tablazat names;  // the header row of the rows this step makes
  // The pairs this step has made on every thread so far, before its comparisons: a step that
  // would make more than a table may hold stops the chain as it would stop the step alone,
  // though its rows are never all held.
  std::atomic<std::int64_t> pairs{0};

  void count(std::int64_t found) { cellsfor(1 + (pairs.fetch_add(found) + found), cols); }
};

// The rows of a chain that one thread makes from a range of the first table's rows. Each
// step probes its input a span of rows at a time; its rows are made a block at a time, of about
// relops::chainblock rows (a row of its input that makes more makes them all at once), and each
// block goes through the next step before the next block is made: the rows between two steps are
// never all held, and a block stays in the cache from the step that makes it to the one that reads
// it.
class pipeline {
 public:
  explicit pipeline(const std::vector<std::unique_ptr<stage>>& all)
      : stages(all), meets(all.size()), parts(all.size()) {}

  void run(std::size_t k, const tablazat& in, std::int64_t first, std::int64_t last) {
    stage& s = *stages[k];
    if (s.index->groups.empty()) return;
    std::vector<std::uint32_t>& met = meets[k];
    const bool tail = k + 1 == stages.size();
    for (std::int64_t from = first; from < last; from += relops::chainblock) {
      const std::int64_t to = std::min(from + relops::chainblock, last);
      met.assign(static_cast<std::size_t>(to - from), none);
      const std::int64_t found = s.index->groups.probe(in, s.key, from, to, met.data());
      s.count(found);
      const filler fill{in,   s.b,    s.index->groups, s.index->grouped, met.data(),
                        from, s.keep, s.checks,        s.whole};
      if (tail && s.cols == 0 && s.checks.empty()) {
        rows += found;  // rows without cells: the count is all there is
      } else if (tail) {
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(s.cols == 0 ? 0 : cellsfor(found, s.cols)));
        const std::int64_t made = fill(from, to, out.data() + at);
        out.resize(at + static_cast<std::size_t>(made * s.cols));
        rows += made;
      } else {
        blocks(k, fill, met, from, to);
      }
    }
  }

  std::int64_t rows = 0;  // the last step's
  cellgrid out;           // their cells

 private:
  // Makes step k's rows of its input rows first .. last-1, a block at a time, and passes each
  // block on to step k + 1.
  void blocks(std::size_t k, const filler& fill, const std::vector<std::uint32_t>& met,
              std::int64_t first, std::int64_t last) {
    const stage& s = *stages[k];
    tablazat& part = parts[k];
    part.colcount = s.cols;
    for (std::int64_t from = first; from < last;) {
      std::int64_t to = from, found = 0;
      while (to < last && found < relops::chainblock) {
        const std::uint32_t g = met[static_cast<std::size_t>(to - first)];
        if (g != none) found += s.index->groups.size(g);
        ++to;
      }
      if (found > 0) {
        // The block's grid keeps its room from block to block: only its header is written anew.
        const std::int64_t cells = cellsfor(1 + found, s.cols);
        part.cell.resize(static_cast<std::size_t>(s.cols == 0 ? 0 : cells));
        part.rowcount = 1 + found;
        std::copy_n(s.names.row(0), s.cols, part.row(0));
        part.rowcount = 1 + fill(from, to, part.row(1));
        run(k + 1, part, 1, part.rowcount);
      }
      from = to;
    }
  }

  const std::vector<std::unique_ptr<stage>>& stages;
  std::vector<std::vector<std::uint32_t>> meets;  // each step's, for a span of its input
  std::vector<tablazat> parts;                    // each step's block of rows
};

}  // namespace

namespace {

// Whether `large` rows are at least relops::swapratio times `small` rows.
bool outnumbers(std::int64_t large, std::int64_t small) {
  return relops::swapratio <= 0 || large / relops::swapratio >= small;
}

// The names of a table's header row. Requires: a header row, as every table a join takes has.
std::vector<cellid> namesof(const tablazat& t) {
  return std::vector<cellid>(t.row(0), t.row(0) + t.colcount);
}

// Whether a comparison item reads the same values from the rows of a join with the header
// `before` as from those of a join with the header `after`: each of its variables names a
// column of both or of neither. In a join's rows every column of a name holds the same text.
bool readsalike(const std::string& item, const std::vector<cellid>& before,
                const std::vector<cellid>& after) {
  std::string left, op, right;
  operatormeghatarozas(item, left, op, right);
  for (const std::string* term : {&left, &right}) {
    if (!valt(*term)) continue;
    const auto named = [&](const std::vector<cellid>& names) {
      return std::any_of(names.begin(), names.end(), [&](cellid c) { return textof(c) == *term; });
    };
    if (named(before) != named(after)) return false;
  }
  return true;
}

// The join of b with c that keeps the columns `keep` (positions in b's columns, then c's), with
// the equality pairs `also` (a column of b, one of c) and the comparisons `tests`: its rows in its
// order, but found by probing an index of b with c's rows, which pays when b is the smaller. Each
// row of b carries its number through that join in a column of its own, and the pairs, which come
// in c's order, are then laid out by that number, each row of b's pairs still in c's order. Nothing
// when there would be more than `most` pairs (`most` < 0: no bound).
std::optional<tablazat> byrows(const tablazat& b, const tablazat& c,
                               const std::vector<std::int64_t>& keep, const colpairs& also,
                               const std::vector<std::string>& tests, std::int64_t most) {
  // A name that neither table holds, so that the column joins on nothing. Names are texts, and
  // every text but the empty one has a handle past the pool's first piece: 1 is the handle of
  // none, and a comparison that looks the names through reads it as the empty text, which no
  // variable is.
  cellid unnamed = 1;
  const auto named = [&](const tablazat& t) {
    return std::find(t.row(0), t.row(0) + t.colcount, unnamed) != t.row(0) + t.colcount;
  };
  while (named(b) || named(c))
    ++unnamed;
  tablazat numbered;
  numbered.makeroom(b.rowcount, b.colcount + 1);
  parallel::forrange(b.rowcount, [&](std::int64_t begin, std::int64_t end, int) {
    for (std::int64_t r = begin; r < end; ++r) {
      std::copy_n(b.row(r), b.colcount, numbered.row(r));
      numbered.row(r)[b.colcount] = r == 0 ? unnamed : static_cast<cellid>(r);
    }
  });
  // c's rows probe: the kept columns stand in c's columns, then numbered's.
  relops::joinstep step;
  step.b = &numbered;
  for (const std::int64_t k : keep)
    step.keep.push_back(k < b.colcount ? c.colcount + k : k - b.colcount);
  step.keep.push_back(c.colcount + b.colcount);
  for (const auto& [bcol, ccol] : also)
    step.also.emplace_back(ccol, bcol);
  // Read on c's columns and then b's, the comparisons see what they would see on b's and then
  // c's: a name that both tables hold is one they join on, and holds the same text in both.
  step.tests = tests;
  std::optional<tablazat> pairs = join(c, step, most);
  if (!pairs) return std::nullopt;
  numbered = tablazat();  // its rows are all in the pairs
  const std::int64_t width = pairs->colcount - 1, rows = datarows(*pairs);
  const auto numberof = [&](std::int64_t r) { return pairs->row(r)[width]; };
  relops::freshvector<std::int64_t> start;
  relops::filled<std::int64_t>(start, static_cast<std::size_t>(b.rowcount) + 1, 0);
  // Each pair's place is random in x, a wait for memory a pair: on one thread, laying out
  // union's 700K pairs at ten million rows took 19-35 ms while the other threads waited.
  parallel::forrange(rows, [&](std::int64_t begin, std::int64_t end, int) {
    for (std::int64_t r = begin + 1; r <= end; ++r)
      std::atomic_ref<std::int64_t>(start[numberof(r)]).fetch_add(1, std::memory_order_relaxed);
  });
  std::int64_t at = 1, widest = 0;
  for (std::int64_t& n : start) {
    widest = std::max(widest, n);
    at += std::exchange(n, at);
  }
  tablazat x;
  x.makeroom(1 + rows, width);
  std::copy_n(pairs->row(0), width, x.row(0));
  if (widest <= 1) {
    // A pair at most for each row of b, as where b's rows meet c's by a key of c's: each pair
    // has its place to itself, and they go in any order.
    parallel::forrange(rows, [&](std::int64_t begin, std::int64_t end, int) {
      for (std::int64_t r = begin + 1; r <= end; ++r)
        std::copy_n(pairs->row(r), width, x.row(start[numberof(r)]));
    });
  } else {
    for (std::int64_t r = 1; r <= rows; ++r)
      std::copy_n(pairs->row(r), width, x.row(start[numberof(r)]++));
  }
  return x;
}

// a, b and c joined as a and (b joined with c) instead of (a joined with b) and c, when c meets
// the rows before it through b's columns only and a has many more rows than b. Both give the
// same rows in the same order: a's rows outer, then b's, then c's, each pair kept under the
// same tests, as every column of a name holds the same text in a join's rows. The second step
// then probes b's rows instead of the rows of a and b, which are as many as a's or more: a
// fact table joined to a small table, and through it to another large one, probes the large
// one once per row of the small one. Fills `x` with b and c joined, every column of both, and
// `step` with the join of a and x that gives what the two steps give; false, with nothing
// made, when the steps do not allow it or b and c would make more than twice b's rows.
bool regroup(const tablazat& a, const relops::joinstep& first, const relops::joinstep& second,
             tablazat& x, relops::joinstep& step) {
  const tablazat &b = *first.b, &c = *second.b;
  const std::int64_t nb = datarows(b);
  if (nb == 0 || datarows(c) == 0 || !outnumbers(datarows(a), nb)) return false;
  if (nb >= std::int64_t{none}) return false;  // b's row numbers must fit a cell
  if (!first.also.empty() || !first.tests.empty()) return false;
  const std::vector<cellid> an = namesof(a), bn = namesof(b), cn = namesof(c);
  std::vector<cellid> joined;  // of the first step's rows
  for (const std::int64_t k : first.keep)
    joined.push_back(k < a.colcount ? an[k] : bn[k - a.colcount]);
  const std::unordered_set<cellid> injoined(joined.begin(), joined.end());
  const std::unordered_set<cellid> inc(cn.begin(), cn.end());
  std::unordered_map<cellid, std::int64_t> inb;  // the first column of b of each name
  for (std::int64_t k = 0; k < b.colcount; ++k)
    inb.emplace(bn[k], k);
  // The second step joins on the names that the first step's rows share with c: joined the
  // other way, a and b join with c on every name they share with it, so none may have been
  // dropped; and each must be b's, or the rows of a would be needed to find c's.
  bool keyed = false;
  for (const std::vector<cellid>* names : {&an, &bn}) {
    for (const cellid name : *names) {
      if (inc.count(name) != 0 && injoined.count(name) == 0) return false;
    }
  }
  for (const cellid name : injoined) {
    if (inc.count(name) == 0) continue;
    if (inb.count(name) == 0) return false;
    keyed = true;
  }
  colpairs also;
  for (const auto& [left, right] : second.also) {
    const auto found = inb.find(joined[static_cast<std::size_t>(left)]);
    if (found == inb.end()) return false;
    also.emplace_back(found->second, right);
    keyed = true;
  }
  if (!keyed) return false;  // b and c would make every pair
  std::vector<cellid> before = joined, after = an;
  before.insert(before.end(), cn.begin(), cn.end());
  after.insert(after.end(), bn.begin(), bn.end());
  after.insert(after.end(), cn.begin(), cn.end());
  for (const std::string& item : second.tests) {
    if (!readsalike(item, before, after)) return false;
  }
  std::vector<std::int64_t> every;
  for (std::int64_t k = 0; k < b.colcount + c.colcount; ++k)
    every.push_back(k);
  std::optional<tablazat> made = byrows(b, c, every, also, {}, 2 * nb);
  if (!made) return false;
  x = std::move(*made);
  // a, then x's b and c: the first step's columns stand where they stood, c's after b's.
  step = relops::joinstep{};
  step.b = &x;
  const auto width = static_cast<std::int64_t>(joined.size());
  for (const std::int64_t k : second.keep)
    step.keep.push_back(k < width ? first.keep[static_cast<std::size_t>(k)]
                                  : a.colcount + b.colcount + (k - width));
  step.tests = second.tests;
  relops::regrouped.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

// A first table much smaller than the second is the one indexed, unless the second's index is
// kept for later joins: the second's rows then each probe a small index, where each of the
// first's would probe a large one, and the large one would have to be made. Not when the pairs
// outnumber the rows of both tables: they are held twice on that way, once as they are found
// and once in order.
tablazat osszekapcsol(const tablazat& a, const relops::joinstep& step) {
  const std::int64_t na = datarows(a), nb = datarows(*step.b);
  if (step.kept == nullptr && na > 0 && na < std::int64_t{none} && outnumbers(nb, na)) {
    std::optional<tablazat> made = byrows(a, *step.b, step.keep, step.also, step.tests, na + nb);
    if (made) {
      relops::swapped.fetch_add(1, std::memory_order_relaxed);
      return std::move(*made);
    }
  }
  return *join(a, step, -1);
}

tablazat osszekapcsol(const tablazat& a, const std::vector<relops::joinstep>& steps) {
  assert(a.rowcount >= 1 && !steps.empty());
  if (steps.size() >= 2) {
    tablazat x;
    relops::joinstep joined;
    if (regroup(a, steps[0], steps[1], x, joined)) {
      if (steps.size() == 2) return osszekapcsol(a, joined);
      std::vector<relops::joinstep> rest{joined};
      rest.insert(rest.end(), steps.begin() + 2, steps.end());
      return osszekapcsol(a, rest);
    }
  }
  std::vector<std::unique_ptr<stage>> stages;
  for (const relops::joinstep& s : steps) {
    assert(s.b->rowcount >= 1);
    stages.push_back(std::make_unique<stage>(stages.empty() ? a : stages.back()->names, s));
  }
  const std::int64_t da = datarows(a);
  // The steps' indexes do not depend on one another: they are made side by side, each on a
  // thread of its own where there are threads to spare and rows enough, and every index is made
  // on one thread. Not where an index is made on every thread itself: side by side, each such
  // making ran its parts on threads started for it, twice as many as the cores (filters' rule at
  // ten million rows: 175 ms against 156 made one after another). Nor when two steps would leave
  // theirs in the same place.
  std::int64_t indexed = 0;
  bool small = true;
  std::vector<const void*> places;
  for (const auto& s : stages) {
    indexed += datarows(s->b);
    small = small && parallel::partsfor(datarows(s->b)) <= 1;
    if (s->kept != nullptr) places.push_back(s->kept);
  }
  std::sort(places.begin(), places.end());
  const bool apart = std::adjacent_find(places.begin(), places.end()) == places.end();
  const int makers = indexed >= parallel::grain && small && apart
                         ? std::min(static_cast<int>(stages.size()), parallel::threads())
                         : 1;
  parallel::run(makers, [&](int part) {
    for (std::size_t k = static_cast<std::size_t>(part); k < stages.size();
         k += static_cast<std::size_t>(makers))
      stages[k]->make();
  });
  grouping& first = stages[0]->index->groups;
  if (da > 0 && !first.empty()) first.sift(a, stages[0]->key);
  // The threads take ranges of a's rows in turn, eight a thread, each range's rows kept apart
  // and joined in order: a range a thread gave some threads far more pairs to make than others
  // (filters at ten million rows: four threads of 15 still at it for the last 25 ms).
  const int parts = parallel::partsfor(da);
  const std::int64_t ranges = parts > 1 ? std::min<std::int64_t>(std::int64_t{parts} * 8, da) : 1;
  // A pipeline a thread, its blocks between the steps reused from range to range: a pipeline a
  // range held 120 sets of them at once, and filters' peak at 10^6 rose from 33 to 37 MB.
  std::vector<std::unique_ptr<pipeline>> made;
  for (int part = 0; part < parts; ++part)
    made.push_back(std::make_unique<pipeline>(stages));
  std::vector<cellgrid> outs(static_cast<std::size_t>(ranges));
  std::vector<std::int64_t> counts(static_cast<std::size_t>(ranges), 0);
  std::atomic<std::int64_t> next{0};
  parallel::run(parts, [&](int part) {
    pipeline& p = *made[static_cast<std::size_t>(part)];
    for (std::int64_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < ranges;) {
      p.run(0, a, 1 + da * r / ranges, 1 + da * (r + 1) / ranges);
      const auto at = static_cast<std::size_t>(r);
      counts[at] = std::exchange(p.rows, 0);
      outs[at].swap(p.out);
    }
  });
  std::int64_t rows = 0;
  for (const std::int64_t n : counts) {
    if (builtin::addoverflow(rows, n, &rows)) throw std::bad_alloc();
  }
  const std::int64_t cols = stages.back()->cols;
  tablazat out;
  out.makeroom(withheader(rows), cols);
  std::copy_n(stages.back()->names.row(0), cols, out.row(0));
  cellid* to = out.row(1);
  for (cellgrid& part : outs) {
    to = std::copy(part.begin(), part.end(), to);
    cellgrid().swap(part);
  }
  return out;
}
