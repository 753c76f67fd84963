// The per-rule report, and the count of rows a rule added that its relation did not hold.
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "eval/counts.h"
#include "eval/eval.h"
#include "store/store.h"

std::int64_t newrows(const tablazat& rel, std::int64_t fresh) {
  const std::int64_t width = rel.colcount;
  const auto hash = [&rel, width](std::int64_t r) {
    std::size_t h = 0;
    const cellid* cells = rel.row(r);
    for (std::int64_t c = 0; c < width; ++c)
      h = (h ^ cells[c]) * 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
  };
  const auto same = [&rel, width](std::int64_t a, std::int64_t b) {
    return std::equal(rel.row(a), rel.row(a) + width, rel.row(b));
  };
  using rowset = std::unordered_set<std::int64_t, decltype(hash), decltype(same)>;
  rowset old(static_cast<std::size_t>(rel.rowcount), hash, same);
  for (std::int64_t r = fresh + 1; r < rel.rowcount; ++r)
    old.insert(r);
  rowset seen(static_cast<std::size_t>(fresh), hash, same);
  std::int64_t count = 0;
  for (std::int64_t r = 1; r <= fresh && r < rel.rowcount; ++r) {
    if (old.count(r) == 0 && seen.insert(r).second) ++count;
  }
  return count;
}

namespace {

std::string ms(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

std::string report(const std::vector<ruletime>& rules, double loadms, double finishms,
                   double writems) {
  std::vector<std::vector<std::string>> table = {
      {"line", "head", "join", "equalities", "comparisons", "added", "ms"}};
  for (const ruletime& r : rules) {
    const szabaly& rule = sz[r.rule];
    table.push_back({std::to_string(rule.line), rule.head, std::to_string(r.rows.join),
                     std::to_string(r.rows.equalities), std::to_string(r.rows.comparisons),
                     std::to_string(r.rows.added), ms(r.ms)});
  }
  // Wide enough for any time under 100 seconds, so that the heading does not move with them.
  std::vector<std::size_t> width(table[0].size(), 0);
  width.back() = 9;
  for (const auto& row : table) {
    for (std::size_t c = 0; c < row.size(); ++c)
      width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  for (const auto& row : table) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string pad(width[c] - row[c].size(), ' ');
      if (c > 0) out += "  ";
      // The head is text and reads from the left; the rest are numbers.
      out += c == 1 ? row[c] + pad : pad + row[c];
    }
    out += '\n';
  }
  out +=
      "load " + ms(loadms) + " ms, finish " + ms(finishms) + " ms, write " + ms(writems) + " ms\n";
  return out;
}
