#include "store/plain.h"

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "store/parallel.h"

// Each thread of the finish holds a bucket's rows, its sort keys and its sorted text at once:
// buckets of 32768 rows took identity at 10^6 rows on 15 threads to a peak of 74 MB, 4096 to
// 41 MB, and sorted its buckets in 9-11 ms instead of 16-23. At 10^7 the count of buckets
// is the bound, and nothing changed.
std::int64_t plainbucketrows = 4096;
std::size_t plainbucketbytes = std::size_t{1} << 20;

int keyorder(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (true) {
    while (i < a.size() && a[i] == ',')
      ++i;
    while (j < b.size() && b[j] == ',')
      ++j;
    const bool aended = i == a.size(), bended = j == b.size();
    if (aended || bended) return static_cast<int>(!aended) - static_cast<int>(!bended);
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
}

std::uint64_t keychunk(std::string_view row, std::size_t skip) {
  std::uint64_t chunk = 0;
  int filled = 0;
  for (const char ch : row) {
    if (ch == ',') continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    chunk |= std::uint64_t{static_cast<unsigned char>(ch)} << (56 - 8 * filled);
    if (++filled == 8) break;
  }
  return chunk;
}

namespace {

// The bytes that the keys of two rows begin with alike. Every key from the lower to the higher
// begins with them too.
std::size_t sharedkey(std::string_view low, std::string_view high) {
  std::size_t i = 0, j = 0, shared = 0;
  while (true) {
    while (i < low.size() && low[i] == ',')
      ++i;
    while (j < high.size() && high[j] == ',')
      ++j;
    if (i == low.size() || j == high.size() || low[i] != high[j]) return shared;
    ++i;
    ++j;
    ++shared;
  }
}

}  // namespace

plainmemory& plainmemory::operator=(plainmemory&& other) noexcept {
  if (this != &other) {
    slabs = std::move(other.slabs);
    other.slabs.clear();
    open = std::exchange(other.open, nullptr);
    next = std::exchange(other.next, nullptr);
    left = std::exchange(other.left, 0);
    taken = std::exchange(other.taken, 0);
  }
  return *this;
}

char* plainmemory::take(std::size_t bytes, slab*& from) {
  // An eighth of what was taken so far: a slab's unused end, and the huge page that a few rows
  // touch, stay small beside the rest.
  constexpr std::size_t least = std::size_t{64} << 10, most = std::size_t{32} << 20;
  const std::size_t size = std::clamp(taken / 8, least, most);
  taken += bytes;
  if (bytes > size / 8) {
    // A slab of its own, as the end of a slab that such a page does not fit would stay unused.
    auto own = std::make_unique<slab>();
    own->bytes = std::make_unique_for_overwrite<char[]>(bytes);
    own->pages = 1;
    from = own.get();
    slabs.push_back(std::move(own));
    return from->bytes.get();
  }
  if (left < bytes) {
    close();
    auto fresh = std::make_unique<slab>();
    fresh->bytes = std::make_unique_for_overwrite<char[]>(size);
    ++fresh->pages;  // held open
    open = fresh.get();
    slabs.push_back(std::move(fresh));
    next = open->bytes.get();
    left = size;
  }
  char* got = next;
  next += bytes;
  left -= bytes;
  ++open->pages;
  from = open;
  return got;
}

void plainmemory::close() {
  if (open != nullptr) release(open);
  open = nullptr;
  next = nullptr;
  left = 0;
}

void plainmemory::adopt(plainmemory&& other) {
  other.close();
  slabs.insert(slabs.end(), std::make_move_iterator(other.slabs.begin()),
               std::make_move_iterator(other.slabs.end()));
  taken += other.taken;
  other = plainmemory();
}

void plainmemory::release(slab* from) {
  if (from->pages.fetch_sub(1) == 1) from->bytes.reset();
}

void plainbucket::add(std::string_view row, plainmemory& memory) {
  // Pages of 4 KiB: the rows are spread over a few hundred buckets by threads that each fill
  // pages of their own, and each bucket keeps a last page half empty on average.
  constexpr std::size_t pagebytes = std::size_t{4} << 10;
  char head[10];
  const std::size_t headlen = putlength(row.size(), head);
  const std::size_t need = headlen + row.size();
  if (pages.empty() || pages.back().room - pages.back().used < need) {
    page fresh;
    fresh.room = std::max(pagebytes, need);
    fresh.bytes = memory.take(fresh.room, fresh.from);
    pages.push_back(std::move(fresh));
  }
  page& p = pages.back();
  std::memcpy(p.bytes + p.used, head, headlen);
  if (!row.empty()) std::memcpy(p.bytes + p.used + headlen, row.data(), row.size());
  p.used += need;
  used += need;
  ++rows;
}

void plainbucket::append(plainbucket&& other) {
  if (pages.empty()) {
    pages = std::move(other.pages);
  } else {
    pages.insert(pages.end(), std::make_move_iterator(other.pages.begin()),
                 std::make_move_iterator(other.pages.end()));
  }
  rows += other.rows;
  used += other.used;
  other.pages.clear();
  other.rows = 0;
  other.used = 0;
}

void plainbucket::refill(std::string_view text, std::int64_t n) {
  std::size_t p = 0;
  if (!pages.empty()) pages[0].used = 0;
  for (std::size_t at = 0; at < text.size();) {
    const char* row = text.data() + at;
    const std::size_t len = getlength(row);
    const std::size_t need = static_cast<std::size_t>(row - (text.data() + at)) + len;
    // The rows, in another order, may leave other ends of pages unused than before.
    while (p < pages.size() && pages[p].room - pages[p].used < need) {
      if (++p < pages.size()) pages[p].used = 0;
    }
    if (p == pages.size()) {
      page fresh;
      fresh.own = std::make_unique_for_overwrite<char[]>(need);
      fresh.bytes = fresh.own.get();
      fresh.room = need;
      pages.push_back(std::move(fresh));
    }
    std::memcpy(pages[p].bytes + pages[p].used, text.data() + at, need);
    pages[p].used += need;
    at += need;
  }
  // Pages left without rows stay, empty, in their slabs until the relation goes.
  for (std::size_t q = p + 1; q < pages.size(); ++q)
    pages[q].used = 0;
  rows = n;
  used = text.size();
}

void plainbucket::release(std::size_t p) {
  page& pg = pages[p];
  if (pg.from != nullptr) {
#ifndef _WIN32
    // A slab goes only with its last page, and the pages of other buckets may keep it: the
    // memory of this one goes back to the system now, its whole system pages at least.
    const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(pg.bytes);
    const std::uintptr_t first = (at + size - 1) / size * size;
    const std::uintptr_t last = (at + pg.room) / size * size;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#endif
    plainmemory::release(pg.from);
  }
  pg = page();
}

std::string_view plainbucket::reader::next() {
  while (at == bucket->pages[page].used) {
    ++page;
    at = 0;
  }
  const char* const bytes = bucket->pages[page].bytes;
  const char* row = bytes + at;
  const std::size_t len = getlength(row);
  at = static_cast<std::size_t>(row - bytes) + len;
  return {row, len};
}

keycut::keycut(std::vector<std::string> b) : bounds(std::move(b)) {
  if (bounds.empty()) return;
  const std::size_t lead = sharedkey(bounds.front(), bounds.back());
  for (const char ch : bounds.front()) {
    if (prefix.size() == lead) break;
    if (ch != ',') prefix.push_back(ch);
  }
  for (const std::string& bound : bounds)
    chunks.push_back(keychunk(bound, lead));
}

std::size_t keycut::bucketof(std::string_view row) const {
  if (bounds.empty()) return 0;
  // The row's first key bytes, the commas left out, into a buffer of zeros: a step per byte with
  // no branch on its value, where a walk that tested each byte for a comma and against the
  // shared bytes mispredicted at every cell's end. A key that the scanned bytes do not fill (a
  // short row, or commas more than a few) is placed by the walk below.
  const std::size_t lead = prefix.size(), need = lead + 8;
  if (need <= 24) {
    unsigned char key[40] = {};
    const std::size_t scan = std::min(row.size(), std::size_t{32});
    std::size_t got = 0, i = 0;
    for (; i < scan && got < need; ++i) {
      key[got] = static_cast<unsigned char>(row[i]);
      got += row[i] != ',';
    }
    key[got] = 0;
    if (got >= need || i == row.size()) {
      if (got < lead) return fromwalk(row);
      // Byte by byte: a wider read of bytes just stored one at a time waits for them all.
      for (std::size_t k = 0; k < lead; ++k) {
        const auto shared = static_cast<unsigned char>(prefix[k]);
        if (key[k] != shared) return key[k] < shared ? 0 : bounds.size();
      }
      std::uint64_t chunk = 0;
      for (std::size_t k = 0; k < 8; ++k)
        chunk = chunk << 8 | key[lead + k];
      return placed(row, chunk);
    }
  }
  return fromwalk(row);
}

std::size_t keycut::fromwalk(std::string_view row) const {
  // One walk over the row's key: its first bytes against those that every bound begins with,
  // which place a row that differs there before all bounds or after all, and the next 8.
  std::size_t matched = 0;
  std::uint64_t chunk = 0;
  int filled = 0;
  for (const char ch : row) {
    if (ch == ',') continue;
    if (matched < prefix.size()) {
      if (ch != prefix[matched]) {
        return static_cast<unsigned char>(ch) < static_cast<unsigned char>(prefix[matched])
                   ? 0
                   : bounds.size();
      }
      ++matched;
      continue;
    }
    chunk |= std::uint64_t{static_cast<unsigned char>(ch)} << (56 - 8 * filled);
    if (++filled == 8) break;
  }
  if (matched < prefix.size()) return 0;  // a key that ends inside the shared bytes
  return placed(row, chunk);
}

std::size_t keycut::placed(std::string_view row, std::uint64_t chunk) const {
  // The first bound's chunk at or past the row's by halving without a branch on the outcome:
  // rows come in no order, and each step of a search that branched was a guess missed half
  // the time.
  const std::uint64_t* base = chunks.data();
  for (std::size_t n = chunks.size(); n > 1;) {
    const std::size_t half = n / 2;
    base = base[half] < chunk ? base + half : base;
    n -= half;
  }
  const auto first = (base - chunks.data()) + (*base < chunk);
  if (static_cast<std::size_t>(first) == chunks.size() || chunks[first] != chunk)
    return static_cast<std::size_t>(first);
  const auto last = std::upper_bound(chunks.begin() + first, chunks.end(), chunk) - chunks.begin();
  const auto past = std::upper_bound(
      bounds.begin() + first, bounds.begin() + last, row,
      [](std::string_view r, const std::string& bound) { return keyorder(r, bound) < 0; });
  return static_cast<std::size_t>(past - bounds.begin());
}

std::size_t keycut::shared(std::size_t b) const {
  if (b == 0 || b >= bounds.size()) return 0;
  return sharedkey(bounds[b - 1], bounds[b]);
}

keycut cutfor(const plainbucket& all, std::int64_t want) {
  if (want < 2 || all.size() < 2) return {};
  const auto pages = static_cast<std::int64_t>(all.pagecount());
  const std::int64_t perpage = (want * 32 + pages - 1) / pages;
  std::vector<std::string_view> sample;
  for (std::size_t p = 0; p < all.pagecount(); ++p) {
    std::int64_t taken = 0;
    all.walk(p, [&](std::string_view row) {
      sample.push_back(row);
      return ++taken < perpage;
    });
  }
  std::sort(sample.begin(), sample.end(),
            [](std::string_view a, std::string_view b) { return keyorder(a, b) < 0; });
  std::vector<std::string> bounds;
  const auto n = static_cast<std::int64_t>(sample.size());
  for (std::int64_t k = 1; k < want; ++k) {
    // A bound's first bytes are as good a bound, and a cut of rows of megabytes would hold
    // copies of some of them: keys from the shortened bound up to the row go one bucket higher.
    constexpr std::size_t boundbytes = 256;
    const std::string_view bound =
        sample[static_cast<std::size_t>(k * n / want)].substr(0, boundbytes);
    // Equal bounds would only make empty buckets.
    if (bounds.empty() || keyorder(bounds.back(), bound) < 0) bounds.emplace_back(bound);
  }
  return keycut(std::move(bounds));
}

std::vector<plainbucket> spread(plainbucket& all, const keycut& cut, plainmemory& memory) {
  const std::size_t pages = all.pagecount();
  const int parts = std::min<int>(parallel::partsfor(all.size()),
                                  static_cast<int>(std::max<std::size_t>(pages, 1)));
  std::vector<std::vector<plainbucket>> mine(static_cast<std::size_t>(parts));
  std::vector<plainmemory> memories(static_cast<std::size_t>(parts));
  parallel::run(parts, [&](int part) {
    const auto k = static_cast<std::size_t>(part);
    std::vector<plainbucket>& into = mine[k];
    into.resize(cut.buckets());
    const std::size_t from = pages * k / static_cast<std::size_t>(parts);
    const std::size_t to = pages * (k + 1) / static_cast<std::size_t>(parts);
    for (std::size_t p = from; p < to; ++p) {
      all.walk(p, [&](std::string_view row) {
        into[cut.bucketof(row)].add(row, memories[k]);
        return true;
      });
      all.release(p);
    }
  });
  std::vector<plainbucket> buckets(cut.buckets());
  for (std::size_t b = 0; b < buckets.size(); ++b) {
    for (std::vector<plainbucket>& into : mine)
      buckets[b].append(std::move(into[b]));
  }
  for (plainmemory& m : memories)
    memory.adopt(std::move(m));
  return buckets;
}
