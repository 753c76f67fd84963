// The relation table, the rule records, the global stores and the text pool.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/builtins.h"
#include "store/hashing.h"
#include "store/plain.h"

// A cell is a handle into the text pool. Each distinct text is stored once, so two cells hold
// the same text exactly when their handles are equal, and a row hashes and compares as integers.
// The handle is the text's position in the pool, so reading a text costs no table lookup.
using cellid = std::uint32_t;

// The empty text. Fresh cells hold it, and it costs no pool storage.
inline constexpr cellid ures = 0;

// std::allocator, except that an element made without a value is left as it comes: a grid
// that is sized and then written whole (a join's result, the loader's tokens) costs no
// clearing pass, and its pages are first touched by the threads that write it, instead of
// all by one thread beforehand. Where cells must start empty, the callers say so (ures).
template <class T>
struct uncleared : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = uncleared<U>;
  };
  uncleared() = default;
  template <class U>
  uncleared(const uncleared<U>&) noexcept {}  // NOLINT(google-explicit-constructor): as std's
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// The cells of a table, row after row.
using cellgrid = std::vector<cellid, uncleared<cellid>>;

// Returns the handle of `s`, adding it to the pool on first sight. Cost: one hash of `s`.
// Throws std::bad_alloc when the pool cannot grow.
cellid intern(std::string_view s);

// Interns n texts into out[0 .. n-1]: the same handles as n calls of intern would give. From
// parallel::grain texts on, the work is split over parallel::threads() threads by the texts'
// hashes; the lookups of later texts are started while earlier ones are finished, since on a
// large pool each lookup waits for memory and this overlaps the waits. Handle values may differ
// between runs with threads; equal texts still get equal handles. Requires: no other call into
// the pool meanwhile.
void intern(const std::string_view* texts, std::size_t n, cellid* out);

// The same with the texts' hashes made by the caller, hashes[i] == texthash(texts[i]): a
// reader that has just cut a text out of its line hashes it while its bytes are at hand, where
// the batch would read them from memory again.
void intern(const std::string_view* texts, const std::uint32_t* hashes, std::size_t n, cellid* out);

// A run of texts for the batch intern: n texts, their hashes, where their handles go, and the
// width of the rows that the run holds whole, from a row's first text, when all are as wide;
// else 0. The pool predicts the texts still to come in a load column by column where it can.
struct textrun {
  const std::string_view* texts;
  const std::uint32_t* hashes;
  std::size_t n;
  cellid* out;
  std::size_t width;
};

// The same for several runs as one batch, as if they stood one after another: a reader that
// cut its text on several threads hands each thread's tokens where they lie.
void intern(std::span<const textrun> runs);

// Entering texts on several threads at once, as a reader that cuts its text on every thread
// does: each thread looks up and adds the texts of its own part where they lie, and no pass
// sorts them by shard first. Between pool_open and pool_close, pool_enter runs on up to
// `writers` threads side by side, each with a `writer` of its own below that count, and nothing
// else calls into the pool. pool_open takes the batch's lookups, about, and the width of its
// rows when they are all as wide (else 0), for the prediction of the texts to come; pool_enter
// then takes that width or 0. A new text that the pool has no room for in the batch gets ures
// and its place among the n in `deferred`: the caller enters those with intern once the batch
// is closed. Handle values vary with the timing of the threads; equal texts still get equal
// handles. The texts are given by their places in the caller's `base`: half the size of views,
// for a reader that holds the tokens of a large piece of its input at once. Requires: hashes[i]
// is the texthash of text i.
struct textref {
  std::uint32_t at, size;
};
void pool_open(int writers, std::size_t lookups, std::size_t width);
void pool_enter(int writer, const char* base, const textref* texts, const std::uint32_t* hashes,
                std::size_t n, std::size_t width, cellid* out,
                std::vector<std::uint32_t>& deferred);
void pool_close();

// The pool's hash of a text: over 8-byte words, the last one zero-padded, cheap on the short
// texts that cells hold.
inline std::uint32_t texthash(std::string_view s) {
  static_assert(std::endian::native == std::endian::little, "the last word is read as bytes");
  std::uint64_t h = s.size() * hashing::golden;
  const char* p = s.data();
  std::size_t n = s.size();
  const auto load = [](const char* at, auto word) {
    std::memcpy(&word, at, sizeof word);
    return static_cast<std::uint64_t>(word);
  };
  while (n >= 8) {
    h = hashing::mix(h, load(p, std::uint64_t{}));
    p += 8;
    n -= 8;
  }
  // The last 1-7 bytes from loads inside the text, the second overlapping the first: copied
  // byte by byte into a word on the stack and read back whole, they cost the cutting of a
  // large file a stall on every text.
  if (n >= 4) {
    h = hashing::mix(h, load(p, std::uint32_t{}) | load(p + n - 4, std::uint32_t{}) << 8 * (n - 4));
  } else if (n >= 2) {
    h = hashing::mix(h, load(p, std::uint16_t{}) | load(p + n - 2, std::uint16_t{}) << 8 * (n - 2));
  } else if (n == 1) {
    h = hashing::mix(h, static_cast<unsigned char>(*p));
  }
  return static_cast<std::uint32_t>(hashing::done(h));
}

// Tells the pool how many more texts the caller expects to hand to the batch intern, repeats
// included; 0 (the start) when unknown. Only a hint for sizing the lookup table: when it has
// to grow, it grows to what the rate of new texts predicts for that many instead of by half.
void pool_expect(std::size_t lookups);

// The lookup tables made since the pool was reset, each of them in its part of the texts.
std::size_t pool_tablesmade();

namespace pool {
// The pool is a row of pieces; a handle's upper bits pick the piece, its lower 19 bits count
// units from the piece's start. The unit is a byte in the first quarter of the pieces, 2 bytes
// to their half, and doubles each time half of the rest are in use, so the handles reach far past
// what memory holds.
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
inline std::string_view textof(cellid c) {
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

// Every text in the pool is followed by at least this many bytes that may be read, whatever
// they hold: a short text can then be copied by one fixed-width move, which costs a fraction of
// a copy of its exact length when millions of texts are read in a row.
inline constexpr std::size_t textslack = 16;

// Copies the text behind a handle to `to`, which must have room for textroom(c) bytes, and
// returns the end of the copy. The bytes after it, up to that room, may be written over.
inline char* puttext(cellid c, char* to) {
  const auto* p = reinterpret_cast<const unsigned char*>(pool::at(c));
  if (*p < textslack) {
    std::memcpy(to, p + 1, textslack);
    return to + *p;
  }
  const std::string_view t = textof(c);
  std::memcpy(to, t.data(), t.size());
  return to + t.size();
}

// The room that puttext needs for the text behind a handle.
inline std::size_t textroom(cellid c) {
  const auto* p = reinterpret_cast<const unsigned char*>(pool::at(c));
  return *p < textslack ? textslack : textof(c).size();
}

// Starts loading the text behind a handle, for a loop that will read it a few rows later:
// texts lie all over the pool, and on a large one each first read waits for memory.
inline void prefetchtext(cellid c) { builtin::prefetch(pool::at(c)); }

// Number of distinct texts in the pool, the empty text included.
std::size_t poolsize();

// Frees the pool's lookup table, the larger part of its memory while texts are entered; the
// texts and their handles stay. The texts of `kept` are still found without it, from a small
// table of their own; any other text makes the next intern build the part of the table that
// the text falls in (an eighth) again from the texts, at the cost of hashing each of them once.
// For after the last step that brings many new texts, with `kept` the texts that later steps
// are known to ask for.
void pool_idle(const std::vector<cellid>& kept = {});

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
//
// The header row: every table that the program hands to an operation has row 0. The loader
// gives each relation its header row, and the evaluation builds each work table from a
// selection, a join or a grid it sizes itself, each with one; the fuzz target checks every
// relation for it after each run. Only a fresh table has no rows, and it reaches an operation
// only in a test. The operations that need row 0 say so with `Requires:` and assert it; szur
// and szur2 (and kivalaszt, relops/relops.h) also take a table without rows and say what they
// make of it.
//
// Every operation keeps the grid exactly rowcount x colcount and leaves name, line, fewest and
// most as they are. "In place" means no second grid is built. An operation that grows a table
// asks cellsfor first, and so throws std::bad_alloc, the table unchanged, when it would be
// too large. Cost is linear in the cells read and written unless said otherwise.
class tablazat {
 public:
  std::string name;
  std::int64_t rowcount = 0;
  std::int64_t colcount = 0;
  cellgrid cell;
  // Where a relation of the input file stood, for messages that name a line: the first line of
  // its block, counted from 1, or 0 for a table that no file gave; and the fewest and the most
  // cells that one line of the block held, the first line's column names counted. Like the
  // name, they belong to the relation, and assignment leaves them alone.
  std::int64_t line = 0;
  std::int64_t fewest = 0, most = 0;
  // The data rows as text, for a relation of the input that no rule names (store/plain.h); the
  // grid then holds the header row alone, and rowcount is 1. No rule reads such a relation, so
  // no assignment copies one.
  std::unique_ptr<plainrows> plain;

  tablazat() = default;
  tablazat(tablazat&&) noexcept = default;
  tablazat(const tablazat&) = delete;

  // Copies the counts and the cells, never the name, line, fewest or most: a stored relation
  // keeps them when a result is assigned to it. The move takes the source's grid and leaves
  // the source fit only to be assigned to or destroyed: its counts stay.
  tablazat& operator=(const tablazat& src);
  tablazat& operator=(tablazat&& src) noexcept;

  // The first cell of row r; the row's colcount cells follow. row(rowcount) is the end of the
  // grid, where a loop that writes rows in turn stops. Requires: 0 <= r <= rowcount.
  cellid* row(std::int64_t r) {
    assert(r >= 0 && r <= rowcount);
    return cell.data() + r * colcount;
  }
  const cellid* row(std::int64_t r) const {
    assert(r >= 0 && r <= rowcount);
    return cell.data() + r * colcount;
  }
  // Requires: 0 <= r < rowcount and 0 <= c < colcount.
  cellid& at(std::int64_t r, std::int64_t c) {
    assert(r >= 0 && r < rowcount && c >= 0 && c < colcount);
    return cell[r * colcount + c];
  }
  cellid at(std::int64_t r, std::int64_t c) const {
    assert(r >= 0 && r < rowcount && c >= 0 && c < colcount);
    return cell[r * colcount + c];
  }

  // Sets both counts. Cells inside the old rectangle keep their place (row, column); cells
  // that the new rectangle adds hold the empty text. Throws std::bad_alloc, the table
  // unchanged, where cellsfor(rows, cols) does, negative counts included. Cost: with the
  // same column count the grid grows or shrinks at its end; otherwise a new grid is built.
  void resize(std::int64_t rows, std::int64_t cols);

  // The same for a table whose every cell the caller writes next: the cells are not cleared
  // and hold no defined text until then, and the old ones are not kept. Throws as resize.
  // Cost: none per cell.
  void makeroom(std::int64_t rows, std::int64_t cols);

  // Selection by a body atom such as p(X,'a'), cut by atomvago (text/text.h); the atom's name
  // is not read. The header row becomes the atom's arguments, so colcount becomes their number.
  // A data row stays when, for every argument that selconstant calls a constant, the cell
  // under it holds exactly that text; a column past the table's own reads as empty, which no
  // constant equals. Kept rows keep their order and their first cells, as many as both
  // widths allow; cells past the old width hold the empty text. A table without rows only
  // gets the new column count. In place when the atom is no wider than the table; otherwise
  // the kept rows are built in a new grid.
  void szur(std::string atom);

  // Keeps the data rows in which every two columns of the same name hold the same text, in
  // their order; the header row stays. In place; nothing is read when no name repeats.
  // Requires: a header row.
  void egyszerusit();

  // Keeps the data rows that pass one comparison item such as X<5, in their order; the header
  // row stays. The item is cut by operatormeghatarozas; without an operator nothing changes.
  // A term that valt calls a variable reads the last column of its name, or the empty text
  // when none has it; any other term reads as written. When the left value is a number
  // (isnumber) both values compare as integers (toint: the leading integer, exact at any
  // length, 0 when there is none); otherwise as unsigned bytes. A table without rows gets a header
  // row of empty names and stays without data rows. In place.
  void szur2(std::string item);

  // The union, in a new table without a name: the argument's header row and data rows, then
  // this table's data rows, each cut or padded with empty texts to the argument's width.
  // Neither table changes. Requires: both tables have a header row.
  tablazat operator+(const tablazat& other) const;

  // Stable ascending order of the data rows by their key, the row's cells joined without a
  // separator and compared as unsigned bytes, a key that ends first coming first. Rows with
  // equal keys keep their order, even where their cells differ, as (a,bc) and (ab,c). The
  // header row stays. `figyelo`, when given, is called once every few thousand row keys read,
  // with how many this sort has read: each data row once, and again for each further 8 bytes
  // of its key that must be read to place it; the driver shows it as progress. It is called on
  // the calling thread only, with the keys that every thread has read so far. Uses every
  // thread; the result does not depend on how many. Cost: a radix sort of the rows on the first 8
  // bytes of key that are not the same in every row, a sort of each run of ties on the next 8,
  // and so on; one buffer of 12 bytes per row (16 past 2^32 rows), or of a row and a row
  // number per row when that is more, which holds the keys and then the ordered grid.
  // Requires: a header row.
  void sort(void (*figyelo)(std::int64_t rows) = nullptr);

  // Removes every data row that equals a later one cell for cell, so the last copy stays;
  // the rest keep their order and the header row stays. In place, with a probe table of 16 to
  // 32 bytes per row and one more byte per row beside it. Requires: a header row.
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
