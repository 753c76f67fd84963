#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <new>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "store/parallel.h"

namespace {

tablazat grid(std::int64_t rows, std::int64_t cols, const std::string& prefix) {
  tablazat t;
  t.resize(rows, cols);
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < cols; ++c) {
      t.at(r, c) = intern(prefix + std::to_string(r) + "." + std::to_string(c));
    }
  }
  return t;
}

}  // namespace

TEST(store, InternGivesEqualTextsOneHandle) {
  const cellid a = intern("alpha");
  EXPECT_EQ(intern("alpha"), a);
  EXPECT_NE(intern("alph"), a);
  EXPECT_EQ(intern(""), ures);
  EXPECT_EQ(textof(a), "alpha");
  EXPECT_EQ(textof(ures), "");
  // Bytes that are special nowhere else: NUL, high bytes, a text longer than a varint byte.
  const std::string odd("a\0b\xFF", 4);
  const std::string longtext(100000, 'x');
  EXPECT_EQ(textof(intern(odd)), odd);
  EXPECT_EQ(textof(intern(longtext)), longtext);
  EXPECT_NE(intern(odd), intern(std::string("a\0b", 3)));
}

TEST(store, InternSurvivesGrowthAndKeepsViews) {
  const std::string_view first = textof(intern("first"));
  std::vector<cellid> ids;
  for (int i = 0; i < 200000; ++i)
    ids.push_back(intern("t" + std::to_string(i)));
  for (int i = 0; i < 200000; i += 997) {
    EXPECT_EQ(intern("t" + std::to_string(i)), ids[i]);
    EXPECT_EQ(textof(ids[i]), "t" + std::to_string(i));
  }
  EXPECT_EQ(first, "first");
}

TEST(store, AssignmentCopiesCountsAndCellsButNeverTheName) {
  tablazat big = grid(5, 3, "b");
  big.name = "big";
  tablazat small = grid(2, 2, "s");
  small.name = "small";
  big = small;
  EXPECT_EQ(big.name, "big");
  EXPECT_EQ(big.rowcount, 2);
  EXPECT_EQ(big.colcount, 2);
  EXPECT_EQ(textof(big.at(1, 1)), "s1.1");

  tablazat empty;
  big = empty;  // no cell to copy, both counts still set
  EXPECT_EQ(big.rowcount, 0);
  EXPECT_EQ(big.colcount, 0);
  EXPECT_EQ(big.name, "big");

  tablazat self = grid(2, 2, "x");
  const tablazat& alias = self;
  self = alias;
  EXPECT_EQ(self.rowcount, 2);
  EXPECT_EQ(textof(self.at(1, 0)), "x1.0");

  tablazat moved;
  moved.name = "kept";
  moved = grid(3, 1, "m");
  EXPECT_EQ(moved.name, "kept");
  EXPECT_EQ(moved.rowcount, 3);
}

TEST(store, ResizeKeepsCellPositionsAndFillsWithEmpty) {
  tablazat t = grid(2, 2, "c");
  t.resize(3, 3);
  EXPECT_EQ(textof(t.at(1, 1)), "c1.1");
  EXPECT_EQ(t.at(0, 2), ures);
  EXPECT_EQ(t.at(2, 0), ures);
  t.resize(3, 1);
  EXPECT_EQ(textof(t.at(1, 0)), "c1.0");
  EXPECT_EQ(t.cell.size(), 3u);
  tablazat fresh;
  EXPECT_EQ(fresh.rowcount, 0);
  EXPECT_EQ(fresh.colcount, 0);
  EXPECT_TRUE(fresh.name.empty());
  EXPECT_EQ(fresh.cell.capacity(), 0u);
}

TEST(store, TableIdFindsTheFirstExactName) {
  store_clear();
  EXPECT_EQ(tableID("p"), -1);
  ujtabla("p");
  ujtabla("q");
  ujtabla("p");
  ujtabla("");
  EXPECT_EQ(tableID("p"), 0);
  EXPECT_EQ(tableID("q"), 1);
  EXPECT_EQ(tableID(""), 3);
  EXPECT_EQ(tableID("P"), -1);
  EXPECT_EQ(tableID("p "), -1);
  EXPECT_EQ(tablesnamed("p"), (std::vector<int>{0, 2}));
  EXPECT_EQ(tablcount, 4);
  EXPECT_EQ(mytable[2].name, "p");
  store_clear();
  EXPECT_EQ(tableID("p"), -1);
  EXPECT_EQ(tablcount, 0);
}

TEST(store, TablesPastTheCellLimitAreRefused) {
  EXPECT_EQ(cellsfor(3, 0), 3);  // a row without columns still costs a visit
  EXPECT_THROW(cellsfor(INT64_MAX, 2), std::bad_alloc);
  const std::int64_t saved = cellslimit;
  cellslimit = 100;
  tablazat t;
  EXPECT_NO_THROW(t.resize(10, 10));
  EXPECT_THROW(t.resize(11, 10), std::bad_alloc);
  EXPECT_EQ(t.rowcount, 10);  // a refused resize changes nothing
  cellslimit = saved;
}

TEST(store, GridsTooLargeToHoldAreRefusedAsMemory) {
  // Products that fit the integer range but not a vector of handles, as a merge of a huge
  // table without columns into a wide one makes them: each must end in std::bad_alloc, the
  // one exception the driver turns into its message, and leave the table as it was.
  const auto most = static_cast<std::int64_t>(std::vector<cellid>().max_size());
  struct Case {
    std::int64_t rows, cols;
  };
  const Case cases[] = {
      {25'000'000'000'000, 100'000}, {most + 1, 1}, {most / 2 + 1, 2}, {2, most / 2 + 1}};
  for (const Case& c : cases) {
    tablazat t;
    t.resize(2, 3);
    EXPECT_THROW(t.resize(c.rows, c.cols), std::bad_alloc) << c.rows << " x " << c.cols;
    EXPECT_EQ(t.rowcount, 2);
    EXPECT_EQ(t.colcount, 3);
  }
}

TEST(store, IdlePoolFindsEveryTextAgain) {
  std::vector<std::string> texts;
  for (int i = 0; i < 50000; ++i)
    texts.push_back("idle" + std::to_string(i));
  texts.push_back(std::string(3 << 20, 'L'));  // longer than a piece of the pool
  texts.push_back("after the long one");
  texts.push_back(std::string(200, 'v'));  // a length that takes two bytes to write
  std::vector<cellid> ids;
  for (const std::string& t : texts)
    ids.push_back(intern(t));
  const std::size_t size = poolsize();
  pool_idle();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(textof(ids[i]), texts[i]);  // the texts stay while the table is gone
  }
  for (std::size_t i = texts.size(); i-- > 0;) {
    ASSERT_EQ(intern(texts[i]), ids[i]) << "text " << i;
  }
  EXPECT_EQ(poolsize(), size);
  const cellid fresh = intern("never seen before");
  EXPECT_EQ(poolsize(), size + 1);
  EXPECT_EQ(textof(fresh), "never seen before");
}

// Texts kept beside an idle pool are found without its table, and everything else as before:
// texts of the same shards that were not kept, new texts, and all of them once a miss has built
// the table again. A reset forgets the kept ones with the texts.
TEST(store, IdlePoolWithKeptTextsFindsEveryTextAgain) {
  pool_reset();
  std::vector<std::string> texts;
  std::vector<cellid> ids;
  for (int i = 0; i < 2000; ++i) {
    texts.push_back("kept" + std::to_string(i));
    ids.push_back(intern(texts.back()));
  }
  const std::vector<cellid> kept(ids.begin(), ids.begin() + 100);
  pool_idle(kept);
  for (std::size_t i = 0; i < kept.size(); ++i)
    ASSERT_EQ(intern(texts[i]), ids[i]) << texts[i];
  const std::size_t size = poolsize();
  EXPECT_EQ(size, texts.size() + 1);
  for (std::size_t i = texts.size(); i-- > 0;)  // the texts not kept, then the kept ones again
    ASSERT_EQ(intern(texts[i]), ids[i]) << texts[i];
  const cellid fresh = intern("new after idle");
  EXPECT_EQ(poolsize(), size + 1);
  EXPECT_EQ(textof(fresh), "new after idle");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), fresh), 0);

  pool_idle({ids[0]});
  pool_reset();
  const cellid again = intern(texts[0]);
  EXPECT_EQ(textof(again), texts[0]);
  EXPECT_EQ(poolsize(), 2u) << "a text kept before the reset is entered anew";
  pool_reset();
}

TEST(store, TextHashTakesEveryByteAndOnlyTheText) {
  // The last word of a text is put together from loads that overlap: a byte dropped there, or
  // one read past the text, would tell fewer texts apart. The texts stand inside a longer
  // buffer whose bytes around them differ from run to run.
  std::string buffer(64, 'x');
  for (std::size_t n = 1; n <= 24; ++n) {
    for (const char around : {'\0', 'y'}) {
      std::fill(buffer.begin(), buffer.end(), around);
      for (std::size_t i = 0; i < n; ++i)
        buffer[8 + i] = static_cast<char>('a' + i);
      const std::string_view text(buffer.data() + 8, n);
      const std::uint32_t h = texthash(text);
      EXPECT_EQ(h, texthash(std::string(text))) << n << " bytes: reads past the text";
      for (std::size_t i = 0; i < n; ++i) {
        std::string other(text);
        other[i] = static_cast<char>(other[i] ^ 0x40);
        EXPECT_NE(h, texthash(other)) << n << " bytes: byte " << i << " not taken";
      }
    }
  }
}

TEST(store, TextsOfEverySizeReadBackAndAreFoundAgain) {
  // Sizes at the edges of a length byte, of a piece (1 MiB), of half a piece, and of the part
  // of a block that a text may take before it gets memory of its own; in a mixed order, so that
  // texts run on across pieces and blocks fill to different ends.
  const std::size_t sizes[] = {
      1,       127, 128,     65535, 65536,   524'300, (1 << 20) - 3, (1 << 20) + 1,
      3 << 20, 7,   300'000, 2,     600'000, 1 << 16};
  pool_reset();
  std::vector<std::string> texts;
  std::vector<cellid> ids;
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t size : sizes) {
      std::string t(size, static_cast<char>('a' + round));
      t.replace(0, 4, std::to_string(1000 + texts.size()));  // each one distinct
      texts.push_back(t);
      ids.push_back(intern(t));
    }
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(textof(ids[i]), texts[i]) << "text " << i << " of " << texts[i].size() << " bytes";
  }
  pool_idle();
  for (std::size_t i = texts.size(); i-- > 0;) {
    ASSERT_EQ(intern(texts[i]), ids[i]) << "text " << i << " of " << texts[i].size() << " bytes";
  }
  EXPECT_EQ(poolsize(), texts.size() + 1);
  pool_reset();
}

TEST(store, PutTextCopiesExactlyTheTextAlsoAtTheEndOfABlock) {
  // Texts of 15 bytes take 16 with their length byte and fill each shard's first block to its
  // last byte, so the fixed-width copy of the last one reads past the block: into the slack
  // that every block carries, which the sanitizer build checks. Then the empty text, sizes
  // around the fixed width, and a length of two bytes.
  pool_reset();
  std::vector<std::string> texts{""};
  for (int i = 0; i < 40'000; ++i) {
    std::string t = std::to_string(100'000 + i);
    t.resize(15, 'x');
    texts.push_back(t);
  }
  for (const std::size_t size : {1, 14, 16, 17, 31, 127, 128, 300}) {
    texts.push_back(std::string(size, 'z'));
  }
  for (const std::string& t : texts) {
    const cellid id = intern(t);
    std::vector<char> to(textroom(id) + 1, '#');
    ASSERT_GE(to.size(), t.size() + 1);
    char* end = puttext(id, to.data());
    ASSERT_EQ(std::string(to.data(), end), t) << t.size() << " bytes";
  }
  pool_reset();
}

TEST(store, BatchInternAgreesWithSingleIntern) {
  std::vector<std::string> owned;
  for (int i = 0; i < 3000; ++i)
    owned.push_back("batch" + std::to_string(i % 1000));
  owned.push_back("");
  std::vector<std::string_view> views(owned.begin(), owned.end());
  std::vector<cellid> ids(views.size());
  intern(views.data(), views.size(), ids.data());
  for (std::size_t i = 0; i < owned.size(); ++i) {
    ASSERT_EQ(ids[i], intern(owned[i])) << owned[i];
    ASSERT_EQ(textof(ids[i]), owned[i]);
  }
  EXPECT_EQ(ids.back(), ures);
}

TEST(store, BatchInternOnThreadsGivesEachTextOneHandle) {
  // About a third of the texts repeat; some are long enough to take two bytes of length, a few
  // are longer than a piece (1 MiB), and a few are empty.
  std::vector<std::string> owned;
  std::mt19937 rng(11);
  for (int i = 0; i < 60000; ++i) {
    const unsigned pick = rng() % 40000;
    std::string t = "t" + std::to_string(pick);
    if (pick % 7 == 0) t.append(pick % 300, 'x');
    owned.push_back(pick % 5000 == 1 ? std::string() : t);
  }
  for (int i = 0; i < 6; ++i)
    owned[rng() % owned.size()] = std::string((1 << 20) + 5 + i % 3, 'L');
  const std::vector<std::string_view> views(owned.begin(), owned.end());
  std::vector<std::uint32_t> hashes;
  for (const std::string_view v : views)
    hashes.push_back(texthash(v));
  // Batches of uneven sizes, so that tables grow inside a batch and small ones stay on one
  // thread; two in three come with their hashes, as the file reader gives them, and of those
  // every other is cut into runs of uneven lengths, as the reader's threads leave them.
  const std::size_t steps[] = {5000, 7, 20000, 1, 64, 40000};
  parallel::grain = 64;
  for (const int threads : {1, 2, 4}) {
    pool_reset();
    parallel::setthreads(threads);
    std::vector<cellid> ids(views.size());
    for (std::size_t from = 0, k = 0; from < views.size(); ++k) {
      const std::size_t n = std::min(steps[k % std::size(steps)], views.size() - from);
      pool_expect(views.size() - from);
      if (k % 3 == 0) {
        intern(views.data() + from, n, ids.data() + from);
      } else if (k % 3 == 1) {
        intern(views.data() + from, hashes.data() + from, n, ids.data() + from);
      } else {
        std::vector<textrun> runs;
        for (std::size_t at = from, cut = 1; at < from + n; cut = cut * 5 + 3) {
          const std::size_t len = std::min(cut, from + n - at);
          runs.push_back({views.data() + at, hashes.data() + at, len, ids.data() + at, 0});
          at += len;
        }
        intern(runs);
      }
      from += n;
    }
    pool_expect(0);
    std::map<std::string_view, cellid> first;
    std::set<cellid> handles;
    for (std::size_t i = 0; i < views.size(); ++i) {
      ASSERT_EQ(textof(ids[i]), views[i]) << threads << " threads, text " << i;
      const auto [at, fresh] = first.emplace(views[i], ids[i]);
      ASSERT_EQ(at->second, ids[i]) << threads << " threads, text " << i;
      if (fresh) handles.insert(ids[i]);
    }
    EXPECT_EQ(handles.size(), first.size()) << threads << " threads: different texts, one handle";
    EXPECT_EQ(first.at(""), ures);
    EXPECT_EQ(poolsize(), first.size());
    EXPECT_GT(first.size(), 20000u);  // the texts were mostly distinct, with repeats
    EXPECT_LT(first.size(), views.size() * 3 / 5);
    pool_idle();
    for (std::size_t i = 0; i < views.size(); i += 101)
      ASSERT_EQ(intern(views[i]), ids[i]) << threads << " threads, text " << i;
  }
  parallel::grain = 1 << 16;
  parallel::setthreads(0);
  pool_reset();
}

// Threads entering texts at once, each its own part, as the file reader's threads do: every part
// holds the same texts in an order of its own, so that threads race to add each one, beside
// texts entered before, long ones, empty ones, and a batch with too little room for its new
// texts, which leaves them to the caller.
TEST(store, TextsEnteredOnThreadsAtOnceGetOneHandleEach) {
  std::mt19937 rng(17);
  std::vector<std::string> owned;
  for (int i = 0; i < 30000; ++i) {
    std::string t = "n" + std::to_string(i);
    if (i % 11 == 0) t.append(static_cast<std::size_t>(i % 200), 'x');
    owned.push_back(i % 997 == 0 ? std::string() : t);
  }
  owned.push_back(std::string((1 << 20) + 3, 'L'));  // longer than a piece
  pool_reset();
  std::vector<std::string> before;  // in the pool before the threads start
  for (int i = 0; i < 30000; i += 3)
    before.push_back(owned[static_cast<std::size_t>(i)]);
  for (const std::string& t : before)
    intern(t);
  constexpr int threads = 4;
  parallel::setthreads(threads);
  std::map<std::string_view, cellid> first;
  std::set<cellid> handles;
  std::size_t deferredtexts = 0;
  // Three batches, the second of most of the texts and opened as if it held 10: its new texts
  // outnumber the room left from the texts before. Each part takes all of a batch's texts, in
  // an order of its own.
  const std::size_t bounds[] = {0, 100, owned.size() * 9 / 10, owned.size()};
  for (int batch = 0; batch < 3; ++batch) {
    const std::size_t from = bounds[batch], to = bounds[batch + 1];
    std::vector<std::vector<std::string_view>> views(threads);
    std::vector<std::vector<std::uint32_t>> hashes(threads);
    std::vector<std::vector<cellid>> ids(threads);
    std::vector<std::vector<std::uint32_t>> deferred(threads);
    for (int k = 0; k < threads; ++k) {
      for (std::size_t i = from; i < to; ++i)
        views[static_cast<std::size_t>(k)].push_back(owned[i]);
      std::shuffle(views[static_cast<std::size_t>(k)].begin(),
                   views[static_cast<std::size_t>(k)].end(), rng);
      for (const std::string_view v : views[static_cast<std::size_t>(k)])
        hashes[static_cast<std::size_t>(k)].push_back(texthash(v));
      ids[static_cast<std::size_t>(k)].assign(views[static_cast<std::size_t>(k)].size(), 12345);
    }
    // Each part's texts as places in a text of its own.
    std::vector<std::string> joined(threads);
    std::vector<std::vector<textref>> refs(threads);
    for (std::size_t k = 0; k < threads; ++k) {
      for (const std::string_view v : views[k]) {
        refs[k].push_back(
            {static_cast<std::uint32_t>(joined[k].size()), static_cast<std::uint32_t>(v.size())});
        joined[k].append(v);
      }
    }
    pool_open(threads, batch == 1 ? 10 : threads * (to - from), 0);
    parallel::run(threads, [&](int k) {
      const auto at = static_cast<std::size_t>(k);
      pool_enter(k, joined[at].data(), refs[at].data(), hashes[at].data(), refs[at].size(), 0,
                 ids[at].data(), deferred[at]);
    });
    pool_close();
    for (int k = 0; k < threads; ++k) {
      const auto at = static_cast<std::size_t>(k);
      deferredtexts += deferred[at].size();
      for (const std::uint32_t i : deferred[at]) {
        ASSERT_EQ(ids[at][i], ures);
        ids[at][i] = intern(views[at][i]);
      }
      for (std::size_t i = 0; i < views[at].size(); ++i) {
        ASSERT_EQ(textof(ids[at][i]), views[at][i]) << "batch " << batch << ", part " << k;
        const auto [found, fresh] = first.emplace(views[at][i], ids[at][i]);
        ASSERT_EQ(found->second, ids[at][i]) << "batch " << batch << ": one text, two handles";
        if (fresh) handles.insert(ids[at][i]);
      }
    }
  }
  EXPECT_GT(deferredtexts, 0u);  // the second batch had too little room
  EXPECT_EQ(handles.size(), first.size()) << "different texts, one handle";
  EXPECT_EQ(first.at(""), ures);
  EXPECT_EQ(poolsize(), first.size());
  for (const std::string& t : before)
    EXPECT_EQ(first.at(t), intern(t));
  parallel::setthreads(0);
  pool_reset();
}

// Rows of an id, one of 20000 values and one of 100, entered in batches as a reader enters a file:
// the rate of new texts falls for a long while as the second column fills, and taken as a
// whole predicts too few texts, so each part's table is made again and again. Given the rows'
// width, the pool predicts column by column, and the ids' column keeps its rate.
TEST(store, BatchLoadOfRowsMakesItsTablesFewTimesGivenTheirWidth) {
  // A batch is whole rows; split between two threads, its second half starts inside a row.
  constexpr std::size_t rows = 300000, width = 3, batch = 3 * 8191;
  std::vector<std::string> owned;
  std::mt19937 rng(5);
  for (std::size_t r = 0; r < rows; ++r) {
    owned.push_back("i" + std::to_string(r));
    owned.push_back("d" + std::to_string(rng() % 20000));
    owned.push_back("s" + std::to_string(rng() % 100));
  }
  const std::vector<std::string_view> views(owned.begin(), owned.end());
  std::vector<std::uint32_t> hashes;
  for (const std::string_view v : views)
    hashes.push_back(texthash(v));
  const auto load = [&](std::size_t runwidth) {
    pool_reset();
    std::vector<cellid> ids(views.size());
    std::size_t early = 0;
    for (std::size_t from = 0; from < views.size(); from += batch) {
      if (from == 4 * batch) early = pool_tablesmade();
      pool_expect(views.size() - from);
      const std::size_t n = std::min(batch, views.size() - from);
      const textrun run{views.data() + from, hashes.data() + from, n, ids.data() + from, runwidth};
      intern(std::span<const textrun>(&run, 1));
    }
    pool_expect(0);
    for (std::size_t i = 0; i < views.size(); i += 7)
      EXPECT_EQ(textof(ids[i]), views[i]) << i;
    EXPECT_EQ(poolsize(), 1 + rows + 20000 + 100);
    return pool_tablesmade() - early;
  };
  parallel::grain = 64;
  for (const int threads : {1, 2}) {
    parallel::setthreads(threads);
    // Past the first batches, by column one table in each of the eight parts of the texts.
    const std::size_t whole = load(0), bycolumn = load(width);
    EXPECT_LE(bycolumn, 8u) << threads << " threads";
    EXPECT_GE(whole, 2 * bycolumn) << threads << " threads";
  }
  parallel::grain = 1 << 16;
  parallel::setthreads(0);
  pool_reset();
}
