#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "relops/relops.h"
#include "relops/rows.h"
#include "relops/testtable.h"
#include "store/parallel.h"

TEST(relops, UnionTakesTheArgumentsHeaderAndRowsFirst) {
  struct Case {
    std::string what;
    std::vector<rowtexts> left, right, want;
  };
  const Case cases[] = {
      {"same width",
       {{"A", "B"}, {"1", "2"}, {"3", "4"}},
       {{"X", "Y"}, {"5", "6"}, {"1", "2"}},
       {{"X", "Y"}, {"5", "6"}, {"1", "2"}, {"1", "2"}, {"3", "4"}}},
      {"narrower argument cuts the left rows",
       {{"A", "B"}, {"1", "2"}, {"3", "4"}},
       {{"X"}, {"5"}},
       {{"X"}, {"5"}, {"1"}, {"3"}}},
      {"wider argument pads the left rows",
       {{"A", "B"}, {"1", "2"}},
       {{"X", "Y", "Z"}, {"5", "6", "7"}},
       {{"X", "Y", "Z"}, {"5", "6", "7"}, {"1", "2", ""}}},
      {"argument without data rows",
       {{"A", "B"}, {"1", "2"}},
       {{"X", "Y"}},
       {{"X", "Y"}, {"1", "2"}}},
      {"left without data rows", {{"A"}}, {{"X"}, {"5"}}, {{"X"}, {"5"}}},
      {"argument without columns", {{"A"}, {"1"}, {"2"}}, {{}, {}}, std::vector<rowtexts>(4)},
  };
  // Also with the copies cut into parts of a cell or a row, on threads.
  for (const int threads : {1, 4}) {
    parallel::setthreads(threads);
    parallel::grain = threads == 1 ? 1 << 16 : 1;
    for (const Case& c : cases) {
      tablazat left = maketable(c.left), right = maketable(c.right);
      left.name = "p";
      const tablazat sum = left + right;
      EXPECT_EQ(texts(sum), c.want) << c.what << ": " << show(sum) << ", " << threads;
      EXPECT_EQ(sum.rowcount, static_cast<std::int64_t>(c.want.size())) << c.what;
      EXPECT_EQ(sum.cell.size(), static_cast<std::size_t>(sum.rowcount * sum.colcount)) << c.what;
      EXPECT_TRUE(sum.name.empty()) << c.what;
      EXPECT_EQ(texts(left), c.left) << c.what;
      left = sum;
      EXPECT_EQ(left.name, "p") << c.what;
    }
  }
  parallel::grain = 1 << 16;
  parallel::setthreads(0);
}

TEST(relops, SortOrdersRowsByTheirJoinedCells) {
  struct Case {
    std::string what;
    std::vector<rowtexts> in, want;  // data rows only; the header row is X,Y or X
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"plain letters", {{"b"}, {"a"}, {"c"}}, {{"a"}, {"b"}, {"c"}}},
      {"text, not numbers", {{"9"}, {"10"}}, {{"10"}, {"9"}}},
      {"upper case first", {{"a"}, {"B"}, {"A"}}, {{"A"}, {"B"}, {"a"}}},
      {"high bytes after ASCII",
       {{"\x80"}, {"z"}, {"\xFF"}, {"A"}},
       {{"A"}, {"z"}, {"\x80"}, {"\xFF"}}},
      {"a prefix first", {{"abc"}, {"ab"}, {""}}, {{""}, {"ab"}, {"abc"}}},
      {"keys, not columns", {{"ab", "c"}, {"a", "bd"}}, {{"ab", "c"}, {"a", "bd"}}},
      {"keys, not columns, reversed", {{"a", "bd"}, {"ab", "c"}}, {{"ab", "c"}, {"a", "bd"}}},
      {"an empty first cell adds nothing",
       {{"c", ""}, {"", "b"}, {"a", "x"}},
       {{"a", "x"}, {"", "b"}, {"c", ""}}},
      {"equal keys keep their order",
       {{"a", "bc"}, {"ab", "c"}, {"a", "bc"}, {"", "abc"}, {"abc", ""}},
       {{"a", "bc"}, {"ab", "c"}, {"a", "bc"}, {"", "abc"}, {"abc", ""}}},
      {"a zero byte is a byte, not an end",
       {{"a" + nul}, {"a"}, {"a" + nul + nul}, {nul}},
       {{nul}, {"a"}, {"a" + nul}, {"a" + nul + nul}}},
      {"zero bytes past eight",
       {{"abcdefgh" + nul + "b"}, {"abcdefgh" + nul}, {"abcdefgh"}, {"abcdefgh" + nul + "a"}},
       {{"abcdefgh"}, {"abcdefgh" + nul}, {"abcdefgh" + nul + "a"}, {"abcdefgh" + nul + "b"}}},
      {"long keys split differently",
       {{"abcdefghijk", "z"}, {"abcd", "efghijkl"}, {"abcdefghij", "ka"}, {"abcdefghijkz", ""}},
       {{"abcdefghij", "ka"}, {"abcd", "efghijkl"}, {"abcdefghijk", "z"}, {"abcdefghijkz", ""}}},
      {"one row", {{"b"}}, {{"b"}}},
  };
  for (const Case& c : cases) {
    std::vector<rowtexts> rows = {rowtexts(c.in[0].size(), "H")};
    rows.insert(rows.end(), c.in.begin(), c.in.end());
    tablazat t = maketable(rows);
    t.sort();
    std::vector<rowtexts> want = {rows[0]};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(texts(t), want) << c.what << ": " << show(t);
  }
}

TEST(relops, NoDuplicateKeepsTheLastCopy) {
  struct Case {
    std::string what;
    std::vector<rowtexts> in, want;  // header row first
  };
  const Case cases[] = {
      {"unsorted", {{"X"}, {"a"}, {"b"}, {"a"}}, {{"X"}, {"b"}, {"a"}}},
      {"far apart",
       {{"X", "Y"}, {"a", "1"}, {"b", "2"}, {"a", "2"}, {"b", "2"}, {"a", "1"}, {"c", "3"}},
       {{"X", "Y"}, {"a", "2"}, {"b", "2"}, {"a", "1"}, {"c", "3"}}},
      {"equal keys are not equal rows",
       {{"X", "Y"}, {"a", "bc"}, {"ab", "c"}, {"a", "bc"}},
       {{"X", "Y"}, {"ab", "c"}, {"a", "bc"}}},
      {"no columns", {{}, {}, {}, {}}, {{}, {}}},
      {"no data rows", {{"X"}}, {{"X"}}},
      {"header equal to a row stays", {{"a"}, {"a"}}, {{"a"}, {"a"}}},
  };
  for (const Case& c : cases) {
    tablazat t = maketable(c.in);
    t.no_duplicate();
    EXPECT_EQ(texts(t), c.want) << c.what << ": " << show(t);
    EXPECT_EQ(t.rowcount, static_cast<std::int64_t>(c.want.size())) << c.what;
  }
}

TEST(relops, SortThenNoDuplicateOnEqualKeys) {
  tablazat t = maketable({{"X", "Y"}, {"a", "bc"}, {"ab", "c"}, {"a", "bc"}});
  t.sort();
  EXPECT_EQ(texts(t), (std::vector<rowtexts>{{"X", "Y"}, {"a", "bc"}, {"ab", "c"}, {"a", "bc"}}));
  t.no_duplicate();
  EXPECT_EQ(texts(t), (std::vector<rowtexts>{{"X", "Y"}, {"ab", "c"}, {"a", "bc"}}));
}

namespace {

std::string joined(const rowtexts& row) {
  std::string key;
  for (const std::string& cell : row)
    key += cell;
  return key;
}

// The plain models: a bubble sort that builds both keys at every comparison, and a scan of
// every later row for each row.
void bubblesort(std::vector<rowtexts>& rows) {
  for (std::size_t m = rows.size() - 1; m > 1; --m) {
    for (std::size_t i = 1; i < m; ++i) {
      if (joined(rows[i]) > joined(rows[i + 1])) std::swap(rows[i], rows[i + 1]);
    }
  }
}

void scanduplicates(std::vector<rowtexts>& rows) {
  std::vector<rowtexts> kept = {rows[0]};
  for (std::size_t i = 1; i < rows.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < rows.size() && !later; ++j)
      later = rows[j] == rows[i];
    if (!later) kept.push_back(rows[i]);
  }
  rows = kept;
}

constexpr int threadcounts[] = {1, 2, 4};

// Sorts `grid` on every thread count, with and without dropping repeated rows, and expects
// `sorted` and its rows without repeats.
void sortslike(const std::vector<rowtexts>& grid, const std::vector<rowtexts>& sorted, int round) {
  std::vector<rowtexts> unique = sorted;
  scanduplicates(unique);
  for (const int threads : threadcounts) {
    const threadcount use(threads, 2);
    tablazat t = maketable(grid);
    t.sort();
    ASSERT_EQ(texts(t), sorted) << "round " << round << ", threads " << threads;
    tablazat both = maketable(grid);
    sort_no_duplicate(both);
    ASSERT_EQ(texts(both), unique) << "round " << round << ", threads " << threads;
  }
}

}  // namespace

TEST(relops, SortAndNoDuplicateMatchThePlainModels) {
  const std::string nul(1, '\0');
  // Short pieces that join into equal keys in many ways, long ones that share 8 bytes, zero
  // and high bytes.
  const std::vector<std::string> pieces = {
      "",        "a", "ab", "b", nul, "a" + nul, "\x80", "abcdefgh", "abcdefghi", "abcdefgh" + nul,
      "cdefghi", "Z"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  int reordered = 0, shrunk = 0;
  for (int round = 0; round < 3000; ++round) {
    const int cols = std::uniform_int_distribution<int>(0, 3)(rng);
    const int rows = std::uniform_int_distribution<int>(0, 40)(rng);
    std::vector<rowtexts> grid(static_cast<std::size_t>(rows) + 1);
    for (auto& row : grid) {
      for (int c = 0; c < cols; ++c)
        row.push_back(pieces[piece(rng)]);
    }
    std::vector<rowtexts> sorted = grid;
    bubblesort(sorted);
    std::vector<rowtexts> unique = sorted;
    scanduplicates(unique);
    std::vector<rowtexts> alone = grid;  // duplicate removal on the unsorted rows
    scanduplicates(alone);
    reordered += sorted != grid;
    shrunk += unique.size() < sorted.size();
    for (const int threads : threadcounts) {
      const threadcount use(threads, 2);
      if (threads > 1 && rows >= 4) {
        ASSERT_GT(parallel::partsfor(rows), 1);  // the split paths do run
      }
      tablazat t = maketable(grid);
      t.sort();
      ASSERT_EQ(texts(t), sorted) << "sort of " << show(maketable(grid)) << ", threads " << threads;
      t.no_duplicate();
      ASSERT_EQ(texts(t), unique) << "no_duplicate of " << show(maketable(sorted));

      tablazat both = maketable(grid);
      sort_no_duplicate(both);
      ASSERT_EQ(texts(both), unique)
          << "sort_no_duplicate of " << show(maketable(grid)) << ", threads " << threads;
      ASSERT_EQ(both.rowcount, t.rowcount);
      ASSERT_EQ(both.cell.size(), t.cell.size());

      tablazat u = maketable(grid);
      u.no_duplicate();
      ASSERT_EQ(texts(u), alone) << "no_duplicate of " << show(maketable(grid));
    }
  }
  EXPECT_GT(reordered, 1000);
  EXPECT_GT(shrunk, 1000);
}

// Larger tables in which all rows but a few share their first bytes, so that a sample of the
// rows can take bytes for shared that are not; with rows repeated, and rows that join into
// one key from different cells, in runs long enough to be searched with a hash.
TEST(relops, SortOfRowsThatMostlyShareTheirStartMatchesAStableSort) {
  std::mt19937 rng(29);
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const std::vector<std::string> starts = {"shared-prefix-", "shared-prefiX-", "", "s"};
  int longruns = 0;
  for (int round = 0; round < 60; ++round) {
    const std::size_t rows = 300 + below(1500);
    std::vector<rowtexts> grid = {{"A", "B"}};
    for (std::size_t r = 0; r < rows; ++r) {
      const std::string start = below(200) == 0 ? starts[below(starts.size())] : starts[0];
      const std::string tail = std::to_string(below(round % 2 ? 5 : 400));
      // The same key from different cells: "x" + tail or "" + "x" + tail, and so on.
      const std::size_t cut = below(start.size() + 2);
      const std::string whole = start + "x" + tail;
      grid.push_back({whole.substr(0, cut), whole.substr(cut)});
    }
    std::vector<rowtexts> sorted = grid;
    std::stable_sort(sorted.begin() + 1, sorted.end(),
                     [](const rowtexts& x, const rowtexts& y) { return joined(x) < joined(y); });
    for (std::size_t r = 1, same = 1; r + 1 < sorted.size(); ++r) {
      same = joined(sorted[r]) == joined(sorted[r + 1]) ? same + 1 : 1;
      if (same == 40) ++longruns;
    }
    sortslike(grid, sorted, round);
  }
  EXPECT_GT(longruns, 20);
}

// Keys whose bytes mostly lie in narrow ranges, as numbers and ids do, so that their positions
// are packed 4 bits each: fixed and varying widths, so that keys end inside the packed
// positions and join from different cells, ranges at both ends of the byte values, and rare
// bytes out of range that a sample of the rows may miss.
TEST(relops, SortOfNumberLikeKeysMatchesAStableSort) {
  std::mt19937 rng(41);
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  // The bytes of a cell's positions: digits, or 12 values at the top of the byte range.
  const std::string digits = "0123456789";
  const std::string top = "\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff";
  const std::string odd = std::string("a+/:\x01\xf3 ") + '\0';  // out of either range
  const std::int64_t packed = relops::packedsorts.load();
  const std::int64_t replanned = relops::replannedsorts.load();
  for (int round = 0; round < 48; ++round) {
    const std::string& alphabet = round % 4 == 3 ? top : digits;
    const bool fixed = round % 2 == 0;
    const std::size_t outliers = round % 3;  // in ten thousand cells
    const std::size_t rows = 500 + below(3000);
    std::vector<rowtexts> grid = {{"A", "B"}};
    for (std::size_t r = 0; r < rows; ++r) {
      rowtexts row;
      for (int c = 0; c < 2; ++c) {
        std::string cell = c == 0 ? "n" : "";
        const std::size_t width = fixed ? 7 : below(6);
        for (std::size_t k = 0; k < width; ++k)
          cell += alphabet[below(std::min<std::size_t>(alphabet.size(), 2 + r % 9))];
        if (!cell.empty() && below(10000) < outliers)
          cell[below(cell.size())] = odd[below(odd.size())];
        row.push_back(cell);
      }
      grid.push_back(row);
      if (below(5) == 0) grid.push_back(grid[1 + below(grid.size() - 1)]);
    }
    std::vector<rowtexts> sorted = grid;
    std::stable_sort(sorted.begin() + 1, sorted.end(),
                     [](const rowtexts& x, const rowtexts& y) { return joined(x) < joined(y); });
    sortslike(grid, sorted, round);
  }
  // Two sorts a round and thread count; the rounds with outliers replan now and then.
  EXPECT_GT(relops::packedsorts.load() - packed, 48 * 2 * 3 * 9 / 10);
  EXPECT_GT(relops::replannedsorts.load() - replanned, 20);
}

// Tables of thousands of rows whose first column nearly tells them apart: the first keys are
// made from it alone, and the rows that tie on it all the same, rarely enough that a sample
// of the rows may miss them, are ordered on the columns after it. Cells of varying width, so
// that a short first cell puts the next one's bytes within the first key's reach, and repeated
// rows.
TEST(relops, SortOnTheLeadingColumnsMatchesAStableSort) {
  std::mt19937 rng(53);
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const std::int64_t leading = relops::leadingsorts.load();
  for (int round = 0; round < 8; ++round) {
    const std::size_t rows = 5000 + below(15000);
    std::vector<rowtexts> grid = {{"A", "B", "C"}};
    for (std::size_t r = 0; r < rows; ++r) {
      const bool tie = below(1000) < static_cast<std::size_t>(round);
      const std::size_t id = tie && r > 0 ? below(r) : r * 7919 % 100003;
      const std::string first = (round % 2 ? "k" : "") + std::to_string(id);
      grid.push_back({first, std::to_string(below(50)), round % 4 < 2 ? "" : "z" + first});
      if (below(50) == 0) grid.push_back(grid[1 + below(grid.size() - 1)]);
    }
    std::vector<rowtexts> sorted = grid;
    std::stable_sort(sorted.begin() + 1, sorted.end(),
                     [](const rowtexts& x, const rowtexts& y) { return joined(x) < joined(y); });
    sortslike(grid, sorted, round);
  }
  // Two sorts a round and thread count, all on the first column but where the sample met ties.
  std::printf("%lld of the sorts on the first column\n",
              static_cast<long long>(relops::leadingsorts.load() - leading));
  EXPECT_GT(relops::leadingsorts.load() - leading, 8 * 2 * 3 / 2);
}

namespace {

std::vector<std::int64_t> heard;

void listen(std::int64_t rows) { heard.push_back(rows); }

}  // namespace

TEST(relops, SortOfManyBlocksOfKeysKeepsEachRowInItsPlaceOnAnyThreadCount) {
  // The rows' numbers are packed over the keys block by block (65536 keys), in stages on every
  // thread; tables of several blocks with none, a few, most and nearly all of their rows
  // dropped as copies move the stages' bounds.
  constexpr int n = 300000;
  pool_reset();
  // Texts that no row holds keep the pool large, so the rows sort by their texts, not by ranks.
  for (int i = 0; i < n; ++i)
    intern("unused" + std::to_string(i));
  for (const int distinct : {n, n - 3, n / 3, 5}) {
    std::vector<rowtexts> rows = {{"A", "B"}};
    for (int r = 0; r < n; ++r) {
      const int x = static_cast<int>(static_cast<std::int64_t>(r) * 7919 % distinct);
      rows.push_back({"k" + std::to_string(x), "v" + std::to_string(x % 7)});
    }
    std::vector<rowtexts> want(rows.begin() + 1, rows.end());
    const auto joined = [](const rowtexts& row) { return row[0] + row[1]; };
    std::stable_sort(want.begin(), want.end(),
                     [&](const rowtexts& a, const rowtexts& b) { return joined(a) < joined(b); });
    want.erase(std::unique(want.begin(), want.end()), want.end());
    want.insert(want.begin(), rows[0]);
    for (const int threads : {1, 4}) {
      parallel::setthreads(threads);
      tablazat t = maketable(rows);
      sort_no_duplicate(t);
      EXPECT_TRUE(texts(t) == want) << distinct << " distinct rows, threads " << threads;
    }
  }
  parallel::setthreads(0);
  pool_reset();
}

TEST(relops, SortTellsItsWatcherEvery4096KeysRead) {
  struct Case {
    std::string what;
    std::string odd, even;  // before the row's own number, in odd and in even rows
    std::string first;      // the first row after the sort
    std::vector<std::int64_t> want;
  };
  // 6000 rows: read once each when the first 8 bytes that differ somewhere tell them apart,
  // twice when the prefixes make them tie there. Bytes that every row shares tell nothing and
  // are skipped.
  const Case cases[] = {
      {"apart in 8 bytes", "", "", "1", {4096}},
      {"apart past bytes every row shares", "samesame", "samesame", "samesame1", {4096}},
      {"tied for 8 bytes", "samesame", "SAMESAME", "SAMESAME10", {4096, 8192}}};
  for (const Case& c : cases) {
    std::vector<rowtexts> rows = {{"X"}};
    for (int r = 6000; r > 0; --r)
      rows.push_back({(r % 2 ? c.odd : c.even) + std::to_string(r)});
    tablazat t = maketable(rows);
    heard.clear();
    t.sort(listen);
    EXPECT_EQ(heard, c.want) << c.what;
    EXPECT_EQ(textof(t.at(1, 0)), c.first) << c.what;
    // The rows differ, so removing duplicates reads no key more.
    heard.clear();
    tablazat both = maketable(rows);
    sort_no_duplicate(both, listen);
    EXPECT_EQ(heard, c.want) << c.what << ", without duplicates";
  }
}

// Wide rows that tie for many levels: copies of one row of up to 60 short cells, each changed
// in a cell or two, often near the end, or with a byte moved across a cell boundary (an equal
// key from other cells), or left alone (an equal row).
TEST(relops, SortOfWideRowsThatTieLongMatchesThePlainModel) {
  const std::vector<std::string> pieces = {"", "a", "b", "ab", "ba", "abcdefghi", "\xFF", "z"};
  std::mt19937 rng(13);
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  int longties = 0;
  for (int round = 0; round < 400; ++round) {
    const std::size_t cols = 1 + below(60);
    rowtexts base;
    for (std::size_t c = 0; c < cols; ++c)
      base.push_back(pieces[below(pieces.size())]);
    std::vector<rowtexts> grid = {rowtexts(cols, "H")};
    const std::size_t rows = 2 + below(30);
    for (std::size_t r = 0; r < rows; ++r) {
      rowtexts row = base;
      switch (below(4)) {
        case 0:  // a different cell, more often towards the end
          row[std::max(below(cols), below(cols))] = pieces[below(pieces.size())];
          break;
        case 1: {  // the same key from other cells
          const std::size_t c = below(cols);
          if (c + 1 < cols && !row[c].empty()) {
            row[c + 1].insert(0, 1, row[c].back());
            row[c].pop_back();
          }
          break;
        }
        case 2:
          row[below(cols)] = pieces[below(pieces.size())];
          row[below(cols)] = pieces[below(pieces.size())];
          break;
        default:
          break;
      }
      grid.push_back(row);
    }
    std::vector<rowtexts> want = grid;
    bubblesort(want);
    for (std::size_t r = 2; r < want.size(); ++r) {
      const std::string a = joined(want[r - 1]), b = joined(want[r]);
      if (a != b && std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin() > 64) {
        ++longties;
        break;
      }
    }
    for (const int threads : threadcounts) {
      const threadcount use(threads, 2);
      tablazat t = maketable(grid);
      t.sort();
      ASSERT_EQ(texts(t), want) << "sort of " << show(maketable(grid)) << ", threads " << threads;
    }
  }
  EXPECT_GT(longties, 100);
}

// Ranks of many texts: runs of keys that share a first byte are long enough to be sorted by
// passes over their low bits, through scratch memory or, lowered, in place, and the first
// column may put most rows in one run. The texts share a long start, which the ranks' radix
// passes skip; some tie on the 8 bytes after it; and in one set a text starts another only by
// bytes past the 8 (the ranks then do not serve, and the keys come from the texts).
TEST(relops, SortOnRanksOfManyTextsMatchesAStableSort) {
  struct shape {
    const char* what;
    std::string (*text)(int k);
    bool ranked;
  };
  const std::vector<shape> shapes = {
      {"lengths differ after a shared start",
       [](int k) { return "shared/" + std::to_string(k * 7919 % 100000) + ";"; }, true},
      {"ties past the shared start",
       [](int k) {
         return std::string(k % 2 == 0 ? "shared/0123456789-" : "shared/") + std::to_string(k) +
                ";";
       },
       true},
      {"high bytes",
       [](int k) {
         return std::string(1, static_cast<char>(0x80 + k % 64)) + std::to_string(k) + ";";
       },
       true},
      {"one starts another past its 8 bytes",
       [](int k) {
         return k == 0 ? std::string("shared/12") : "shared/" + std::to_string(k) + ";";
       },
       false},
  };
  struct lowered {
    std::int64_t page = relops::rankpage;
    std::size_t scratch = relops::rankscratch;
    ~lowered() {
      relops::rankpage = page;
      relops::rankscratch = scratch;
    }
  } restore;
  relops::rankpage = 0;
  std::mt19937 rng(43);
  for (const shape& sh : shapes) {
    for (const bool skewed : {false, true}) {
      pool_reset();
      std::vector<rowtexts> grid = {rowtexts(3, "H")};
      for (int r = 0; r < 40000; ++r) {
        rowtexts row;
        for (int c = 0; c < 3; ++c) {
          const bool common = skewed && c == 0 && rng() % 10 != 0;
          row.push_back(sh.text(common ? 1 : static_cast<int>(rng() % 400)));
        }
        grid.push_back(row);
      }
      std::vector<rowtexts> sorted = grid;
      std::stable_sort(sorted.begin() + 1, sorted.end(),
                       [](const rowtexts& x, const rowtexts& y) { return joined(x) < joined(y); });
      std::vector<rowtexts> unique = {sorted[0]};
      for (std::size_t r = 1; r < sorted.size(); ++r) {
        if (r + 1 == sorted.size() || sorted[r + 1] != sorted[r]) unique.push_back(sorted[r]);
      }
      for (const std::size_t scratch : {std::size_t{1} << 19, std::size_t{100}}) {
        relops::rankscratch = scratch;
        for (const int threads : threadcounts) {
          const threadcount use(threads, 2);
          const std::string what = std::string(sh.what) + (skewed ? ", skewed" : "") +
                                   ", scratch " + std::to_string(scratch) + ", threads " +
                                   std::to_string(threads);
          const std::int64_t before = relops::rankedsorts.load();
          tablazat t = maketable(grid);
          t.sort();
          ASSERT_EQ(texts(t), sorted) << what;
          EXPECT_EQ(relops::rankedsorts.load() - before, sh.ranked ? 1 : 0) << what;
          tablazat both = maketable(grid);
          sort_no_duplicate(both);
          ASSERT_EQ(texts(both), unique) << what;
        }
      }
    }
  }
}

// While a rank scope lives, a table whose texts all have ranks from the table ranked before
// it sorts by those ranks; one that holds another text ranks its own. The orders are the
// texts' either way, and without a scope no ranks are kept.
TEST(relops, RanksKeptForLaterTablesServeOnlyTablesOfTheirTexts) {
  struct smallpages {
    std::int64_t saved = relops::rankpage;
    smallpages() { relops::rankpage = 0; }
    ~smallpages() { relops::rankpage = saved; }
  } lowered;
  const auto text = [](int k) { return "v" + std::to_string(1000 + k); };
  // `rows` rows of `cols` cells, drawn from texts 0 .. count-1, each of which is used, and
  // `extra` in the last row's first cell when it is not empty.
  std::mt19937 rng(47);
  const auto grid = [&](int rows, int cols, int count, const std::string& extra) {
    std::vector<rowtexts> g = {rowtexts(static_cast<std::size_t>(cols), "H")};
    for (int r = 0; r < rows; ++r) {
      rowtexts row;
      for (int c = 0; c < cols; ++c)
        row.push_back(text(c == 0 ? r % count : static_cast<int>(rng() % count)));
      g.push_back(row);
    }
    if (!extra.empty()) g.back()[0] = extra;
    return g;
  };
  const auto model = [](std::vector<rowtexts> g) {
    std::stable_sort(g.begin() + 1, g.end(),
                     [](const rowtexts& x, const rowtexts& y) { return joined(x) < joined(y); });
    std::vector<rowtexts> unique = {g[0]};
    for (std::size_t r = 1; r < g.size(); ++r) {
      if (r + 1 == g.size() || g[r + 1] != g[r]) unique.push_back(g[r]);
    }
    return unique;
  };
  for (const bool scoped : {true, false}) {
    for (const int threads : threadcounts) {
      const threadcount use(threads, 2);
      pool_reset();
      struct step {
        std::vector<rowtexts> grid;
        bool shared;
      };
      std::vector<step> steps = {
          {grid(20000, 2, 300, ""), false},
          {grid(30000, 3, 150, ""), scoped},  // its texts are the first table's
          {grid(20000, 2, 300, "w"), false},  // one text is not
          {grid(20000, 1, 300, ""), scoped},  // the last table ranked holds every text
      };
      std::optional<relops::rankscope> scope;
      if (scoped) scope.emplace();
      for (std::size_t k = 0; k < steps.size(); ++k) {
        const std::string what = "table " + std::to_string(k) + (scoped ? ", scoped" : "") +
                                 ", threads " + std::to_string(threads);
        const std::int64_t ranked = relops::rankedsorts.load();
        const std::int64_t shared = relops::sharedrankings.load();
        tablazat t = maketable(steps[k].grid);
        sort_no_duplicate(t);
        ASSERT_EQ(texts(t), model(steps[k].grid)) << what;
        EXPECT_EQ(relops::rankedsorts.load() - ranked, 1) << what;
        EXPECT_EQ(relops::sharedrankings.load() - shared, steps[k].shared ? 1 : 0) << what;
      }
    }
  }
}

// Large tables from few texts take their keys from the texts' ranks. The order must be the one
// the texts give: ranks of fixed-width texts, of texts of different lengths none of which
// starts another, with high bytes, with repeated rows; and when a text starts another (the
// empty text starts every text), the keys come from the texts and the order is still exact.
TEST(relops, SortOnRanksMatchesAStableSort) {
  struct shape {
    const char* what;
    std::vector<std::string> texts;
    bool ranked;
  };
  const std::vector<shape> shapes = {
      {"fixed width", {"n0001", "n0002", "n0010", "n0100", "m9999", "n1000"}, true},
      {"lengths differ", {"b", "ab", "aab", "ca", "\xFF", "c\x80z"}, true},
      {"one text", {"same"}, true},
      {"one starts another", {"ab", "abc", "b", "bc", "c"}, false},
      {"the empty text", {"", "a", "b"}, false},
  };
  std::mt19937 rng(41);
  struct smallpages {
    std::int64_t saved = relops::rankpage;
    smallpages() { relops::rankpage = 0; }
    ~smallpages() { relops::rankpage = saved; }
  } lowered;
  for (const shape& sh : shapes) {
    for (const int cols : {1, 3}) {
      pool_reset();  // the pool holds the texts of this table only, few beside its rows
      std::vector<rowtexts> grid = {rowtexts(static_cast<std::size_t>(cols), "H")};
      for (int r = 0; r < 5000; ++r) {
        rowtexts row;
        for (int c = 0; c < cols; ++c)
          row.push_back(sh.texts[rng() % sh.texts.size()]);
        grid.push_back(row);
      }
      std::vector<rowtexts> sorted = grid;
      std::stable_sort(sorted.begin() + 1, sorted.end(),
                       [](const rowtexts& x, const rowtexts& y) { return joined(x) < joined(y); });
      // The last copy of each row stays: the model keeps a row when no later one equals it.
      std::vector<rowtexts> unique = {sorted[0]};
      std::set<rowtexts> later;
      std::vector<rowtexts> kept;
      for (std::size_t r = sorted.size(); r-- > 1;) {
        if (later.insert(sorted[r]).second) kept.push_back(sorted[r]);
      }
      unique.insert(unique.end(), kept.rbegin(), kept.rend());
      for (const int threads : threadcounts) {
        const threadcount use(threads, 2);
        const std::int64_t before = relops::rankedsorts.load();
        tablazat t = maketable(grid);
        t.sort();
        ASSERT_EQ(texts(t), sorted) << sh.what << ", " << cols << " columns, threads " << threads;
        EXPECT_EQ(relops::rankedsorts.load() - before, sh.ranked ? 1 : 0) << sh.what;
        tablazat both = maketable(grid);
        sort_no_duplicate(both);
        ASSERT_EQ(texts(both), unique)
            << sh.what << ", " << cols << " columns, threads " << threads;
      }
    }
  }
}
