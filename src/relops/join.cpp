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
  tablazat out;

  // A row of the product passes the filter exactly when its a part agrees on a's own repeated
  // names, its b part on b's, and the two parts agree on every name they share. The first two
  // depend on one operand only, so they are settled before any pairing.
  std::vector<std::int64_t> arows, brows;
  if (datarows(a) > 0 && datarows(b) > 0) {
    const auto asame = relops::samenames(a.row(0), a.colcount);
    const auto bsame = relops::samenames(b.row(0), b.colcount);
    for (std::int64_t r = 1; r < a.rowcount; ++r) {
      if (relops::agrees(a.row(r), asame)) arows.push_back(r);
    }
    for (std::int64_t r = 1; r < b.rowcount; ++r) {
      if (relops::agrees(b.row(r), bsame)) brows.push_back(r);
    }
  }

  // One column per shared name on each side is enough: the others of that name already agree.
  std::vector<std::int64_t> akey, bkey;
  if (!arows.empty() && !brows.empty()) {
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
  // Every loop over many rows hashes first and loads its table slot a few rows ahead: on
  // large tables the waits for memory, not the work, set the time.
  constexpr std::size_t ahead = 16;
  const std::size_t stride = 2 + keylen;
  std::vector<std::int64_t> group;  // per group: first, end, key cells
  relops::probetable groups(static_cast<std::int64_t>(brows.size()));
  std::vector<std::uint64_t> hashes(brows.size());
  for (std::size_t idx = 0; idx < brows.size(); ++idx)
    hashes[idx] = relops::rowhash(b.row(brows[idx]), bkey.data(), keylen);
  // Loads the slot of the probe `ahead` rows on, and the group that the probe halfway there
  // will most likely meet.
  const auto fetchahead = [&](std::size_t idx, std::size_t rows) {
    if (idx + ahead < rows) groups.prefetch(hashes[idx + ahead]);
    if (idx + ahead / 2 < rows) {
      const std::int64_t g = groups.peek(hashes[idx + ahead / 2]);
      if (g >= 0) builtin::prefetch(group.data() + g * stride);
    }
  };
  std::vector<std::int64_t> groupof(brows.size());
  for (std::size_t idx = 0; idx < brows.size(); ++idx) {
    fetchahead(idx, brows.size());
    const cellid* brow = b.row(brows[idx]);
    const std::size_t at = groups.find(hashes[idx], [&](std::int64_t g) {
      const std::int64_t* key = group.data() + g * stride + 2;
      for (std::size_t i = 0; i < keylen; ++i) {
        if (key[i] != brow[bkey[i]]) return false;
      }
      return true;
    });
    std::int64_t g = groups.id(at);
    if (g == -1) {
      g = static_cast<std::int64_t>(group.size() / stride);
      groups.put(at, hashes[idx], g);
      group.insert(group.end(), {0, 0});
      for (std::size_t i = 0; i < keylen; ++i)
        group.push_back(brow[bkey[i]]);
    }
    groupof[idx] = g;
    ++group[g * stride + 1];  // counts the rows until the spans are laid out
  }
  std::int64_t laid = 0;
  for (std::size_t at = 0; at < group.size(); at += stride) {
    group[at] = laid;
    laid += group[at + 1];
    group[at + 1] = laid;
  }

  // The span of b's rows that each row of a meets; empty when none.
  hashes.resize(arows.size());
  for (std::size_t idx = 0; idx < arows.size(); ++idx)
    hashes[idx] = relops::rowhash(a.row(arows[idx]), akey.data(), keylen);
  std::vector<std::pair<std::int64_t, std::int64_t>> span(arows.size(), {0, 0});
  std::int64_t found = 0;
  for (std::size_t idx = 0; idx < arows.size(); ++idx) {
    fetchahead(idx, arows.size());
    const cellid* arow = a.row(arows[idx]);
    const std::int64_t g = groups.id(groups.find(hashes[idx], [&](std::int64_t grp) {
      const std::int64_t* key = group.data() + grp * stride + 2;
      for (std::size_t i = 0; i < keylen; ++i) {
        if (key[i] != arow[akey[i]]) return false;
      }
      return true;
    }));
    if (g == -1) continue;
    span[idx] = {group[g * stride], group[g * stride + 1]};
    if (builtin::addoverflow(found, span[idx].second - span[idx].first, &found)) {
      throw std::bad_alloc();
    }
  }

  out.resize(withheader(found), cols);
  // The header row: the kept columns of a's names followed by b's.
  const auto nameat = [&](std::int64_t c) {
    if (c < a.colcount) return a.rowcount > 0 ? a.at(0, c) : ures;
    return b.rowcount > 0 ? b.at(0, c - a.colcount) : ures;
  };
  for (std::int64_t c = 0; c < cols; ++c)
    out.at(0, c) = nameat(keep[c]);
  if (cols == 0) return out;  // rows without cells: the count is all there is

  // Each group's rows, next to each other in b's order, are read once per matching row of a;
  // reading them from b itself would jump about b for every result row.
  const std::int64_t bcols = b.colcount;
  std::vector<cellid> grouped(brows.size() * static_cast<std::size_t>(bcols));
  {
    std::vector<std::int64_t> next;
    next.reserve(group.size() / stride);
    for (std::size_t at = 0; at < group.size(); at += stride)
      next.push_back(group[at]);
    for (std::size_t idx = 0; idx < brows.size(); ++idx)
      relops::putcells(b.row(brows[idx]), bcols, grouped.data() + next[groupof[idx]]++ * bcols);
  }
  cellid* dst = out.row(1);
  for (std::size_t idx = 0; idx < arows.size(); ++idx) {
    if (idx + ahead < arows.size()) {
      builtin::prefetch(grouped.data() + span[idx + ahead].first * bcols);
    }
    const cellid* arow = a.row(arows[idx]);
    const cellid* brow = grouped.data() + span[idx].first * bcols;
    for (std::int64_t m = span[idx].first; m < span[idx].second; ++m, brow += bcols) {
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
