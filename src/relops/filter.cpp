#include <algorithm>
#include <string>
#include <string_view>

#include "relops/relops.h"
#include "text/text.h"

namespace {

// Where one side of a comparison takes its value from: a fixed text (a constant as written,
// or the empty text when the term names no column), or a column of the row.
struct side {
  std::string_view fixed;
  std::int64_t col = -1;

  std::string_view value(const cellid* row) const { return col < 0 ? fixed : text(row[col]); }
};

side sidefor(const tablazat& t, const std::string& term) {
  side s;
  if (!valt(term)) {
    s.fixed = term;
    return s;
  }
  // The last column of that name counts, so a repeated name compares its later column.
  if (t.rowcount > 0) {
    for (std::int64_t c = t.colcount - 1; c >= 0; --c) {
      if (text(t.at(0, c)) == term) {
        s.col = c;
        break;
      }
    }
  }
  return s;
}

enum class op { none, lt, eq, gt, le, ge, ne };

op opfor(const std::string& text) {
  if (text == "<") return op::lt;
  if (text == "=") return op::eq;
  if (text == ">") return op::gt;
  if (text == "<=") return op::le;
  if (text == ">=") return op::ge;
  if (text == "<>") return op::ne;
  return op::none;
}

// The kind of comparison follows the left value alone: a number on the left makes the right
// value an integer too, whatever it holds (abc counts as 0).
bool passes(op o, std::string_view left, std::string_view right) {
  int order = 0;
  if (isnumber(left)) {
    order = compare(toint(left), toint(right));
  } else {
    const int c = left.compare(right);  // char_traits<char> compares bytes as unsigned
    order = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  switch (o) {
    case op::lt:
      return order < 0;
    case op::eq:
      return order == 0;
    case op::gt:
      return order > 0;
    case op::le:
      return order <= 0;
    case op::ge:
      return order >= 0;
    case op::ne:
      return order != 0;
    case op::none:
      break;
  }
  return true;
}

}  // namespace

void tablazat::szur2(std::string item) {
  // The write position starts below the header row even when there is none, so a table
  // without rows comes out with one: an empty header row.
  if (rowcount == 0) {
    resize(1, colcount);
    return;
  }
  std::string leftterm, optext, rightterm;
  operatormeghatarozas(std::move(item), leftterm, optext, rightterm);
  const op o = opfor(optext);
  if (o == op::none) return;
  const side left = sidefor(*this, leftterm), right = sidefor(*this, rightterm);

  if (left.col < 0 && right.col < 0) {
    // Neither side reads the row: every data row passes or every one fails.
    if (!passes(o, left.fixed, right.fixed)) resize(1, colcount);
    return;
  }
  std::int64_t k = 1;
  for (std::int64_t r = 1; r < rowcount; ++r) {
    const cellid* src = row(r);
    if (!passes(o, left.value(src), right.value(src))) continue;
    if (k != r) std::copy_n(src, colcount, row(k));
    ++k;
  }
  cell.resize(static_cast<std::size_t>(k * colcount));
  rowcount = k;
}
