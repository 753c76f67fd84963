#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "relops/relops.h"
#include "store/parallel.h"
#include "text/text.h"

namespace {

// An atom's arguments as the new header, and the columns that must hold a constant.
struct selector {
  std::vector<cellid> args;
  std::vector<std::int64_t> constcols;

  // The relation's name is not needed: finding the relation was the caller's business.
  explicit selector(std::string_view atom) {
    for (const std::string_view arg : atomvago(atom).args) {
      if (selconstant(arg)) constcols.push_back(static_cast<std::int64_t>(args.size()));
      args.push_back(intern(arg));
    }
  }

  std::int64_t width() const { return static_cast<std::int64_t>(args.size()); }

  // Columns past the relation's own hold empty texts, which no constant equals, so a constant
  // there drops every data row.
  bool matches(const cellid* row, std::int64_t cols) const {
    for (const std::int64_t c : constcols) {
      if ((c < cols ? row[c] : ures) != args[c]) return false;
    }
    return true;
  }
};

// The selection built beside its source, which stays as it is.
tablazat picked(const tablazat& from, const selector& sel) {
  const std::int64_t n = sel.width();
  tablazat out;
  if (from.rowcount == 0) {
    out.colcount = n;
    return out;
  }
  const std::int64_t cols = from.colcount;
  const std::int64_t keep = std::min(n, cols);
  if (sel.constcols.empty()) {
    // Every row, copied in ranges side by side: the copy's pages are fresh, and come slowly
    // to one thread alone.
    if (n <= cols) {
      out.makeroom(from.rowcount, n);
    } else {
      out.resize(from.rowcount, n);  // cells past the relation's own stay empty
    }
    std::copy(sel.args.begin(), sel.args.end(), out.cell.begin());
    parallel::forrange(from.rowcount - 1, [&](std::int64_t begin, std::int64_t end, int) {
      if (n == cols) {
        std::copy_n(from.row(begin + 1), (end - begin) * n, out.row(begin + 1));
        return;
      }
      for (std::int64_t r = begin + 1; r <= end; ++r)
        std::copy_n(from.row(r), keep, out.row(r));
    });
    return out;
  }
  // Counted and then copied in ranges side by side, each range's rows at the place that the
  // counts of the ranges before it give.
  const std::int64_t rows = from.rowcount - 1;
  const int parts = parallel::partsfor(rows);
  const auto firstof = [&](int part) { return 1 + rows * part / parts; };
  std::vector<std::int64_t> before(static_cast<std::size_t>(parts) + 1, 0);
  parallel::run(parts, [&](int part) {
    std::int64_t k = 0;
    for (std::int64_t r = firstof(part); r < firstof(part + 1); ++r) {
      if (sel.matches(from.row(r), cols)) ++k;
    }
    before[static_cast<std::size_t>(part) + 1] = k;
  });
  for (int part = 0; part < parts; ++part)
    before[static_cast<std::size_t>(part) + 1] += before[static_cast<std::size_t>(part)];
  out.resize(1 + before[static_cast<std::size_t>(parts)], n);
  std::copy(sel.args.begin(), sel.args.end(), out.cell.begin());
  parallel::run(parts, [&](int part) {
    cellid* dst = out.row(1 + before[static_cast<std::size_t>(part)]);
    for (std::int64_t r = firstof(part); r < firstof(part + 1); ++r) {
      const cellid* src = from.row(r);
      if (!sel.matches(src, cols)) continue;
      std::copy_n(src, keep, dst);  // cells past the relation's own stay empty
      dst += n;
    }
  });
  return out;
}

}  // namespace

tablazat kivalaszt(const tablazat& from, std::string_view atom) {
  return picked(from, selector(atom));
}

void tablazat::szur(std::string atom) {
  const selector sel(atom);
  const std::vector<cellid>& args = sel.args;
  const std::int64_t n = sel.width();
  const std::int64_t oldcols = colcount;
  const auto matches = [&](std::int64_t r) { return sel.matches(row(r), oldcols); };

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

  // Wider than the rows: no room to work in place.
  *this = picked(*this, sel);
}
