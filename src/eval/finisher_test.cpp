#include "eval/finisher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dbfile/dbfile.h"
#include "relops/relops.h"
#include "relops/testtable.h"
#include "store/plain.h"
#include "store/store.h"

namespace {

// Three relations with repeated rows out of order, the middle one kept as text as a relation
// that no rule names is.
const std::string db =
    "h(X)<-p(X,Y)\n\n"
    "p(a,b)\nz,1\nb,2\nz,1\na,9\nb,2\n\n"
    "q(c)\nm\nc\nm\nc\n\n"
    "r(d,e)\n3,x\n1,y\n3,x\n2,z\n\n";

// The stages seen, from whichever thread sorts, and the ends.
std::mutex seenguard;
std::vector<int> seen;
int failat = -1;
int dones = 0;

void stage(int k, int) {
  const std::lock_guard<std::mutex> hold(seenguard);
  seen.push_back(k);
  if (k == failat) throw std::bad_alloc();
}

void done() {
  const std::lock_guard<std::mutex> hold(seenguard);
  ++dones;
}

std::vector<int> stages() {
  const std::lock_guard<std::mutex> hold(seenguard);
  return seen;
}

void load(bool astext) {
  store_clear();
  pool_reset();
  loadtext(db, astext);
  seen.clear();
  dones = 0;
}

// Each relation is final, as the sorts alone leave it, once awaited: on one thread all of them
// at the first call, before anything could be written; on several, in table order.
TEST(finisher, EachRelationIsFinalOnceAwaited) {
  load(true);
  for (int k = 0; k < tablcount; ++k)
    sort_no_duplicate(mytable[k]);
  std::string want;
  writetext(want);
  for (const int threads : {1, 4}) {
    const threadcount set(threads, 2);
    load(true);
    {
      finisher sorts(stage, nullptr, done);
      sorts.await(0);
      if (threads == 1) {
        EXPECT_EQ(stages(), (std::vector<int>{0, 1, 2}));
      }
      EXPECT_EQ(texts(mytable[0]),
                (std::vector<rowtexts>{{"a", "b"}, {"a", "9"}, {"b", "2"}, {"z", "1"}}));
      sorts.await(2);
      sorts.await(1);  // again, and out of order: nothing more to do
      EXPECT_EQ(stages(), (std::vector<int>{0, 1, 2})) << threads << " threads";
    }
    // `done` comes on the sorting thread after the last relation is final, so it is counted
    // once that thread has ended, with the finisher.
    EXPECT_EQ(dones, 1) << threads << " threads";
    std::string got;
    writetext(got);
    EXPECT_EQ(got, want) << threads << " threads";
  }
  store_clear();
  pool_reset();
}

// What a sort throws reaches the writer that waits for its relation, and the relations after it
// are left alone.
TEST(finisher, ASortsFailureReachesTheWaiter) {
  for (const int threads : {1, 4}) {
    const threadcount set(threads, 2);
    load(false);
    failat = 1;
    finisher sorts(stage, nullptr, done);
    EXPECT_THROW(sorts.await(1), std::bad_alloc) << threads << " threads";
    EXPECT_THROW(sorts.await(2), std::bad_alloc) << threads << " threads";
    EXPECT_EQ(stages(), (std::vector<int>{0, 1})) << threads << " threads";
    EXPECT_EQ(dones, 0) << threads << " threads";
    failat = -1;
  }
  store_clear();
  pool_reset();
}

// A relation kept as text is written bucket by bucket while the later ones are sorted: each
// bucket awaited holds its final rows, as they stand once all are sorted.
TEST(finisher, ABucketOfARelationKeptAsTextIsFinalOnceAwaited) {
  std::mt19937 rng(11);
  std::string big = "\nt(a,b)\n";
  for (int i = 0; i < 3000; ++i)
    big += "v" + std::to_string(rng() % 900) + ",w" + std::to_string(rng() % 4) + "\n";
  big += "\n";
  // Small buckets, many of them, given back however the test ends.
  struct smallbuckets {
    std::int64_t rows = plainbucketrows;
    smallbuckets() { plainbucketrows = 16; }
    ~smallbuckets() { plainbucketrows = rows; }
  } const small;
  const auto bucketrows = [](std::size_t b) {
    std::vector<std::string> out;
    mytable[0].plain->buckets[b].each([&](std::string_view row) { out.emplace_back(row); });
    return out;
  };
  const threadcount set(4, 64);
  store_clear();
  pool_reset();
  loadtext(big, true);
  ASSERT_NE(mytable[0].plain, nullptr);
  {
    finisher sorts(stage, nullptr, done);
    sorts.await(0, 0);
    const std::size_t count = mytable[0].plain->buckets.size();
    ASSERT_GT(count, 8u);
    std::vector<std::vector<std::string>> early;
    for (std::size_t b = 0; b < count; ++b) {
      sorts.await(0, static_cast<std::ptrdiff_t>(b));
      early.push_back(bucketrows(b));
    }
    sorts.await(0);
    for (std::size_t b = 0; b < count; ++b) {
      EXPECT_EQ(early[b], bucketrows(b)) << "bucket " << b;
    }
  }
  store_clear();
  pool_reset();
}

}  // namespace
