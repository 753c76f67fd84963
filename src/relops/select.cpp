#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "relops/relops.h"
#include "text/text.h"

namespace {

// Selection has a constant test of its own: a negative leading integer (-3) names a column
// here, although everywhere else it is a number.
bool selconstant(std::string_view arg) {
  if (!arg.empty() && arg.front() == '\'') return true;
  const intval v = toint(arg);
  return (!v.zero() && !v.negative) || arg == "0";
}

}  // namespace

void tablazat::szur(std::string atom) {
  std::string_view rest = atom, token;
  leszed(rest, token);  // the relation name: finding the relation was the caller's business
  std::vector<cellid> args;
  std::vector<std::int64_t> constcols;
  while (true) {
    leszed(rest, token);
    if (token.empty()) break;  // also ends the list at an empty argument, as in p(X,,Y)
    if (selconstant(token)) constcols.push_back(static_cast<std::int64_t>(args.size()));
    args.push_back(intern(token));
  }
  const auto n = static_cast<std::int64_t>(args.size());
  const std::int64_t oldcols = colcount;

  // Columns past the relation's own hold empty texts, which no constant equals, so a constant
  // there drops every data row.
  auto matches = [&](std::int64_t r) {
    const cellid* src = row(r);
    for (const std::int64_t c : constcols) {
      if ((c < oldcols ? src[c] : ures) != args[c]) return false;
    }
    return true;
  };

  if (rowcount == 0) {
    colcount = n;  // no header row to rename and no cell to keep
    return;
  }

  if (n <= oldcols) {
    // Compacting in place is safe: row k of width n ends before row r of width oldcols
    // begins whenever k < r, and when k == r each cell moves to the left or stays.
    cellid* grid = cell.data();
    std::copy(args.begin(), args.end(), grid);
    std::int64_t k = 1;
    for (std::int64_t r = 1; r < rowcount; ++r) {
      if (!matches(r)) continue;
      const cellid* src = grid + r * oldcols;
      cellid* dst = grid + k * n;
      for (std::int64_t c = 0; c < n; ++c)
        dst[c] = src[c];
      ++k;
    }
    cell.resize(static_cast<std::size_t>(k * n));
    rowcount = k;
    colcount = n;
    return;
  }

  std::int64_t k = 1;
  for (std::int64_t r = 1; r < rowcount; ++r) {
    if (matches(r)) ++k;
  }
  cellsfor(k, n);
  std::vector<cellid> grid(static_cast<std::size_t>(k * n), ures);
  std::copy(args.begin(), args.end(), grid.begin());
  std::int64_t out = 1;
  for (std::int64_t r = 1; r < rowcount; ++r) {
    if (!matches(r)) continue;
    std::copy_n(row(r), oldcols, grid.begin() + out * n);
    ++out;
  }
  cell.swap(grid);
  rowcount = k;
  colcount = n;
}
