// The per-rule report, and the count of the rows a rule added that its relation did not hold.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "eval/eval.h"
#include "relops/rows.h"
#include "store/parallel.h"
#include "store/store.h"
#include "text/text.h"

namespace {

std::string ms(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

std::int64_t newrows(int i, std::int64_t stored) {
  const int k = tableID(std::string(atomvago(sz[i].head).name));
  if (k < 0) return 0;
  // The store put the result's rows in front of the relation's old ones, or made them the
  // relation: a stored row is new when it is the first of its kind after all the old rows.
  const tablazat& rel = mytable[k];
  const std::int64_t last = std::min(stored, rel.rowcount - 1);
  try {
    relops::probetable seen(rel.rowcount);
    // Adds row r unless an equal row is in already; true when it was added. Each row is a wait
    // for memory, so the rows are entered on every thread: on one, the count took 1.8 s of a
    // run of path at 10^7 rows (40M rows), longer than the run. Of rows alike, exactly one goes
    // in, whichever thread gets there first, so the count is the same.
    const auto insert = [&](std::int64_t r) {
      const cellid* cells = rel.row(r);
      const std::uint64_t hash = relops::rowhash(cells, rel.colcount);
      return seen.findorput(hash, r, [&](std::int64_t other) {
        return std::equal(cells, cells + rel.colcount, rel.row(other));
      }) == r;
    };
    parallel::forrange(rel.rowcount - 1 - last, [&](std::int64_t begin, std::int64_t end, int) {
      for (std::int64_t r = last + 1 + begin; r < last + 1 + end; ++r)
        insert(r);
    });
    std::atomic<std::int64_t> count{0};
    parallel::forrange(last, [&](std::int64_t begin, std::int64_t end, int) {
      std::int64_t mine = 0;
      for (std::int64_t r = 1 + begin; r < 1 + end; ++r)
        mine += insert(r) ? 1 : 0;
      count.fetch_add(mine, std::memory_order_relaxed);
    });
    return count.load();
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

std::string report(const std::vector<ruletime>& rules, double loadms, double finishms,
                   double writems) {
  std::vector<std::vector<std::string>> table = {
      {"line", "head", "join", "in the join", "equalities", "comparisons", "added", "ms"}};
  for (const ruletime& r : rules) {
    const szabaly& rule = sz[r.rule];
    std::string injoin;
    for (const int k : r.rows.injoin)
      injoin += (injoin.empty() ? "" : ", ") + rule.body[k].text;
    table.push_back({std::to_string(rule.line), rule.head, std::to_string(r.rows.join), injoin,
                     std::to_string(r.rows.equalities), std::to_string(r.rows.comparisons),
                     r.added < 0 ? "?" : std::to_string(r.added), ms(r.ms)});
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
      // The head and the items that the join ran, as written, are text and read from the
      // left; the rest are numbers.
      out += c == 1 || c == 3 ? row[c] + pad : pad + row[c];
    }
    out += '\n';
  }
  out +=
      "load " + ms(loadms) + " ms, finish " + ms(finishms) + " ms, write " + ms(writems) + " ms\n";
  return out;
}
