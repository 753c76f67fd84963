#include <algorithm>
#include <cstdint>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/builtins.h"
#include "relops/relops.h"
#include "relops/rows.h"

namespace relops {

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

// Keeps the data rows for which `keep(row)` holds, closing up in their order. In place.
template <class Keep>
void keeprows(tablazat& t, Keep keep) {
  if (t.rowcount == 0) return;
  std::int64_t k = 1;
  for (std::int64_t r = 1; r < t.rowcount; ++r) {
    if (!keep(t.row(r))) continue;
    if (k != r) std::copy_n(t.row(r), t.colcount, t.row(k));
    ++k;
  }
  t.cell.resize(static_cast<std::size_t>(k * t.colcount));
  t.rowcount = k;
}

}  // namespace

tablazat szorzas(tablazat& a, tablazat& b) {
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
  if (rowcount == 0 || colcount < 2) return;
  const auto pairs = relops::samenames(row(0), colcount);
  if (pairs.empty()) return;
  keeprows(*this, [&](const cellid* row) { return relops::agrees(row, pairs); });
}

void egyezik(tablazat& t, const std::vector<egyezes>& tests) {
  if (tests.empty()) return;
  keeprows(t, [&](const cellid* row) {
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

tablazat osszekapcsol(const tablazat& a, const tablazat& b, const std::vector<std::int64_t>& keep,
                      const std::vector<std::pair<std::int64_t, std::int64_t>>& also) {
  const auto cols = static_cast<std::int64_t>(keep.size());
  bool whole = cols == a.colcount + b.colcount;
  for (std::int64_t c = 0; c < cols && whole; ++c)
    whole = keep[c] == c;
  const std::int64_t da = datarows(a), db = datarows(b);
  const bool both = da > 0 && db > 0;

  // A row of the product passes the filter exactly when its a part agrees on a's own repeated
  // names, its b part on b's, and the two parts agree on every name they share. The first two
  // depend on one operand only, so they are settled before any pairing.
  std::vector<std::pair<std::int64_t, std::int64_t>> asame, bsame;
  // One column per shared name on each side is enough: the others of that name already agree.
  std::vector<std::int64_t> akey, bkey;
  if (both) {
    asame = relops::samenames(a.row(0), a.colcount);
    bsame = relops::samenames(b.row(0), b.colcount);
    std::unordered_map<cellid, std::int64_t> bfirst, afirst;
    for (std::int64_t c = 0; c < b.colcount; ++c)
      bfirst.emplace(b.at(0, c), c);
    for (std::int64_t c = 0; c < a.colcount; ++c) {
      if (!afirst.emplace(a.at(0, c), c).second) continue;
      const auto found = bfirst.find(a.at(0, c));
      if (found == bfirst.end()) continue;
      akey.push_back(c);
      bkey.push_back(found->second);
    }
    // A pair of equal columns under two names is one more part of the key: a row pair that
    // differs there is one the filter after the join would drop.
    for (const auto& [acol, bcol] : also) {
      akey.push_back(acol);
      bkey.push_back(bcol);
    }
  }
  const std::size_t keylen = akey.size();

  // b's rows fall into groups of equal key values; with no shared name every row has the
  // same empty key, so one group holds them all. A group's record holds the span its rows
  // will take in `grouped` and then its key, so a probe that finds it reads one cache line.
  // Both passes over many rows hash a block ahead and load each table slot a few rows before
  // the probe: on large tables the waits for memory, not the work, set the time. Per row they
  // keep only a group number, since a join step's probe side may hold millions of rows.
  constexpr std::int64_t ahead = 16, block = 4096;
  constexpr std::uint32_t none = 0xFFFFFFFF;  // the probe table never hands out this id
  const std::size_t stride = 2 + keylen;
  std::vector<std::int64_t> group;  // per group: first, end, key cells
  relops::probetable groups(both ? db : 0);
  std::vector<std::uint64_t> hashes;
  // Calls visit(row, its key's hash) for each data row of t that agrees on its own repeated
  // names, in order.
  const auto scan = [&](const tablazat& t, std::int64_t rows, const std::vector<std::int64_t>& key,
                        const std::vector<std::pair<std::int64_t, std::int64_t>>& same,
                        const auto& visit) {
    for (std::int64_t from = 1; from <= rows; from += block) {
      const std::int64_t to = std::min(from + block, rows + 1);
      const std::int64_t end = std::min(to + ahead, rows + 1);
      hashes.resize(static_cast<std::size_t>(end - from));
      for (std::int64_t r = from; r < end; ++r)
        hashes[r - from] = relops::rowhash(t.row(r), key.data(), keylen);
      for (std::int64_t r = from; r < to; ++r) {
        if (r + ahead < end) groups.prefetch(hashes[r + ahead - from]);
        if (r + ahead / 2 < end) {
          const std::int64_t g = groups.peek(hashes[r + ahead / 2 - from]);
          if (g >= 0) builtin::prefetch(group.data() + g * stride);
        }
        if (relops::agrees(t.row(r), same)) visit(r, hashes[r - from]);
      }
    }
  };
  // Whether group g's key equals the cells of `row` at `key`.
  const auto samekey = [&](const cellid* row, const std::int64_t* key) {
    return [&group, stride, keylen, row, key](std::int64_t g) {
      const std::int64_t* cells = group.data() + g * stride + 2;
      for (std::size_t i = 0; i < keylen; ++i) {
        if (cells[i] != row[key[i]]) return false;
      }
      return true;
    };
  };

  std::vector<std::uint32_t> groupof(both ? static_cast<std::size_t>(db) : 0, none);
  if (both) {
    scan(b, db, bkey, bsame, [&](std::int64_t r, std::uint64_t hash) {
      const cellid* brow = b.row(r);
      const std::size_t at = groups.find(hash, samekey(brow, bkey.data()));
      std::int64_t g = groups.id(at);
      if (g == -1) {
        g = static_cast<std::int64_t>(group.size() / stride);
        groups.put(at, hash, g);
        group.insert(group.end(), {0, 0});
        for (std::size_t i = 0; i < keylen; ++i)
          group.push_back(brow[bkey[i]]);
      }
      groupof[r - 1] = static_cast<std::uint32_t>(g);
      ++group[g * stride + 1];  // counts the rows until the spans are laid out
    });
  }
  std::int64_t laid = 0;
  for (std::size_t at = 0; at < group.size(); at += stride) {
    group[at] = laid;
    laid += group[at + 1];
    group[at + 1] = laid;
  }

  // The group of b's rows that each row of a meets, if any.
  std::vector<std::uint32_t> meets(group.empty() ? 0 : static_cast<std::size_t>(da), none);
  std::int64_t found = 0;
  if (!group.empty()) {
    scan(a, da, akey, asame, [&](std::int64_t r, std::uint64_t hash) {
      const std::int64_t g = groups.id(groups.find(hash, samekey(a.row(r), akey.data())));
      if (g == -1) return;
      meets[r - 1] = static_cast<std::uint32_t>(g);
      if (builtin::addoverflow(found, group[g * stride + 1] - group[g * stride], &found)) {
        throw std::bad_alloc();
      }
    });
  }

  tablazat out;
  out.resize(withheader(found), cols);
  // The header row: the kept columns of a's names followed by b's.
  const auto nameat = [&](std::int64_t c) {
    if (c < a.colcount) return a.rowcount > 0 ? a.at(0, c) : ures;
    return b.rowcount > 0 ? b.at(0, c - a.colcount) : ures;
  };
  for (std::int64_t c = 0; c < cols; ++c)
    out.at(0, c) = nameat(keep[c]);
  if (cols == 0 || found == 0) return out;  // rows without cells: the count is all there is

  // Each group's rows, next to each other in b's order, are read once per matching row of a;
  // reading them from b itself would jump about b for every result row.
  const std::int64_t bcols = b.colcount;
  std::vector<cellid> grouped(static_cast<std::size_t>(laid * bcols));
  {
    std::vector<std::int64_t> next;
    next.reserve(group.size() / stride);
    for (std::size_t at = 0; at < group.size(); at += stride)
      next.push_back(group[at]);
    for (std::int64_t r = 1; r <= db; ++r) {
      const std::uint32_t g = groupof[r - 1];
      if (g != none) relops::putcells(b.row(r), bcols, grouped.data() + next[g]++ * bcols);
    }
  }
  cellid* dst = out.row(1);
  for (std::int64_t r = 1; r <= da; ++r) {
    if (r + ahead <= da && meets[r + ahead - 1] != none) {
      builtin::prefetch(grouped.data() + group[meets[r + ahead - 1] * stride] * bcols);
    }
    const std::uint32_t g = meets[r - 1];
    if (g == none) continue;
    const cellid* arow = a.row(r);
    const std::int64_t first = group[g * stride], end = group[g * stride + 1];
    const cellid* brow = grouped.data() + first * bcols;
    for (std::int64_t m = first; m < end; ++m, brow += bcols) {
      if (whole) {
        dst = relops::putcells(arow, a.colcount, dst);
        dst = relops::putcells(brow, bcols, dst);
      } else {
        for (const std::int64_t c : keep)
          *dst++ = c < a.colcount ? arow[c] : brow[c - a.colcount];
      }
    }
  }
  return out;
}
