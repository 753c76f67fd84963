#include "store/store.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

namespace {

// Piece 0 holds only the empty text, at handle 0, so that a fresh cell reads as empty even
// before the first text is entered.
constexpr char emptypiece[4] = {0, 0, 0, 0};

}  // namespace

namespace pool {
std::vector<piece> pieces{{emptypiece, 0}};
}  // namespace pool

namespace {

constexpr std::uint64_t pieceunits = std::uint64_t{1} << pool::piecebits;
constexpr std::uint64_t maxpieces = std::uint64_t{1} << (32 - pool::piecebits);
constexpr std::uint64_t maxblock = 64;  // pieces

// Each text is stored once, behind its length as a varint, at a unit boundary. Texts go one
// after another into a block: a run of pieces over one allocation, all of one unit, so that a
// text may run on from one piece into the next and leave no piece half empty. A block is an
// eighth of the pool so far, up to 64 pieces, so that what it holds in reserve stays small
// beside what is in use; memory a block holds but texts have not reached costs address space
// only, as blocks are not cleared when made. A text too long for a sixteenth of a block gets
// an allocation of its own under one piece, and the open block stays open: what a block is
// left with when the next text does not fit is less than a sixteenth of it.
struct textpool {
  // The handles that texts fill, one region per block, the open one not among them.
  struct region {
    std::uint64_t start, stop;
    int shift;
  };
  std::vector<std::unique_ptr<char[]>> owned;
  std::uint64_t start = 0;  // the open block, in handles: its start, its next free one, its end
  std::uint64_t next = 0;
  std::uint64_t end = 0;
  int shift = 1;
  std::vector<region> filled;
  std::size_t count = 0;
  // Open addressing, linear probing. A slot holds the text's 32-bit hash above its handle; 0
  // is a free slot, which no text can take because the empty text is never entered. The
  // table grows by half, not double, and its home slot is the hash scaled to its size: the
  // table is the pool's largest part, and a doubling would leave it up to three quarters
  // empty.
  std::vector<std::uint64_t> slots;

  textpool() { reset(); }

  void reset() {
    owned.clear();
    pool::pieces.assign(1, {emptypiece, 0});
    std::vector<std::uint64_t>().swap(slots);
    filled.clear();
    count = 1;
    start = next = end = 0;  // the first text opens a block
  }

  // The unit for new pieces: 2 bytes while half of the pieces are free, doubling each time
  // half of those left are taken. Each such step adds 4 GiB of handles, about 50 GiB in all.
  static int unitshift() {
    const std::uint64_t left = maxpieces - pool::pieces.size();  // Requires: at least 1
    return 1 + (32 - pool::piecebits) - static_cast<int>(std::bit_width(left - 1));
  }

  // Adds `n` pieces of unit 1 << unitshift() over a new allocation of `bytes`, and returns
  // the handle of its start.
  std::uint64_t newpieces(std::uint64_t n, std::size_t bytes, int unit) {
    const std::uint64_t first = pool::pieces.size();
    if (first + n > maxpieces) throw std::bad_alloc();  // past what a 32-bit handle can reach
    owned.emplace_back(new char[bytes]);                // uncleared: see above
    for (std::uint64_t i = 0; i < n; ++i) {
      pool::pieces.push_back({owned.back().get() + (i * pieceunits << unit), unit});
    }
    return first * pieceunits;
  }

  static std::uint32_t hash(std::string_view s) {
    // A multiply-xorshift over 8-byte words: cheap on the short texts that cells hold.
    const std::uint64_t mul = 0x9E3779B97F4A7C15ULL;
    std::uint64_t h = s.size() * mul;
    const char* p = s.data();
    std::size_t n = s.size();
    while (n >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * mul;
      h ^= h >> 29;
      p += 8;
      n -= 8;
    }
    if (n > 0) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, n);
      h = (h ^ w) * mul;
      h ^= h >> 29;
    }
    h *= mul;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }

  cellid store(std::string_view s) {
    unsigned char head[10];
    std::size_t headlen = 0;
    for (std::size_t len = s.size();; len >>= 7) {
      head[headlen++] = static_cast<unsigned char>((len & 0x7F) | (len >= 0x80 ? 0x80 : 0));
      if (len < 0x80) break;
    }
    const std::size_t bytes = headlen + s.size();
    const auto unitsof = [bytes](int unit) {
      return (std::uint64_t{bytes} + (std::uint64_t{1} << unit) - 1) >> unit;
    };
    std::uint64_t at = next;
    bool own = false;  // in an allocation of its own, outside the open block
    if (next + unitsof(shift) > end) {
      if (pool::pieces.size() >= maxpieces) throw std::bad_alloc();
      const int unit = unitshift();
      const std::uint64_t blockpieces =
          std::min({maxblock, std::max<std::uint64_t>(pool::pieces.size() / 8, 1),
                    maxpieces - pool::pieces.size()});
      const std::uint64_t blockbytes = blockpieces * pieceunits << unit;
      if (bytes > blockbytes / 16) {
        at = newpieces(1, bytes, unit);
        filled.push_back({at, at + 1, unit});  // one text: the walk stops after it
        own = true;
      } else {
        if (next > start) filled.push_back({start, next, shift});
        shift = unit;
        start = next = at = newpieces(blockpieces, blockbytes, unit);
        end = start + blockpieces * pieceunits;
      }
    }
    const auto id = static_cast<cellid>(at);
    char* p = const_cast<char*>(pool::at(id));
    std::memcpy(p, head, headlen);
    std::memcpy(p + headlen, s.data(), s.size());
    if (!own) next += unitsof(shift);
    ++count;
    return id;
  }

  std::size_t home(std::uint32_t h) const {
    return static_cast<std::size_t>((std::uint64_t{h} * slots.size()) >> 32);
  }

  void place(std::vector<std::uint64_t>& table, std::uint64_t slot) const {
    std::size_t at = static_cast<std::size_t>(((slot >> 32) * table.size()) >> 32);
    while (table[at] != 0)
      at = at + 1 == table.size() ? 0 : at + 1;
    table[at] = slot;
  }

  void grow(std::size_t texts) {
    std::size_t size = slots.empty() ? 1024 : slots.size();
    while (texts * 4 > size * 3)
      size += size / 2;
    if (size == slots.size()) return;
    std::vector<std::uint64_t> bigger(size, 0);
    if (slots.empty() && count > 1) {
      rebuild(bigger);
    } else {
      for (const std::uint64_t slot : slots) {
        if (slot != 0) place(bigger, slot);
      }
    }
    slots.swap(bigger);
  }

  // Enters every text of the pool into an empty table, walking the filled units in order.
  void rebuild(std::vector<std::uint64_t>& table) const {
    const auto walk = [&](const region& r) {
      for (std::uint64_t at = r.start; at < r.stop;) {
        const auto id = static_cast<cellid>(at);
        const std::string_view t = text(id);
        place(table, (std::uint64_t{hash(t)} << 32) | id);
        const std::uint64_t bytes = static_cast<std::size_t>(t.data() - pool::at(id)) + t.size();
        at += (bytes + (std::uint64_t{1} << r.shift) - 1) >> r.shift;
      }
    };
    for (const region& r : filled)
      walk(r);
    walk({start, next, shift});
  }

  // Requires: room for one more text in the slots.
  cellid find(std::string_view s, std::uint32_t h) {
    std::size_t at = home(h);
    while (true) {
      const std::uint64_t slot = slots[at];
      if (slot == 0) break;
      if ((slot >> 32) == h) {
        const auto id = static_cast<cellid>(slot);
        if (text(id) == s) return id;
      }
      at = at + 1 == slots.size() ? 0 : at + 1;
    }
    const cellid id = store(s);
    slots[at] = (std::uint64_t{h} << 32) | id;
    return id;
  }

  cellid intern(std::string_view s) {
    if (s.empty()) return ures;
    grow(count + 1);
    return find(s, hash(s));
  }

  // Three stages a few texts apart: hash and fetch the home slot; read the slot and fetch the
  // text it points at; then the lookup proper, which by then mostly finds both in cache.
  void intern(const std::string_view* in, std::size_t n, cellid* out) {
    grow(count + n);
    constexpr std::size_t ahead = 8, ring = 16;
    std::uint32_t hashes[ring];
    for (std::size_t i = 0; i < n + ahead; ++i) {
      if (i < n) {
        const std::uint32_t h = hash(in[i]);
        hashes[i % ring] = h;
        builtin::prefetch(&slots[home(h)]);
      }
      if (i >= ahead / 2 && i - ahead / 2 < n) {
        const std::uint64_t slot = slots[home(hashes[(i - ahead / 2) % ring])];
        if (slot != 0) builtin::prefetch(pool::at(static_cast<cellid>(slot)));
      }
      if (i >= ahead) {
        const std::size_t j = i - ahead;
        out[j] = in[j].empty() ? ures : find(in[j], hashes[j % ring]);
      }
    }
  }
};

textpool& texts() {
  static textpool p;
  return p;
}

std::unordered_map<std::string, std::vector<int>>& nameindex() {
  static std::unordered_map<std::string, std::vector<int>> index;
  return index;
}

}  // namespace

cellid intern(std::string_view s) { return texts().intern(s); }
void intern(const std::string_view* in, std::size_t n, cellid* out) { texts().intern(in, n, out); }
std::size_t poolsize() { return texts().count; }
void pool_idle() { std::vector<std::uint64_t>().swap(texts().slots); }
void pool_reset() { texts().reset(); }

std::int64_t cellslimit = INT64_MAX;

std::int64_t cellsfor(std::int64_t rows, std::int64_t cols) {
  // Past the grid vector's own bound it would refuse the size with std::length_error, which
  // nothing catches: the run would abort instead of giving the out-of-memory message.
  static const auto gridmax = static_cast<std::int64_t>(
      std::min<std::uint64_t>(std::vector<cellid>().max_size(), INT64_MAX));
  std::int64_t cells = 0;
  if (rows < 0 || cols < 0 || builtin::muloverflow(rows, std::max<std::int64_t>(cols, 1), &cells) ||
      cells > cellslimit || cells > gridmax) {
    throw std::bad_alloc();
  }
  return cells;
}

tablazat& tablazat::operator=(const tablazat& src) {
  if (this != &src) {
    cell = src.cell;
    rowcount = src.rowcount;
    colcount = src.colcount;
  }
  return *this;
}

tablazat& tablazat::operator=(tablazat&& src) noexcept {
  if (this != &src) {
    cell = std::move(src.cell);
    rowcount = src.rowcount;
    colcount = src.colcount;
  }
  return *this;
}

void tablazat::resize(std::int64_t rows, std::int64_t cols) {
  cellsfor(rows, cols);
  if (cols == colcount) {
    cell.resize(static_cast<std::size_t>(rows * cols), ures);
  } else {
    std::vector<cellid> grid(static_cast<std::size_t>(rows * cols), ures);
    const std::int64_t keeprows = std::min(rows, rowcount);
    const std::int64_t keepcols = std::min(cols, colcount);
    for (std::int64_t r = 0; r < keeprows; ++r) {
      std::copy_n(row(r), keepcols, grid.data() + r * cols);
    }
    cell.swap(grid);
  }
  rowcount = rows;
  colcount = cols;
}

std::vector<szabaly> sz;
int szcount = 0;
std::vector<tablazat> mytable;
int tablcount = 0;

szabaly& ujszabaly() {
  sz.emplace_back();
  ++szcount;
  return sz.back();
}

tablazat& ujtabla(std::string_view name) {
  mytable.emplace_back();
  mytable.back().name = name;
  nameindex()[std::string(name)].push_back(tablcount);
  ++tablcount;
  return mytable.back();
}

const std::vector<int>& tablesnamed(std::string_view name) {
  static const std::vector<int> none;
  auto& index = nameindex();
  const auto found = index.find(std::string(name));
  return found == index.end() ? none : found->second;
}

int tableID(std::string name) {
  const std::vector<int>& found = tablesnamed(name);
  return found.empty() ? -1 : found.front();
}

void store_clear() {
  sz.clear();
  szcount = 0;
  mytable.clear();
  tablcount = 0;
  nameindex().clear();
}
