// The relation table, the rule records, the global stores and the text pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/builtins.h"

// A cell is a handle into the text pool. Each distinct text is stored once, so two cells hold
// the same text exactly when their handles are equal, and a row hashes and compares as integers.
// The handle is the text's position in the pool, so reading a text costs no table lookup.
using cellid = std::uint32_t;

// The empty text. Fresh cells hold it, and it costs no pool storage.
inline constexpr cellid ures = 0;

// Returns the handle of `s`, adding it to the pool on first sight. Cost: one hash of `s`.
// Throws std::bad_alloc when the pool cannot grow.
cellid intern(std::string_view s);

// Interns n texts into out[0 .. n-1]. The same as n calls of intern, but the lookups of later
// texts are started while earlier ones are finished: on a large pool each lookup waits for
// memory, and this overlaps the waits.
void intern(const std::string_view* texts, std::size_t n, cellid* out);

namespace pool {
// The pool is a row of pieces; a handle's upper bits pick the piece, its lower 19 bits count
// units from the piece's start. The unit is 2 bytes in the first half of the pieces and
// doubles each time half of the rest are in use, so the handles reach far past what memory
// holds.
inline constexpr int piecebits = 19;
struct piece {
  const char* base;
  int shift;  // the unit is 1 << shift bytes
};
extern std::vector<piece> pieces;

// Where the text of a handle starts: its length, then its bytes.
inline const char* at(std::uint32_t c) {
  const piece& p = pieces[c >> piecebits];
  return p.base + (std::size_t{c & ((1u << piecebits) - 1)} << p.shift);
}
}  // namespace pool

// The text behind a handle. The view stays valid until pool_reset. Inline: sorting and writing
// call it for every cell.
inline std::string_view text(cellid c) {
  const auto* p = reinterpret_cast<const unsigned char*>(pool::at(c));
  std::size_t len = *p++;
  if (len >= 0x80) {  // lengths from 128 on take more bytes, 7 bits each
    len &= 0x7F;
    int shift = 7;
    unsigned char b;
    do {
      b = *p++;
      len |= static_cast<std::size_t>(b & 0x7F) << shift;
      shift += 7;
    } while (b & 0x80);
  }
  return {reinterpret_cast<const char*>(p), len};
}

// Starts loading the text behind a handle, for a loop that will read it a few rows later:
// texts lie all over the pool, and on a large one each first read waits for memory.
inline void prefetchtext(cellid c) { builtin::prefetch(pool::at(c)); }

// Number of distinct texts in the pool, the empty text included.
std::size_t poolsize();

// Frees the pool's lookup table, the larger part of its memory; the texts and their handles
// stay. The next intern builds the table again from the texts, at the cost of hashing each
// once. For after a bulk load whose next steps may need no new text at all.
void pool_idle();

// Forgets every text but the empty one. Requires: no table or caller still holds a handle.
// For tests and fuzzing, which run many databases in one process.
void pool_reset();

// The most cells one table may hold, a row without columns counting as one cell. Unlimited
// unless a caller (the fuzz targets) lowers it, so that a join with an astronomically large
// result stops at once instead of running for hours.
extern std::int64_t cellslimit;

// rows x cols, counting a row without columns as one cell. Throws std::bad_alloc when that
// overflows, passes `cellslimit` or is more than a grid can hold: a table that large cannot be
// held, which is the same clean stop as memory running out. Every operation that grows a table
// asks this first.
std::int64_t cellsfor(std::int64_t rows, std::int64_t cols);

// One relation or intermediate table. Row 0 is the header row of column names; rows
// 1 .. rowcount-1 are the data rows. The grid holds exactly rowcount x colcount handles, row
// after row, so a fresh table owns no storage and no cell ever lies hidden behind the counts.
class tablazat {
 public:
  std::string name;
  std::int64_t rowcount = 0;
  std::int64_t colcount = 0;
  std::vector<cellid> cell;
  // Where a relation of the input file stood, for messages that name a line: the first line of
  // its block, counted from 1, or 0 for a table that no file gave; and the fewest and the most
  // cells that one line of the block held, the first line's column names counted. Like the
  // name, they belong to the relation, and assignment leaves them alone.
  std::int64_t line = 0;
  std::int64_t fewest = 0, most = 0;

  tablazat() = default;
  tablazat(tablazat&&) noexcept = default;
  tablazat(const tablazat&) = delete;

  // Copies the counts and the cells, never the name: a stored relation keeps its name when a
  // result is assigned to it.
  tablazat& operator=(const tablazat& src);
  tablazat& operator=(tablazat&& src) noexcept;

  cellid* row(std::int64_t r) { return cell.data() + r * colcount; }
  const cellid* row(std::int64_t r) const { return cell.data() + r * colcount; }
  cellid& at(std::int64_t r, std::int64_t c) { return cell[r * colcount + c]; }
  cellid at(std::int64_t r, std::int64_t c) const { return cell[r * colcount + c]; }

  // Sets both counts. Cells inside the old rectangle keep their place (row, column); cells
  // that the new rectangle adds hold the empty text.
  void resize(std::int64_t rows, std::int64_t cols);

  // Selection by a body atom such as p(X,'a'): renames the columns after the atom's
  // arguments and keeps the rows that hold the atom's constants. In place.
  void szur(std::string atom);
  // Keeps the rows in which every two columns of the same name hold the same text. In place.
  void egyszerusit();
  // Keeps the data rows that pass one comparison item such as X<5. In place.
  void szur2(std::string item);
  // The union: the argument's header and rows first, then this table's rows.
  tablazat operator+(const tablazat& other) const;
  // Stable ascending order of the data rows by their cells joined without a separator.
  void sort();
  // Removes every data row that equals a later one, keeping the order of the rest.
  void no_duplicate();
};

// One item of a rule body, as cut from the rule line.
struct ttorzs {
  std::string text;
  bool used = false;
};

// One rule: the head text and the body items in line order.
struct szabaly {
  std::string head;
  std::int64_t line = 0;  // in the input file, counted from 1; 0 for a rule that no file gave
  int bodycount = 0;
  std::vector<ttorzs> body;
};

// The stores of a run. Entries 0 .. count-1 are in use; new entries are only ever appended.
extern std::vector<szabaly> sz;
extern int szcount;
extern std::vector<tablazat> mytable;
extern int tablcount;

// Appends a rule or a relation and returns it. The reference lives until the next append.
szabaly& ujszabaly();
tablazat& ujtabla(std::string_view name);

// The index of the first relation called `name`, or -1. Cost: one hash lookup.
int tableID(std::string name);

// The indices of every relation called `name`, ascending; empty when there is none.
// Valid until the next append.
const std::vector<int>& tablesnamed(std::string_view name);

// Empties both stores (tests and fuzzing run many databases in one process).
void store_clear();
