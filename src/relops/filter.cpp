#include <algorithm>
#include <string>
#include <string_view>

#include "relops/relops.h"
#include "relops/rows.h"
#include "text/text.h"

namespace {

// Where one side of a comparison takes its value from: a fixed text (a constant as written,
// or the empty text when the term names no column), or a column of the row. A fixed text is
// read as a number once, not once per row: a constant may have thousands of digits.
struct side {
  std::string_view fixed;
  bool fixednumber = false;
  intval fixedvalue;
  std::int64_t col = -1;

  std::string_view value(const cellid* row) const { return col < 0 ? fixed : textof(row[col]); }
  bool number(std::string_view v) const { return col < 0 ? fixednumber : isnumber(v); }
  intval integer(std::string_view v) const { return col < 0 ? fixedvalue : toint(v); }
};

side sidefor(const tablazat& t, const std::string& term) {
  side s;
  if (valt(term) && t.rowcount > 0) {
    // The last column of that name counts, so a repeated name compares its later column.
    for (std::int64_t c = t.colcount - 1; c >= 0 && s.col < 0; --c) {
      if (textof(t.at(0, c)) == term) s.col = c;
    }
  }
  if (s.col < 0) {
    s.fixed = valt(term) ? std::string_view() : std::string_view(term);
    s.fixednumber = isnumber(s.fixed);
    s.fixedvalue = toint(s.fixed);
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
bool passes(op o, const side& leftside, const side& rightside, const cellid* row) {
  const std::string_view left = leftside.value(row), right = rightside.value(row);
  int order = 0;
  if (leftside.number(left)) {
    order = compare(leftside.integer(left), rightside.integer(right));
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
  // A table without even a header row comes out with one, of empty names, so that whatever
  // reads the result next finds row 0.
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
    if (!passes(o, left, right, nullptr)) resize(1, colcount);
    return;
  }
  relops::keeprows(*this, [&](std::int64_t r) { return passes(o, left, right, row(r)); });
}
