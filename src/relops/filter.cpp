#include <algorithm>
#include <string>
#include <string_view>

#include "relops/compare.h"
#include "relops/relops.h"
#include "relops/rows.h"
#include "text/text.h"

namespace relops {

comparison::comparison(std::string item, const std::vector<cellid>& names, std::int64_t cut)
    : split(cut) {
  std::string leftterm, optext, rightterm;
  operatormeghatarozas(std::move(item), leftterm, optext, rightterm);
  if (optext == "<") o = op::lt;
  if (optext == "=") o = op::eq;
  if (optext == ">") o = op::gt;
  if (optext == "<=") o = op::le;
  if (optext == ">=") o = op::ge;
  if (optext == "<>") o = op::ne;
  left = sidefor(leftterm, names);
  right = sidefor(rightterm, names);
}

comparison::side comparison::sidefor(const std::string& term, const std::vector<cellid>& names) {
  side s;
  if (valt(term)) {
    // The last column of that name counts, so a repeated name compares its later column.
    for (auto c = static_cast<std::int64_t>(names.size()) - 1; c >= 0 && s.col < 0; --c) {
      if (textof(names[static_cast<std::size_t>(c)]) == term) s.col = c;
    }
  }
  if (s.col < 0) {
    if (!valt(term)) s.fixed = term;
    s.fixednumber = isnumber(s.fixed);
    const intval value = toint(s.fixed);
    s.fixednegative = value.negative;
    if (!value.zero()) {
      s.digitsat = static_cast<std::size_t>(value.digits.data() - s.fixed.data());
      s.digitslen = value.digits.size();
    }
  }
  return s;
}

}  // namespace relops

void tablazat::szur2(std::string item) {
  // A table without even a header row comes out with one, of empty names, so that whatever
  // reads the result next finds row 0.
  if (rowcount == 0) {
    resize(1, colcount);
    return;
  }
  const relops::comparison test(std::move(item), std::vector<cellid>(row(0), row(0) + colcount),
                                colcount);
  if (test.fixed()) {
    // Neither side reads the row: every data row passes or every one fails.
    if (!test.passes(nullptr, nullptr)) resize(1, colcount);
    return;
  }
  relops::keeprows(*this, [&](std::int64_t r) { return test.passes(row(r), nullptr); });
}
