// Sorting and clearing of repeated rows for a relation kept as text (store/plain.h).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relops/rows.h"
#include "store/parallel.h"
#include "store/plain.h"

namespace {

// A row's chunk and its place in its bucket, which is its place in the file among its equals:
// sorted small, the rows themselves looked up only for ties.
struct entry {
  std::uint64_t chunk;
  std::size_t seq;
};

// A thread's room for sorting buckets, kept from bucket to bucket: each bucket's own would be
// blocks of sizes that recur, which the allocator keeps when they are freed.
struct sortroom {
  std::vector<std::string_view> rows;
  std::vector<entry> order, spare;
  std::vector<char> drop;
  std::string text;
};

// Sorts `order` by chunk, stably: a pass of counts and a pass of moves for each byte of the chunks
// that is not the same in all of them, the lowest first. A bucket's entries stay in the caches
// through the passes; sorted by comparisons, identity's ten million rows took half as long again
// to finish.
void radixsort(std::vector<entry>& order, std::vector<entry>& spare) {
  if (order.size() < 2) return;
  std::uint64_t differ = 0;
  for (const entry& e : order)
    differ |= e.chunk ^ order[0].chunk;
  spare.resize(order.size());
  for (int shift = 0; shift < 64; shift += 8) {
    if (((differ >> shift) & 0xFF) == 0) continue;
    std::size_t count[257] = {};
    for (const entry& e : order)
      ++count[((e.chunk >> shift) & 0xFF) + 1];
    for (int b = 0; b < 256; ++b)
      count[b + 1] += count[b];
    for (const entry& e : order)
      spare[count[(e.chunk >> shift) & 0xFF]++] = e;
    order.swap(spare);
  }
}

// Marks the rows of a run of equal keys, in file order, that an equal row follows. Equal rows
// are equal texts: sorted by text, each group of equal texts keeps only its last.
void dropequal(const entry* run, std::size_t n, const std::vector<std::string_view>& rows,
               char* drop) {
  const auto row = [&](std::size_t i) { return rows[run[i].seq]; };
  if (n == 2) {
    drop[0] = row(0) == row(1);
    return;
  }
  std::vector<std::size_t> byrow(n);
  for (std::size_t i = 0; i < n; ++i)
    byrow[i] = i;
  std::stable_sort(byrow.begin(), byrow.end(),
                   [&](std::size_t a, std::size_t b) { return row(a) < row(b); });
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (row(byrow[i]) == row(byrow[i + 1])) drop[byrow[i]] = 1;
  }
}

// The rows of `bucket` in order of key, equal keys in file order, and each row that an equal row
// follows left out, laid out anew in its pages.
void sortbucket(plainbucket& bucket, std::size_t skip, sortroom& room) {
  std::vector<std::string_view>& rows = room.rows;
  rows.clear();
  bucket.each([&](std::string_view row) { rows.push_back(row); });
  std::vector<entry>& order = room.order;
  order.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    order[i] = {keychunk(rows[i], skip), i};
  radixsort(order, room.spare);
  // Rows whose chunks tie, in file order from the radix passes, go by their whole keys.
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && order[end].chunk == order[start].chunk)
      ++end;
    if (end - start > 1) {
      std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(start),
                       order.begin() + static_cast<std::ptrdiff_t>(end),
                       [&rows](const entry& a, const entry& b) {
                         return keyorder(rows[a.seq], rows[b.seq]) < 0;
                       });
    }
    start = end;
  }
  const auto row = [&](std::size_t i) { return rows[order[i].seq]; };
  std::vector<char>& drop = room.drop;
  drop.assign(order.size(), 0);
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && order[end].chunk == order[start].chunk &&
           keyorder(row(end), row(start)) == 0)
      ++end;
    if (end - start > 1) dropequal(order.data() + start, end - start, rows, drop.data() + start);
    start = end;
  }
  std::string& text = room.text;
  text.clear();
  text.reserve(bucket.bytes());  // grown by doubling, it could hold twice the largest bucket
  std::int64_t kept = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (drop[i]) continue;
    char head[10];
    text.append(head, putlength(row(i).size(), head));
    text.append(row(i));
    ++kept;
  }
  bucket.refill(text, kept);
}

}  // namespace

namespace relops {

void sortplain(plainrows& rows, void (*figyelo)(std::int64_t rows),
               const std::function<void(std::size_t buckets)>& final) {
  // A bucket far larger than the rest, as a file already in order makes of the last one when its
  // first rows set the bounds, is cut again on its own rows. Only then: the cut copies its rows,
  // and the pages they leave go with their slabs, which the other buckets' pages share.
  const auto count = static_cast<std::int64_t>(rows.buckets.size());
  std::size_t bytes = 0;
  for (const plainbucket& b : rows.buckets)
    bytes += b.bytes();
  const std::int64_t most = 4 * std::max<std::int64_t>({plainbucketrows, rows.size() / count, 1});
  const std::size_t mostbytes =
      4 * std::max(plainbucketbytes, bytes / static_cast<std::size_t>(count));
  std::vector<plainbucket> buckets;
  std::vector<std::size_t> shared;
  for (std::size_t b = 0; b < rows.buckets.size(); ++b) {
    plainbucket& bucket = rows.buckets[b];
    const keycut cut =
        bucket.size() > most || bucket.bytes() > mostbytes
            ? cutfor(bucket, std::max<std::int64_t>(
                                 bucket.size() / std::max<std::int64_t>(plainbucketrows, 1),
                                 static_cast<std::int64_t>(bucket.bytes() / plainbucketbytes)))
            : keycut();
    if (cut.buckets() == 1) {
      buckets.push_back(std::move(bucket));
      shared.push_back(rows.shared[b]);
      continue;
    }
    for (plainbucket& part : spread(bucket, cut, rows.memory))
      buckets.push_back(std::move(part));
    for (std::size_t k = 0; k < cut.buckets(); ++k)
      shared.push_back(std::max(rows.shared[b], cut.shared(k)));
  }
  rows.buckets = std::move(buckets);
  rows.shared = std::move(shared);
  const std::size_t laid = rows.buckets.size();
  const int parts = std::min<int>(parallel::partsfor(rows.size()), static_cast<int>(laid));
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> done{0};
  // The buckets are taken in order, but end out of it: the first ones that have all ended are
  // told under a lock, so that the counts come in order.
  std::vector<char> ended(final ? laid : 0, 0);
  std::size_t told = 0;
  std::mutex telling;
  parallel::run(std::max(parts, 1), [&](int part) {
    sortroom room;
    for (std::size_t b; (b = next.fetch_add(1)) < laid;) {
      const std::int64_t n = rows.buckets[b].size();
      sortbucket(rows.buckets[b], rows.shared[b], room);
      done += n;
      if (part == 0 && figyelo != nullptr) figyelo(done.load());
      if (!final) continue;
      const std::lock_guard<std::mutex> hold(telling);
      ended[b] = 1;
      const std::size_t before = told;
      while (told < laid && ended[told] != 0)
        ++told;
      if (told > before) final(told);
    }
  });
}

}  // namespace relops
