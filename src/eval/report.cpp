// The per-rule report, and the count of the rows a rule added that its relation did not hold.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "eval/eval.h"
#include "store/store.h"
#include "text/text.h"

namespace {

// Open addressing over the row numbers of one table, whose rows it compares in place, so no
// row is copied. Room for n rows at a load of at most one half.
class rowset {
 public:
  // Throws std::bad_alloc when the table cannot be had.
  rowset(const tablazat& t, std::int64_t n) : table(t) {
    if (n >= std::int64_t{0x7FFFFFFF}) throw std::bad_alloc();
    std::size_t size = 16;
    while (size < static_cast<std::size_t>(n) * 2)
      size *= 2;
    slot.assign(size, 0);
    mask = size - 1;
  }

  // Adds row r unless an equal row is in already; true when it was added.
  bool insert(std::int64_t r) {
    const cellid* cells = table.row(r);
    std::size_t at = hash(cells) & mask;
    for (; slot[at] != 0; at = (at + 1) & mask) {
      if (std::equal(cells, cells + table.colcount, table.row(slot[at] - 1))) return false;
    }
    slot[at] = static_cast<std::uint32_t>(r + 1);
    return true;
  }

 private:
  // The low bits pick the slot, so every cell must reach them.
  std::size_t hash(const cellid* cells) const {
    const std::uint64_t mul = 0x9E3779B97F4A7C15ULL;
    std::uint64_t h = 0x243F6A8885A308D3ULL;
    for (std::int64_t c = 0; c < table.colcount; ++c) {
      h = (h ^ cells[c]) * mul;
      h ^= h >> 29;
    }
    h *= mul;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }

  const tablazat& table;
  std::vector<std::uint32_t> slot;  // row number + 1; 0 is a free slot
  std::size_t mask = 0;
};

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
    rowset seen(rel, rel.rowcount);
    for (std::int64_t r = last + 1; r < rel.rowcount; ++r)
      seen.insert(r);
    std::int64_t count = 0;
    for (std::int64_t r = 1; r <= last; ++r) {
      if (seen.insert(r)) ++count;
    }
    return count;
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
