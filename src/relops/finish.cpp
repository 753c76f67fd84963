#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "relops/relops.h"
#include "relops/rows.h"

tablazat tablazat::operator+(const tablazat& other) const {
  const std::int64_t mine = std::max<std::int64_t>(rowcount - 1, 0);
  const std::int64_t theirs = std::max<std::int64_t>(other.rowcount - 1, 0);
  std::int64_t rows = 0;
  if (__builtin_add_overflow(mine, theirs, &rows) || rows == INT64_MAX) throw std::bad_alloc();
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

// Reads a row key, the row's cells joined with nothing between them, piece by piece without
// building it.
class keyreader {
 public:
  keyreader(const cellid* row, std::int64_t cols) : at(row), end(row + cols) {}

  // What is left of the current cell, moving on past empty cells; empty at the key's end.
  std::string_view piece() {
    while (rest.empty() && at != end)
      rest = text(*at++);
    return rest;
  }
  void take(std::size_t n) { rest.remove_prefix(n); }

 private:
  const cellid* at;
  const cellid* end;
  std::string_view rest;
};

// Short texts make most keys differ within their first 16 bytes, so most comparisons are two
// integer comparisons and never reach the cells.
struct sortkey {
  std::uint64_t high, low;  // the key's first 16 bytes, big-endian, zero-padded
  std::uint64_t length;     // tells a short key from one that really holds zero bytes
  std::int64_t row;
};

constexpr std::size_t prefixbytes = 16;

sortkey keyof(const cellid* row, std::int64_t cols) {
  sortkey k{0, 0, 0, 0};
  std::size_t filled = 0;
  for (std::int64_t c = 0; c < cols; ++c) {
    const std::string_view t = text(row[c]);
    for (std::size_t i = 0; i < t.size() && filled < prefixbytes; ++i, ++filled) {
      const std::uint64_t byte = static_cast<unsigned char>(t[i]);
      if (filled < 8) {
        k.high |= byte << (56 - 8 * filled);
      } else {
        k.low |= byte << (56 - 8 * (filled - 8));
      }
    }
    k.length += t.size();
  }
  return k;
}

// Compares two keys whose first 16 bytes are known to be equal, from there on.
int tailcompare(const cellid* x, const cellid* y, std::int64_t cols) {
  // Equal handles are equal texts: repeated rows, the usual tie, need no text at all.
  if (std::equal(x, x + cols, y)) return 0;
  keyreader rx(x, cols), ry(y, cols);
  for (keyreader* r : {&rx, &ry}) {
    std::size_t skip = prefixbytes;
    while (skip > 0 && !r->piece().empty()) {
      const std::size_t n = std::min(skip, r->piece().size());
      r->take(n);
      skip -= n;
    }
  }
  while (true) {
    const std::string_view px = rx.piece(), py = ry.piece();
    if (px.empty() || py.empty()) return py.empty() ? (px.empty() ? 0 : 1) : -1;
    const std::size_t n = std::min(px.size(), py.size());
    const int c = std::memcmp(px.data(), py.data(), n);
    if (c != 0) return c;
    rx.take(n);
    ry.take(n);
  }
}

}  // namespace

void tablazat::sort() {
  if (colcount == 0 || rowcount < 3) return;
  std::vector<sortkey> keys;
  keys.reserve(static_cast<std::size_t>(rowcount - 1));
  for (std::int64_t r = 1; r < rowcount; ++r) {
    keys.push_back(keyof(row(r), colcount));
    keys.back().row = r;
  }
  // Equal keys fall back on the row number, which makes the unstable sort give the stable
  // order: rows such as (a,bc) and (ab,c) differ but have equal keys, and keep their order.
  std::sort(keys.begin(), keys.end(), [this](const sortkey& x, const sortkey& y) {
    if (x.high != y.high) return x.high < y.high;
    if (x.low != y.low) return x.low < y.low;
    if (x.length <= prefixbytes || y.length <= prefixbytes) {
      // The shorter key lies wholly inside the equal prefix, so it is a prefix of the other.
      if (x.length != y.length) return x.length < y.length;
    } else {
      const int c = tailcompare(row(x.row), row(y.row), colcount);
      if (c != 0) return c < 0;
    }
    return x.row < y.row;
  });
  std::vector<cellid> grid(cell.size());
  cellid* dst = relops::putcells(row(0), colcount, grid.data());
  for (const sortkey& k : keys)
    dst = relops::putcells(row(k.row), colcount, dst);
  cell.swap(grid);
}

void tablazat::no_duplicate() {
  if (rowcount < 3) return;
  if (colcount == 0) {
    rowcount = 2;  // all rows without cells are equal, and the last of them stays
    return;
  }
  // Walking from the last row back, a row is a duplicate exactly when an equal row was met
  // already, which is an equal row later in the table.
  std::vector<char> later(static_cast<std::size_t>(rowcount), 0);
  relops::probetable seen(rowcount - 1);
  for (std::int64_t r = rowcount - 1; r >= 1; --r) {
    const cellid* cur = row(r);
    const std::uint64_t hash = relops::rowhash(cur, colcount);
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
