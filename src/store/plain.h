// The data rows of a relation that no rule reads or writes, kept as text.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Such a relation is only sorted, cleared of repeated rows and written, and none of that needs
// its texts looked up in the pool: each row is kept as the line it is written as, without its
// line end, its cells joined by commas. No cell holds a comma, so two rows are equal cell for
// cell exactly when their texts are equal, and a row's key is its text without the commas.

// Compares the keys of two rows: <0, 0 or >0, bytes as unsigned, a key that ends first coming
// first.
int keyorder(std::string_view a, std::string_view b);

// Eight bytes of a row's key from its byte `skip` on, the first the highest, zero past the key's
// end: two keys that share their first `skip` bytes and whose chunks differ compare as the
// chunks do.
std::uint64_t keychunk(std::string_view row, std::size_t skip);

// The size of a bucket that the loader aims at, in rows and in bytes; a bucket of 4 times either,
// and of the buckets' average, is cut again before it is sorted. Tests lower them.
extern std::int64_t plainbucketrows;
extern std::size_t plainbucketbytes;

// Memory for the pages of plainbucket, uncleared, in slabs that grow with what was taken: a
// large relation's slabs take huge pages (platform/memory_posix.cpp), a few faults where pages
// of 4 KiB took thousands, and a small relation's take little. A slab goes once its last page is
// released and no more pages are taken from it. Not for two threads at once, but for release.
class plainmemory {
 public:
  struct slab {
    std::unique_ptr<char[]> bytes;
    std::atomic<std::int64_t> pages{0};  // its pages in use, and 1 while pages may be taken
  };

  plainmemory() = default;
  plainmemory(plainmemory&& other) noexcept { *this = std::move(other); }
  plainmemory& operator=(plainmemory&& other) noexcept;
  plainmemory(const plainmemory&) = delete;
  plainmemory& operator=(const plainmemory&) = delete;
  ~plainmemory() = default;

  // `bytes` of memory for a page, and the slab it lies in, which counts the page.
  char* take(std::size_t bytes, slab*& from);
  // Takes no more pages, so that each slab goes with its last page.
  void close();
  // Takes over the slabs of `other`, closed, leaving it empty.
  void adopt(plainmemory&& other);
  // A page of `from` is used no more.
  static void release(slab* from);

 private:
  std::vector<std::unique_ptr<slab>> slabs;
  slab* open = nullptr;
  char* next = nullptr;
  std::size_t left = 0, taken = 0;
};

// The length of a row as plainbucket lays it out before the row: 7 bits a byte, the lowest
// first, each byte but the last with its high bit set. Returns the bytes written.
inline std::size_t putlength(std::size_t len, char* to) {
  std::size_t n = 0;
  for (;; len >>= 7) {
    to[n++] = static_cast<char>((len & 0x7F) | (len >= 0x80 ? 0x80 : 0));
    if (len < 0x80) return n;
  }
}

// Reads a length that putlength wrote at `at`, and moves `at` past it.
inline std::size_t getlength(const char*& at) {
  std::size_t len = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*at++);
    len |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (b < 0x80) return len;
  }
}

// Rows in the order they were added, in pages, each row behind its length as a varint: a row
// costs its text and a byte or two.
class plainbucket {
 public:
  void add(std::string_view row, plainmemory& memory);
  // Takes the rows of `other` after those of this bucket, leaving `other` empty.
  void append(plainbucket&& other);
  // Lays out `n` rows, as they stand in `text` laid out as above, over this bucket's pages in
  // place of its rows; a page of its own takes each row that the pages cannot hold.
  void refill(std::string_view text, std::int64_t n);
  // Page p is read no more: its memory goes once its slab's other pages go too. The bucket is
  // then fit only to be destroyed or assigned to.
  void release(std::size_t p);

  std::int64_t size() const { return rows; }
  // The bytes of its rows as laid out.
  std::size_t bytes() const { return used; }
  std::size_t pagecount() const { return pages.size(); }

  // Calls f(row) for the rows of page `p` in order, while it returns true.
  template <class F>
  void walk(std::size_t p, F f) const {
    const page& pg = pages[p];
    for (const char* at = pg.bytes; at != pg.bytes + pg.used;) {
      const std::size_t len = getlength(at);
      if (!f(std::string_view(at, len))) return;
      at += len;
    }
  }
  // Calls f(row) for every row, in order.
  template <class F>
  void each(F f) const {
    for (std::size_t p = 0; p < pages.size(); ++p) {
      walk(p, [&](std::string_view row) {
        f(row);
        return true;
      });
    }
  }

  // Reads the rows in order, one at a time.
  class reader {
   public:
    explicit reader(const plainbucket& b) : bucket(&b) {}
    std::string_view next();

   private:
    const plainbucket* bucket;
    std::size_t page = 0, at = 0;
  };

 private:
  struct page {
    char* bytes = nullptr;
    std::size_t used = 0, room = 0;
    plainmemory::slab* from = nullptr;
    std::unique_ptr<char[]> own;  // for a page that no slab holds
  };
  std::vector<page> pages;
  std::int64_t rows = 0;
  std::size_t used = 0;
};

// Where rows go by key: bucket b takes the keys from bounds[b - 1] up to below bounds[b]. A row
// that begins as every bound does is placed by the next 8 bytes of its key among the bounds'
// own, and by whole keys only among bounds whose 8 bytes are its own.
class keycut {
 public:
  keycut() = default;
  explicit keycut(std::vector<std::string> b);

  std::size_t buckets() const { return bounds.size() + 1; }
  // The bucket of `row`: how many bounds its key is at or past.
  std::size_t bucketof(std::string_view row) const;
  // The key bytes that every row of bucket b begins with, as its bounds tell.
  std::size_t shared(std::size_t b) const;

 private:
  std::size_t fromwalk(std::string_view row) const;
  // The bucket of a row whose key goes past the shared bytes, from its next 8 (`chunk`).
  std::size_t placed(std::string_view row, std::uint64_t chunk) const;

  std::vector<std::string> bounds;
  std::string prefix;                 // the key bytes that every bound begins with
  std::vector<std::uint64_t> chunks;  // each bound's next 8
};

// Bounds that cut the rows of `all` into about `want` buckets of like size: keys at even steps of
// a sorted sample taken from every page, so that rows already in order, or in order by parts,
// are cut as evenly as shuffled ones.
keycut cutfor(const plainbucket& all, std::int64_t want);

// The rows of `all` spread over the buckets of `cut`, each bucket's rows in their order in `all`,
// their pages taken from `memory`; each page of `all` is released once its rows are spread, so
// that the rows are held about once throughout. Uses every thread.
std::vector<plainbucket> spread(plainbucket& all, const keycut& cut, plainmemory& memory);

// A relation's rows as text: buckets in key order, each in file order within itself, so that
// they can be sorted one by one, a thread each, and written in turn; the key bytes that every row
// of each bucket begins with; and the memory of their pages.
struct plainrows {
  std::vector<plainbucket> buckets{1};
  std::vector<std::size_t> shared{0};
  plainmemory memory;

  std::int64_t size() const {
    std::int64_t n = 0;
    for (const plainbucket& b : buckets)
      n += b.size();
    return n;
  }
};
