// Operations on whole tables: selection, product, joins, the comparison filter, union,
// ordering and duplicate removal. The methods of tablazat are declared in store/store.h and
// defined here; this header adds the free functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

// The selection that szur(atom) makes, built from a relation that stays as it is: only the kept
// rows are copied, so a stored relation that a rule reads is never copied whole. Like szur, a
// table without rows gives a table without rows, only its column count set.
tablazat kivalaszt(const tablazat& from, std::string_view atom);

// The cartesian product: a's columns then b's, a's rows outer, b's rows inner. Neither input
// changes. Requires: both tables have a header row.
tablazat szorzas(tablazat& a, tablazat& b);

// Exactly what szorzas(a, b) followed by egyszerusit() gives, same rows in the same order,
// but found by hashing on the column names the two tables share, so the rows that the filter
// would drop are never built. Cost: linear in the rows of a, b and the result.
// Requires: both tables have a header row.
tablazat osszekapcsol(const tablazat& a, const tablazat& b);

// The same join keeping only some columns: `keep` lists, in the order wanted, positions in
// the joined header (a's columns first, then b's). The rows, their order and the filter are
// those of the whole join; the dropped columns are never built.
// Requires: both tables have a header row; every entry lies in 0 .. a.colcount + b.colcount - 1.
tablazat osszekapcsol(const tablazat& a, const tablazat& b, const std::vector<std::int64_t>& keep);

// The same join keeping also only the rows in which, for every pair in `also`, a's column
// `first` and b's column `second` hold the same text: the rows that an equality test between
// them would leave afterwards, in their order, without building the others.
// Requires: as above, and every pair names a column of a and a column of b.
tablazat osszekapcsol(const tablazat& a, const tablazat& b, const std::vector<std::int64_t>& keep,
                      const std::vector<std::pair<std::int64_t, std::int64_t>>& also);

// The same join keeping also only the rows that pass every comparison item of `tests`: the rows
// that szur2 of each item on the whole joined table (a's columns, then b's) would leave
// afterwards, in their order, without building the others. The kept columns need not include
// those that the items read.
// Requires: as above.
tablazat osszekapcsol(const tablazat& a, const tablazat& b, const std::vector<std::int64_t>& keep,
                      const std::vector<std::pair<std::int64_t, std::int64_t>>& also,
                      const std::vector<std::string>& tests);

namespace relops {
// What a join builds from its second table to find the rows of it that meet each row of the
// first: b's rows grouped by the join's columns, and a table to find the groups by.
class joinindex;

// One step of a chain of joins: the table joined, and the kept columns, equal columns and
// comparisons as osszekapcsol takes them, where `a` is the result of the step before.
struct joinstep {
  const tablazat* b = nullptr;
  std::vector<std::int64_t> keep;
  std::vector<std::pair<std::int64_t, std::int64_t>> also;
  std::vector<std::string> tests;
  // Where the caller keeps b's index for later joins of b, or null. The step takes the index
  // from there when it was made on the same columns of b, and otherwise makes one and leaves
  // it there. The caller must not change b's rows while it keeps the index, and must drop the
  // index when it does.
  std::shared_ptr<joinindex>* kept = nullptr;
};

// The memory that a join's index holds.
std::size_t bytesof(const joinindex& index);

// How many joins have found their index kept from an earlier join: for tests.
extern std::atomic<std::int64_t> keptindexes;
}  // namespace relops

// The join of a with the step's table as the step asks for it, which may keep b's index.
tablazat osszekapcsol(const tablazat& a, const relops::joinstep& step);

// Joins a with the first step's table, the result with the next one's, and so on: the rows, in
// their order, that osszekapcsol of one step after another gives, without ever holding the
// results between the steps whole: they pass from step to step a few thousand rows at a time.
// Every step's grouping of its table is held from the start to the end instead.
// Requires: every table has a header row; each step's columns as osszekapcsol requires them of
// the step's two tables.
tablazat osszekapcsol(const tablazat& a, const std::vector<relops::joinstep>& steps);

// One test of equal texts on a row: the cells of columns `col` and `other`, or, when `other`
// is negative, the cell of `col` and the text `value`.
struct egyezes {
  std::int64_t col = 0;
  std::int64_t other = -1;
  cellid value = ures;
};

// Keeps the data rows that pass every test, in their order; the header row stays. In place.
// Requires: every column named lies in 0 .. t.colcount - 1 (`other` may also be negative).
void egyezik(tablazat& t, const std::vector<egyezes>& tests);

// Exactly what t.sort() followed by t.no_duplicate() gives, the same rows in the same order, with
// less work and memory: rows equal to a later one are found among the rows of equal keys,
// which the sort has just put next to each other, without a hash table of all the rows.
// Uses every thread; the result does not depend on how many. Cost: that of t.sort(), and a
// comparison of the rows of each run of equal keys; a hash table only for a run of different
// rows that join into one key, of that run's size. `figyelo` is called as t.sort calls it. For
// a relation kept as text, `final` is called as its first buckets become final (sortplain), so
// that a writer may start on them; for any other, never. Requires: a header row.
void sort_no_duplicate(tablazat& t, void (*figyelo)(std::int64_t rows) = nullptr,
                       const std::function<void(std::size_t buckets)>& final = nullptr);

namespace relops {
// While one lives, a sort that ranks the texts of a large table keeps their ranks, and a
// later sort whose table holds no text outside them sorts by them instead of ranking its own:
// a rule's result holds texts of the tables that its rule read. For the run's last sorts, one
// after another on one thread: the ranks stand beside the later tables until it ends.
class rankscope {
 public:
  rankscope();
  ~rankscope();
  rankscope(const rankscope&) = delete;
  rankscope& operator=(const rankscope&) = delete;
};
}  // namespace relops
