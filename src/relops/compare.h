// One comparison item made ready to test rows, for the filter and for joins that test their
// rows as they pair them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "text/text.h"

namespace relops {

// `left op right` against rows whose columns bear `names`. A side that is a variable reads the
// last column of its name; a constant, or a variable that names no column (read as the empty
// text), is a fixed text, read as a number once and not once per row: a constant may have
// thousands of digits. A row may come in two parts, as a join pairs its rows: the columns
// below `split` from the first, the rest from the second. An item without an operator passes
// every row.
class comparison {
 public:
  comparison(std::string item, const std::vector<cellid>& names, std::int64_t split);

  // Whether the outcome is the same for every row: no operator, or neither side reads a column.
  bool fixed() const { return o == op::none || (left.col < 0 && right.col < 0); }

  // Starts loading the texts that passes will read from these rows.
  void prefetch(const cellid* first, const cellid* second) const {
    if (left.col >= 0) prefetchtext(left.cell(first, second, split));
    if (right.col >= 0) prefetchtext(right.cell(first, second, split));
  }

  // The kind of comparison follows the left value alone: a number on the left makes the right
  // value an integer too, whatever it holds (abc counts as 0).
  bool passes(const cellid* first, const cellid* second) const {
    if (o == op::none) return true;
    const std::string_view l = left.value(first, second, split);
    const std::string_view r = right.value(first, second, split);
    int order = 0;
    if (left.number(l)) {
      order = compare(left.integer(l), right.integer(r));
    } else {
      const int c = l.compare(r);  // char_traits<char> compares bytes as unsigned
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

 private:
  enum class op { none, lt, eq, gt, le, ge, ne };

  // Copied freely: the fixed value's digits are kept as a place in the side's own text.
  struct side {
    std::string fixed;
    bool fixednumber = false, fixednegative = false;
    std::size_t digitsat = 0, digitslen = 0;
    std::int64_t col = -1;

    cellid cell(const cellid* first, const cellid* second, std::int64_t cut) const {
      return col < cut ? first[col] : second[col - cut];
    }
    std::string_view value(const cellid* first, const cellid* second, std::int64_t cut) const {
      return col < 0 ? std::string_view(fixed) : textof(cell(first, second, cut));
    }
    bool number(std::string_view v) const { return col < 0 ? fixednumber : isnumber(v); }
    intval integer(std::string_view v) const {
      if (col >= 0) return toint(v);
      return {fixednegative, std::string_view(fixed).substr(digitsat, digitslen)};
    }
  };

  static side sidefor(const std::string& term, const std::vector<cellid>& names);

  op o = op::none;
  side left, right;
  std::int64_t split = 0;
};

}  // namespace relops
