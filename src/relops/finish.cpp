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

// Most keys differ within their first 8 bytes, so most comparisons are one integer comparison
// and never reach the cells. Kept at 16 bytes a row: the keys of a whole relation are held at
// once, beside the relation itself.
template <class index>
struct sortkey {
  std::uint64_t prefix;  // the key's first 8 bytes, big-endian, zero-padded
  index row;
  index length;  // tells a short key from one that really holds zero bytes; saturates
};

constexpr std::size_t prefixbytes = 8;

template <class index>
sortkey<index> keyof(const cellid* row, std::int64_t cols, std::int64_t r) {
  sortkey<index> k{0, static_cast<index>(r), 0};
  std::size_t filled = 0;
  std::uint64_t length = 0;
  for (std::int64_t c = 0; c < cols; ++c) {
    const std::string_view t = text(row[c]);
    for (std::size_t i = 0; i < t.size() && filled < prefixbytes; ++i, ++filled) {
      k.prefix |= std::uint64_t{static_cast<unsigned char>(t[i])} << (56 - 8 * filled);
    }
    length += t.size();
  }
  k.length = static_cast<index>(std::min<std::uint64_t>(length, ~index{0}));
  return k;
}

// Compares two keys whose first 8 bytes are known to be equal, from there on.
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

namespace {

// Moves the data rows so that row i + 1 receives what stood at keys[i].row: cycle by cycle,
// through one spare row, so that no second grid is needed.
template <class index>
void permute(tablazat& t, std::vector<sortkey<index>>& keys) {
  const std::int64_t cols = t.colcount;
  std::vector<cellid> spare(static_cast<std::size_t>(cols));
  for (std::size_t start = 0; start < keys.size(); ++start) {
    const auto home = static_cast<index>(start + 1);
    if (keys[start].row == home) continue;  // in place, or its cycle is done
    std::copy_n(t.row(home), cols, spare.data());
    std::size_t at = start;
    while (true) {
      const index from = keys[at].row;
      keys[at].row = static_cast<index>(at + 1);
      if (from == home) {
        std::copy_n(spare.data(), cols, t.row(static_cast<std::int64_t>(at) + 1));
        break;
      }
      std::copy_n(t.row(from), cols, t.row(static_cast<std::int64_t>(at) + 1));
      at = static_cast<std::size_t>(from) - 1;
    }
  }
}

template <class index>
void sortrows(tablazat& t) {
  std::vector<sortkey<index>> keys;
  keys.reserve(static_cast<std::size_t>(t.rowcount - 1));
  for (std::int64_t r = 1; r < t.rowcount; ++r)
    keys.push_back(keyof<index>(t.row(r), t.colcount, r));
  // Equal keys fall back on the row number, which makes the unstable sort give the stable
  // order: rows such as (a,bc) and (ab,c) differ but have equal keys, and keep their order.
  std::sort(keys.begin(), keys.end(), [&t](const sortkey<index>& x, const sortkey<index>& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    if (x.length <= prefixbytes || y.length <= prefixbytes) {
      // The shorter key lies wholly inside the equal prefix, so it is a prefix of the other.
      if (x.length != y.length) return x.length < y.length;
    } else {
      const int c = tailcompare(t.row(x.row), t.row(y.row), t.colcount);
      if (c != 0) return c < 0;
    }
    return x.row < y.row;
  });
  permute(t, keys);
}

}  // namespace

void tablazat::sort() {
  if (colcount == 0 || rowcount < 3) return;
  if (rowcount <= std::int64_t{0xFFFFFFFF}) {
    sortrows<std::uint32_t>(*this);
  } else {
    sortrows<std::uint64_t>(*this);
  }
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
