#include "store/store.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

namespace {

// Texts live in chunks that never move, each text behind its length as a varint, so a handle
// needs one pointer of bookkeeping and a view stays valid while the pool grows.
struct pool {
  std::vector<std::unique_ptr<char[]>> chunks;
  char* free = nullptr;
  std::size_t left = 0;
  std::size_t nextchunk = 1 << 16;
  std::vector<const char*> where;
  // Open addressing, linear probing. A slot holds the text's 32-bit hash above its handle;
  // 0 is a free slot, which no text can take because the empty text is never entered.
  std::vector<std::uint64_t> slots;
  std::size_t mask = 0;

  pool() { reset(); }

  void reset() {
    static const char emptytext[1] = {0};
    chunks.clear();
    free = nullptr;
    left = 0;
    nextchunk = 1 << 16;
    where.assign(1, emptytext);
    slots.clear();
    slots.shrink_to_fit();
    mask = 0;
  }

  static std::uint64_t hash(std::string_view s) {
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
    return h ^ (h >> 32);
  }

  static std::string_view decode(const char* p) {
    std::size_t len = 0;
    int shift = 0;
    unsigned char b;
    do {
      b = static_cast<unsigned char>(*p++);
      len |= static_cast<std::size_t>(b & 0x7F) << shift;
      shift += 7;
    } while (b & 0x80);
    return {p, len};
  }

  const char* store(std::string_view s) {
    const std::size_t need = s.size() + 10;
    if (need > left) {
      std::size_t size = nextchunk;
      if (nextchunk < (std::size_t{1} << 24)) nextchunk *= 2;
      if (size < need) size = need;
      chunks.push_back(std::make_unique<char[]>(size));
      free = chunks.back().get();
      left = size;
    }
    char* start = free;
    char* p = free;
    std::size_t len = s.size();
    while (len >= 0x80) {
      *p++ = static_cast<char>((len & 0x7F) | 0x80);
      len >>= 7;
    }
    *p++ = static_cast<char>(len);
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    left -= static_cast<std::size_t>(p - free);
    free = p;
    return start;
  }

  void grow() {
    const std::size_t size = slots.empty() ? 1024 : slots.size() * 2;
    std::vector<std::uint64_t> bigger(size, 0);
    const std::size_t newmask = size - 1;
    for (const std::uint64_t slot : slots) {
      if (slot == 0) continue;
      std::size_t at = (slot >> 32) & newmask;
      while (bigger[at] != 0)
        at = (at + 1) & newmask;
      bigger[at] = slot;
    }
    slots.swap(bigger);
    mask = newmask;
  }

  cellid intern(std::string_view s) {
    if (s.empty()) return ures;
    if ((where.size() + 1) * 10 > slots.size() * 7) grow();
    const std::uint32_t h = static_cast<std::uint32_t>(hash(s));
    std::size_t at = h & mask;
    while (true) {
      const std::uint64_t slot = slots[at];
      if (slot == 0) break;
      if ((slot >> 32) == h) {
        const auto id = static_cast<cellid>(slot);
        if (decode(where[id]) == s) return id;
      }
      at = (at + 1) & mask;
    }
    if (where.size() > 0xFFFFFFFEu) throw std::bad_alloc();
    const auto id = static_cast<cellid>(where.size());
    where.push_back(store(s));
    slots[at] = (std::uint64_t{h} << 32) | id;
    return id;
  }
};

pool& texts() {
  static pool p;
  return p;
}

std::unordered_map<std::string, std::vector<int>>& nameindex() {
  static std::unordered_map<std::string, std::vector<int>> index;
  return index;
}

}  // namespace

cellid intern(std::string_view s) { return texts().intern(s); }
std::string_view text(cellid c) { return pool::decode(texts().where[c]); }
std::size_t poolsize() { return texts().where.size(); }
void pool_reset() { texts().reset(); }

std::int64_t cellslimit = INT64_MAX;

std::int64_t cellsfor(std::int64_t rows, std::int64_t cols) {
  std::int64_t cells = 0;
  if (rows < 0 || cols < 0 ||
      __builtin_mul_overflow(rows, std::max<std::int64_t>(cols, 1), &cells) || cells > cellslimit) {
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
