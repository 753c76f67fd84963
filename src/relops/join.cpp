#include <algorithm>
#include <cstdint>
#include <new>
#include <unordered_map>
#include <vector>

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

}  // namespace

tablazat szorzas(tablazat& a, tablazat& b) {
  const std::int64_t da = datarows(a), db = datarows(b);
  std::int64_t pairs = 0;
  if (__builtin_mul_overflow(da, db, &pairs)) throw std::bad_alloc();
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
  std::int64_t k = 1;
  for (std::int64_t r = 1; r < rowcount; ++r) {
    if (!relops::agrees(row(r), pairs)) continue;
    if (k != r) std::copy_n(row(r), colcount, row(k));
    ++k;
  }
  cell.resize(static_cast<std::size_t>(k * colcount));
  rowcount = k;
}

tablazat osszekapcsol(const tablazat& a, const tablazat& b) {
  const std::int64_t cols = a.colcount + b.colcount;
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
  }
  const std::size_t keylen = akey.size();

  // b's rows fall into groups of equal key values. With no shared name every row has the
  // same empty key, so one group holds them all.
  relops::probetable groups(static_cast<std::int64_t>(brows.size()));
  std::vector<std::int64_t> rep, groupof(brows.size());
  for (std::size_t idx = 0; idx < brows.size(); ++idx) {
    const cellid* brow = b.row(brows[idx]);
    std::int64_t& slot =
        groups.find(relops::rowhash(brow, bkey.data(), keylen), [&](std::int64_t g) {
          const cellid* other = b.row(rep[g]);
          for (std::size_t i = 0; i < keylen; ++i) {
            if (other[bkey[i]] != brow[bkey[i]]) return false;
          }
          return true;
        });
    if (slot == -1) {
      slot = static_cast<std::int64_t>(rep.size());
      rep.push_back(brows[idx]);
    }
    groupof[idx] = slot;
  }

  std::vector<std::int64_t> amatch(arows.size(), -1);
  for (std::size_t idx = 0; idx < arows.size(); ++idx) {
    const cellid* arow = a.row(arows[idx]);
    amatch[idx] = groups.find(relops::rowhash(arow, akey.data(), keylen), [&](std::int64_t g) {
      const cellid* other = b.row(rep[g]);
      for (std::size_t i = 0; i < keylen; ++i) {
        if (other[bkey[i]] != arow[akey[i]]) return false;
      }
      return true;
    });
  }

  std::vector<std::int64_t> start(rep.size() + 1, 0);
  for (const std::int64_t g : groupof)
    ++start[g + 1];
  for (std::size_t g = 0; g < rep.size(); ++g)
    start[g + 1] += start[g];
  std::int64_t found = 0;
  for (const std::int64_t g : amatch) {
    if (g != -1 && __builtin_add_overflow(found, start[g + 1] - start[g], &found)) {
      throw std::bad_alloc();
    }
  }
  out.resize(withheader(found), cols);
  putheader(out, a, b);
  if (cols == 0) return out;  // rows without cells: the count is all there is

  // Each group's rows, copied next to each other in b's order, are read once per matching
  // row of a; reading them from b itself would jump about b for every result row.
  std::vector<cellid> grouped(brows.size() * static_cast<std::size_t>(b.colcount));
  {
    std::vector<std::int64_t> next(start.begin(), start.end() - 1);
    for (std::size_t idx = 0; idx < brows.size(); ++idx)
      std::copy_n(b.row(brows[idx]), b.colcount,
                  grouped.data() + next[groupof[idx]]++ * b.colcount);
  }
  cellid* dst = out.row(1);
  for (std::size_t idx = 0; idx < arows.size(); ++idx) {
    const std::int64_t g = amatch[idx];
    if (g == -1) continue;
    const cellid* arow = a.row(arows[idx]);
    const cellid* brow = grouped.data() + start[g] * b.colcount;
    for (std::int64_t m = start[g]; m < start[g + 1]; ++m, brow += b.colcount) {
      dst = relops::putcells(arow, a.colcount, dst);
      dst = relops::putcells(brow, b.colcount, dst);
    }
  }
  return out;
}
