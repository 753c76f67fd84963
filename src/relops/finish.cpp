#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include "platform/builtins.h"
#include "relops/relops.h"
#include "relops/rows.h"

void (*sortwatch)(std::int64_t rows) = nullptr;

tablazat tablazat::operator+(const tablazat& other) const {
  assert(rowcount >= 1 && other.rowcount >= 1);
  const std::int64_t mine = std::max<std::int64_t>(rowcount - 1, 0);
  const std::int64_t theirs = std::max<std::int64_t>(other.rowcount - 1, 0);
  std::int64_t rows = 0;
  if (builtin::addoverflow(mine, theirs, &rows) || rows == INT64_MAX) throw std::bad_alloc();
  ++rows;
  const std::int64_t cols = other.colcount;
  tablazat sum;
  sum.resize(rows, cols);
  std::copy(other.cell.begin(), other.cell.end(), sum.cell.begin());
  // This table's rows take the argument's width: cut short, or filled out with the empty
  // texts that resize left there.
  const std::int64_t keep = std::min(colcount, cols);
  if (keep > 0) {
    for (std::int64_t r = 1; r <= mine; ++r)
      std::copy_n(row(r), keep, sum.row(theirs + r));
  }
  return sum;
}

namespace {

// Rows are ordered by their key: the row's cells joined with nothing between them. Keys are
// never built. Each row carries 8 bytes of its key at a time; the rows are sorted on those,
// and only runs of rows that tie there read their next 8 bytes and are sorted again among
// themselves. Most rows are placed on the first 8 bytes, and each text is read once per
// level, not once per comparison.
template <class index>
struct sortkey {
  std::uint64_t chunk;  // 8 bytes of the key from the current level's offset, big-endian
  index row;
  index length;  // the key's length: tells a key that ended from zero bytes
};

// A row whose key ties past its first 8 bytes, and where its key goes on: the column and the
// bytes of it already read. Carried from level to level, so that a row is walked once in all,
// however many levels its ties take; walked from column 0 at each level, two rows of n
// one-byte cells that differ only in the last cost n * n / 8. With a hash of the row's
// handles, which tells cheaply that the rows of a run are alike.
template <class index>
struct resume {
  index row;
  index col;
  index skip;
  std::uint32_t hash;
};

constexpr std::size_t chunkbytes = 8;

// The next 8 bytes of the key of `row` from (col, skip) on, zero-padded past its end; moves
// (col, skip) past them.
template <class index>
std::uint64_t readchunk(const cellid* row, std::int64_t cols, index& col, index& skip) {
  std::uint64_t chunk = 0;
  std::size_t filled = 0;
  while (filled < chunkbytes && static_cast<std::int64_t>(col) < cols) {
    const std::string_view t = text(row[col]);
    const std::size_t take = std::min<std::size_t>(chunkbytes - filled, t.size() - skip);
    for (std::size_t i = 0; i < take; ++i, ++filled) {
      chunk |= std::uint64_t{static_cast<unsigned char>(t[skip + i])} << (56 - 8 * filled);
    }
    skip += static_cast<index>(take);
    if (skip == t.size()) {
      ++col;
      skip = 0;
    }
  }
  return chunk;
}

// Lays the data rows out in the order of the keys, which it frees first: the order alone is a
// quarter of their size, and the new grid stands beside the old one. A gather into a new grid,
// not a cycle walk in place: the rows come from all over the table, and only a gather knows
// its next source early enough to fetch it ahead.
template <class index>
void permute(tablazat& t, std::vector<sortkey<index>>& keys) {
  std::vector<index> order(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    order[i] = keys[i].row;
  std::vector<sortkey<index>>().swap(keys);  // "= {}" would keep the memory
  constexpr std::size_t ahead = 16;
  const std::int64_t cols = t.colcount;
  std::vector<cellid> grid(t.cell.size());
  cellid* dst = relops::putcells(t.row(0), cols, grid.data());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + ahead < order.size()) builtin::prefetch(t.row(order[i + ahead]));
    dst = relops::putcells(t.row(order[i]), cols, dst);
  }
  t.cell.swap(grid);
}

// Starts loading the texts of a row that a loop will read a few rows later.
void prefetchrow(const cellid* row, std::int64_t cols) {
  for (std::int64_t c = 0; c < cols; ++c)
    prefetchtext(row[c]);
}

// Counts one more row key read by a sort: a test per key, and the watcher, with its clock,
// only once in 4096 keys.
void counted(std::int64_t& reads) {
  if ((++reads & 4095) == 0 && sortwatch != nullptr) sortwatch(reads);
}

// Sorts with `index` wide enough for the row numbers, the columns and every key's length;
// returns false, having changed nothing, when a key is too long for it.
template <class index>
bool sortrows(tablazat& t) {
  using key = sortkey<index>;
  const std::int64_t cols = t.colcount;
  std::vector<key> keys;
  keys.reserve(static_cast<std::size_t>(t.rowcount - 1));
  constexpr std::size_t ahead = 8;
  std::int64_t reads = 0;  // for sortwatch
  for (std::int64_t r = 1; r < t.rowcount; ++r) {
    if (r + std::int64_t{ahead} < t.rowcount) prefetchrow(t.row(r + std::int64_t{ahead}), cols);
    const cellid* row = t.row(r);
    std::uint64_t length = 0;
    for (std::int64_t c = 0; c < cols; ++c)
      length += text(row[c]).size();
    if (length >= std::numeric_limits<index>::max()) return false;
    index col = 0, skip = 0;
    keys.push_back(
        {readchunk(row, cols, col, skip), static_cast<index>(r), static_cast<index>(length)});
    counted(reads);
  }
  // The rows of the run of the first level that is being refined past its first 8 bytes. Its
  // keys name their entry here instead of their row: the entries are made in row order, so the
  // order of rows with equal keys stays the same, and the rows of a run lie next to each other.
  // The rows go back into the keys when the run is done.
  std::vector<resume<index>> tied;
  // Depth first, one frame per level, so the frames never outnumber the levels however
  // many runs tie: a frame keeps how far its runs have been scanned.
  struct level {
    std::size_t first, last;
    std::uint64_t offset;
    std::size_t scanned;
    bool sorted;
    bool hashes;  // false below a run whose equal hashes hid different rows
  };
  std::vector<level> todo{{0, keys.size(), 0, 0, false, true}};
  while (!todo.empty()) {
    level& at = todo.back();
    const std::uint64_t end = at.offset + chunkbytes;
    if (!at.sorted) {
      // A key that ends within this chunk is a prefix of every longer key with the same
      // chunk, so it comes first; keys that go on tie here and are taken up at the next
      // level. Ties that remain are broken by row number, which keeps equal keys in order.
      const auto before = [end](const key& x, const key& y) {
        if (x.chunk != y.chunk) return x.chunk < y.chunk;
        if ((x.length <= end || y.length <= end) && x.length != y.length) {
          return x.length < y.length;
        }
        return x.row < y.row;
      };
      std::sort(keys.begin() + static_cast<std::ptrdiff_t>(at.first),
                keys.begin() + static_cast<std::ptrdiff_t>(at.last), before);
      at.scanned = at.first;
      at.sorted = true;
    }
    const bool top = at.offset == 0;
    const auto rowat = [&](std::size_t i) -> const cellid* {
      return t.row(top ? keys[i].row : tied[keys[i].row].row);
    };
    bool deeper = false;
    while (!deeper && at.scanned < at.last) {  // the push below may move `at`
      const std::size_t first = at.scanned;
      std::size_t last = first + 1;
      while (last < at.last && keys[last].chunk == keys[first].chunk)
        ++last;
      at.scanned = last;
      // The keys that go on past this chunk stand together at the end of the run.
      std::size_t longer = last;
      while (longer > first && keys[longer - 1].length > end)
        --longer;
      if (last - longer < 2) continue;
      // Rows with equal handles have equal keys and are in row order already. Compared cell
      // by cell only where that is paid once: at a row's first tie, which each row meets at
      // most once, and below it where equal hashes promise equal rows.
      const auto alike = [&] {
        const cellid* one = rowat(longer);
        for (std::size_t i = longer + 1; i < last; ++i) {
          if (!std::equal(one, one + cols, rowat(i))) return false;
        }
        return true;
      };
      bool hashes = at.hashes;
      if (top) {
        if (alike()) continue;
        tied.reserve(last - longer);
        for (std::size_t i = longer; i < last; ++i) {
          if (i + ahead < last)
            prefetchrow(t.row(keys[i + ahead].row), std::min<std::int64_t>(cols, 8));
          const cellid* row = t.row(keys[i].row);
          resume<index> w{keys[i].row, 0, 0,
                          static_cast<std::uint32_t>(relops::rowhash(row, cols))};
          readchunk(row, cols, w.col, w.skip);
          keys[i].row = static_cast<index>(tied.size());
          tied.push_back(w);
        }
      } else if (hashes) {
        const std::uint32_t hash = tied[keys[longer].row].hash;
        bool same = true;
        for (std::size_t i = longer + 1; i < last && same; ++i)
          same = tied[keys[i].row].hash == hash;
        if (same) {
          if (alike()) continue;
          hashes = false;  // they hid different rows: below here, no run is compared again
        }
      }
      for (std::size_t i = longer; i < last; ++i) {
        if (i + ahead < last) {
          const resume<index>& w = tied[keys[i + ahead].row];
          builtin::prefetch(t.row(w.row) + w.col);
        }
        resume<index>& w = tied[keys[i].row];
        keys[i].chunk = readchunk(t.row(w.row), cols, w.col, w.skip);
        counted(reads);
      }
      deeper = true;
      todo.push_back({longer, last, end, 0, false, hashes});  // `at` is not used after this
    }
    if (deeper) continue;
    if (at.offset == chunkbytes) {
      for (std::size_t i = at.first; i < at.last; ++i)
        keys[i].row = tied[keys[i].row].row;
      tied.clear();
    }
    todo.pop_back();
  }
  std::vector<resume<index>>().swap(tied);
  permute(t, keys);
  return true;
}

}  // namespace

void tablazat::sort() {
  assert(rowcount >= 1);
  if (colcount == 0 || rowcount < 3) return;
  constexpr std::int64_t narrow = 0xFFFFFFFF;
  if (rowcount <= narrow && colcount <= narrow && sortrows<std::uint32_t>(*this)) return;
  sortrows<std::uint64_t>(*this);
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
  std::int64_t k = 1;
  for (std::int64_t r = 1; r < rowcount; ++r) {
    if (later[r]) continue;
    if (k != r) std::copy_n(row(r), colcount, row(k));
    ++k;
  }
  cell.resize(static_cast<std::size_t>(k * colcount));
  rowcount = k;
}
