// Private helpers of the relational operations: hashing rows of handles, a probe table keyed
// by row, and the pairs of equal-named columns of a header row.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "store/store.h"

namespace relops {

// Hashes the handles at `cols` of one row. Equal handle sequences hash equally whichever
// table and whichever column positions they come from, so a row of one table can probe for a
// row of another.
inline std::uint64_t rowhash(const cellid* row, const std::int64_t* cols, std::size_t n) {
  const std::uint64_t mul = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = 0x243F6A8885A308D3ULL;
  for (std::size_t i = 0; i < n; ++i) {
    h = (h ^ row[cols[i]]) * mul;
    h ^= h >> 29;
  }
  h *= mul;
  return h ^ (h >> 32);
}

// The same over the first `n` cells of a row.
inline std::uint64_t rowhash(const cellid* row, std::int64_t n) {
  const std::uint64_t mul = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = 0x243F6A8885A308D3ULL;
  for (std::int64_t c = 0; c < n; ++c) {
    h = (h ^ row[c]) * mul;
    h ^= h >> 29;
  }
  h *= mul;
  return h ^ (h >> 32);
}

// Copies `n` cells and returns the end of the copy. Rows are a few cells wide, and a loop
// beats a call to memmove for each of millions of rows.
inline cellid* putcells(const cellid* src, std::int64_t n, cellid* dst) {
  for (std::int64_t c = 0; c < n; ++c)
    dst[c] = src[c];
  return dst + n;
}

// Open addressing over ids (row numbers or group numbers) that the caller compares itself, so
// no key is ever copied out of its table. At most `n` ids go in; the load stays below one half.
class probetable {
 public:
  explicit probetable(std::int64_t n) {
    std::size_t size = 16;
    while (size < static_cast<std::size_t>(n) * 2)
      size *= 2;
    slot.assign(size, -1);
    mask = size - 1;
  }

  // The slot holding an id for which `same(id)` holds, or else the free slot where such an id
  // belongs. A free slot holds -1.
  template <class Same>
  std::int64_t& find(std::uint64_t hash, Same same) {
    std::size_t at = hash & mask;
    while (slot[at] != -1 && !same(slot[at]))
      at = (at + 1) & mask;
    return slot[at];
  }

 private:
  std::vector<std::int64_t> slot;
  std::size_t mask = 0;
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

}  // namespace relops
