#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "relops/relops.h"
#include "relops/testtable.h"

TEST(relops, ProductPairsRowsWithTheFirstTableOuter) {
  tablazat a = maketable({{"X", "Y"}, {"1", "2"}, {"3", "4"}});
  tablazat b = maketable({{"Y", "Z"}, {"2", "5"}, {"4", "6"}, {"2", "7"}});
  tablazat p = szorzas(a, b);
  const std::vector<rowtexts> product = {
      {"X", "Y", "Y", "Z"}, {"1", "2", "2", "5"}, {"1", "2", "4", "6"}, {"1", "2", "2", "7"},
      {"3", "4", "2", "5"}, {"3", "4", "4", "6"}, {"3", "4", "2", "7"}};
  EXPECT_EQ(texts(p), product) << show(p);
  EXPECT_EQ(p.rowcount, 7);
  EXPECT_EQ(p.colcount, 4);
  EXPECT_TRUE(p.name.empty());
  EXPECT_EQ(texts(a), (std::vector<rowtexts>{{"X", "Y"}, {"1", "2"}, {"3", "4"}}));

  const std::vector<rowtexts> joined = {
      {"X", "Y", "Y", "Z"}, {"1", "2", "2", "5"}, {"1", "2", "2", "7"}, {"3", "4", "4", "6"}};
  p.egyszerusit();
  EXPECT_EQ(texts(p), joined) << show(p);
  EXPECT_EQ(p.colcount, 4);
  const tablazat fused = osszekapcsol(a, b);
  EXPECT_EQ(texts(fused), joined) << show(fused);
}

TEST(relops, ProductOfDegenerateTables) {
  struct Case {
    std::string what;
    std::vector<rowtexts> a, b, want;
  };
  const Case cases[] = {
      {"no data rows on the left", {{"X"}}, {{"Y", "Z"}, {"1", "2"}}, {{"X", "Y", "Z"}}},
      {"no data rows on the right", {{"X"}, {"1"}}, {{"Y", "Z"}}, {{"X", "Y", "Z"}}},
      {"no columns on the left",
       {{}, {}, {}},
       {{"Y"}, {"1"}, {"2"}, {"3"}},
       {{"Y"}, {"1"}, {"2"}, {"3"}, {"1"}, {"2"}, {"3"}}},
      {"no columns on the right", {{"X"}, {"1"}, {"2"}}, {{}, {}}, {{"X"}, {"1"}, {"2"}}},
      {"no columns on either side", {{}, {}, {}}, {{}, {}, {}, {}}, std::vector<rowtexts>(7)},
  };
  for (const Case& c : cases) {
    tablazat a = maketable(c.a), b = maketable(c.b);
    const tablazat p = szorzas(a, b);
    EXPECT_EQ(texts(p), c.want) << c.what << ": " << show(p);
    EXPECT_EQ(p.rowcount, static_cast<std::int64_t>(c.want.size())) << c.what;
    const tablazat fused = osszekapcsol(a, b);
    EXPECT_EQ(texts(fused), c.want) << c.what << ": " << show(fused);
    EXPECT_EQ(fused.rowcount, static_cast<std::int64_t>(c.want.size())) << c.what;
  }
}

TEST(relops, EgyszerusitKeepsRowsWhoseEqualNamedColumnsAgree) {
  struct Case {
    std::string what;
    std::vector<rowtexts> in, want;
  };
  const Case cases[] = {
      {"three columns of one name must all agree",
       {{"X", "Y", "X", "X"},
        {"1", "a", "1", "1"},
        {"1", "b", "1", "2"},
        {"1", "c", "2", "1"},
        {"2", "d", "1", "1"},
        {"3", "e", "3", "3"}},
       {{"X", "Y", "X", "X"}, {"1", "a", "1", "1"}, {"3", "e", "3", "3"}}},
      {"two names repeated, interleaved",
       {{"X", "Y", "Y", "X"}, {"1", "2", "2", "1"}, {"1", "2", "3", "1"}, {"1", "2", "2", "4"}},
       {{"X", "Y", "Y", "X"}, {"1", "2", "2", "1"}}},
      {"a trailing blank makes another name", {{"X", "X "}, {"1", "2"}}, {{"X", "X "}, {"1", "2"}}},
      {"constants as names pair like variables",
       {{"'a'", "'a'"}, {"'a'", "'a'"}, {"'a'", "b"}},
       {{"'a'", "'a'"}, {"'a'", "'a'"}}},
      {"no repeated name", {{"X", "Y"}, {"1", "2"}}, {{"X", "Y"}, {"1", "2"}}},
      {"one column", {{"X"}, {"1"}, {"2"}}, {{"X"}, {"1"}, {"2"}}},
      {"no data rows", {{"X", "X"}}, {{"X", "X"}}},
  };
  for (const Case& c : cases) {
    tablazat t = maketable(c.in);
    t.egyszerusit();
    EXPECT_EQ(texts(t), c.want) << c.what << ": " << show(t);
    EXPECT_EQ(t.cell.size(), static_cast<std::size_t>(t.rowcount * t.colcount)) << c.what;
  }
}

namespace {

// A small table whose names and values come from short lists, so that names repeat within it
// and across tables (constants among them) and values often agree.
tablazat randomtable(std::mt19937& rng) {
  static const char* const names[] = {"X", "Y", "Z", "'a'", "1"};
  static const char* const values[] = {"", "a", "b", "'a'", "1"};
  const int cols = std::uniform_int_distribution<int>(0, 4)(rng);
  const int rows = std::uniform_int_distribution<int>(0, 7)(rng);
  std::uniform_int_distribution<int> name(0, 4), value(0, 4);
  std::vector<rowtexts> grid(static_cast<std::size_t>(rows) + 1);
  for (int c = 0; c < cols; ++c)
    grid[0].emplace_back(names[name(rng)]);
  for (int r = 1; r <= rows; ++r) {
    for (int c = 0; c < cols; ++c)
      grid[r].emplace_back(values[value(rng)]);
  }
  return maketable(grid);
}

}  // namespace

// Also with the probe side cut into ranges of a few rows for several threads, and in every
// other round with the first table indexed and probed by the second's rows.
TEST(relops, OsszekapcsolEqualsProductThenFilter) {
  std::mt19937 rng(20240611);
  int nonempty = 0, filtered = 0;
  const std::int64_t ratio = relops::swapratio;
  const std::int64_t swapped = relops::swapped;
  struct restore {
    std::int64_t ratio;
    ~restore() { relops::swapratio = ratio; }
  } restored{ratio};
  for (int round = 0; round < 6000; ++round) {
    const threadcount threads(1 + round % 3, 2);
    relops::swapratio = round % 2 == 0 ? 0 : INT64_MAX / 2;
    tablazat a = randomtable(rng), b = randomtable(rng);
    tablazat want = szorzas(a, b);
    want.egyszerusit();
    const tablazat got = osszekapcsol(a, b);
    ASSERT_EQ(got.rowcount, want.rowcount) << show(a) << " * " << show(b);
    ASSERT_EQ(got.colcount, want.colcount) << show(a) << " * " << show(b);
    ASSERT_EQ(got.cell, want.cell)
        << show(a) << " * " << show(b) << " gave " << show(got) << " not " << show(want);
    if (want.rowcount > 2) ++nonempty;

    // Keeping some columns, in any order, takes exactly those columns of the whole join.
    std::vector<std::int64_t> keep;
    std::uniform_int_distribution<std::int64_t> pick(0,
                                                     std::max<std::int64_t>(want.colcount - 1, 0));
    const int kept = want.colcount == 0 ? 0 : std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < kept; ++i)
      keep.push_back(pick(rng));
    const tablazat part = osszekapcsol(a, b, keep);
    ASSERT_EQ(part.rowcount, want.rowcount) << show(a) << " * " << show(b);
    ASSERT_EQ(part.colcount, static_cast<std::int64_t>(keep.size()));
    for (std::int64_t r = 0; r < want.rowcount; ++r) {
      for (std::size_t c = 0; c < keep.size(); ++c) {
        ASSERT_EQ(part.at(r, static_cast<std::int64_t>(c)), want.at(r, keep[c]))
            << show(a) << " * " << show(b) << " row " << r << " column " << keep[c];
      }
    }

    // Comparisons tested as the pairs are made: the rows of the whole join that szur2 of each
    // leaves, in their order, the kept columns only, whether the kept columns hold the names
    // compared or not.
    static const char* const sides[] = {"X", "Y", "Z", "W", "'a'", "1", "b"};
    static const char* const ops[] = {"<", ">", "=", "<=", ">=", "<>"};
    std::uniform_int_distribution<int> side(0, 6), op(0, 5);
    std::vector<std::string> tests;
    tablazat passed;
    passed.resize(want.rowcount, want.colcount);
    passed.cell = want.cell;
    for (int i = std::uniform_int_distribution<int>(1, 2)(rng); i > 0; --i) {
      tests.push_back(std::string(sides[side(rng)]) + ops[op(rng)] + sides[side(rng)]);
      passed.szur2(tests.back());
    }
    const tablazat tested = osszekapcsol(a, b, keep, {}, tests);
    ASSERT_EQ(tested.rowcount, passed.rowcount) << show(a) << " * " << show(b) << " " << tests[0];
    for (std::int64_t r = 0; r < passed.rowcount; ++r) {
      for (std::size_t c = 0; c < keep.size(); ++c) {
        ASSERT_EQ(tested.at(r, static_cast<std::int64_t>(c)), passed.at(r, keep[c]))
            << show(a) << " * " << show(b) << " " << tests[0] << " row " << r;
      }
    }
    filtered += passed.rowcount > 1 && passed.rowcount < want.rowcount;

    // A pair of columns under different names as one more key: the whole join's rows that
    // hold the same text in both, in their order.
    if (a.colcount == 0 || b.colcount == 0) continue;
    const std::int64_t acol = std::uniform_int_distribution<std::int64_t>(0, a.colcount - 1)(rng);
    const std::int64_t bcol = std::uniform_int_distribution<std::int64_t>(0, b.colcount - 1)(rng);
    cellgrid same(want.row(0), want.row(1));
    for (std::int64_t r = 1; r < want.rowcount; ++r) {
      if (want.at(r, acol) == want.at(r, a.colcount + bcol)) {
        same.insert(same.end(), want.row(r), want.row(r) + want.colcount);
      }
    }
    std::vector<std::int64_t> all(static_cast<std::size_t>(want.colcount));
    for (std::size_t c = 0; c < all.size(); ++c)
      all[c] = static_cast<std::int64_t>(c);
    const tablazat keyed = osszekapcsol(a, b, all, {{acol, bcol}});
    ASSERT_EQ(keyed.cell, same) << show(a) << " * " << show(b) << " on " << acol << "=" << bcol
                                << " gave " << show(keyed);
  }
  // The comparison means little unless many cases join several rows, and many comparisons
  // keep some of them but not all.
  EXPECT_GT(nonempty, 1000);
  EXPECT_GT(filtered, 150);
  EXPECT_GT(relops::swapped - swapped, 6000);  // most joins of the even rounds
}

// A chain of two or three joins gives the rows, in their order, of one join after another,
// whatever the kept columns, the extra keys and the comparisons of each step, also when the
// rows pass between the steps a few at a time and the first table is cut for several threads,
// and also when the first table joins the second step's joined with the third's, wherever the
// steps allow it.
TEST(relops, ChainOfJoinsEqualsOneJoinAfterAnother) {
  std::mt19937 rng(90210);
  const std::int64_t ratio = relops::swapratio;
  const std::int64_t regrouped = relops::regrouped;
  static const char* const sides[] = {"X", "Y", "Z", "'a'", "1", "b"};
  static const char* const ops[] = {"<", ">", "=", "<=", ">=", "<>"};
  std::uniform_int_distribution<int> side(0, 5), op(0, 5), coin(0, 1);
  int nonempty = 0;
  for (int round = 0; round < 4000; ++round) {
    const threadcount threads(1 + round % 3, 1 + round % 4);
    const tablazat a = randomtable(rng);
    std::vector<tablazat> bs;
    std::vector<relops::joinstep> steps(std::uniform_int_distribution<std::size_t>(2, 3)(rng));
    for (std::size_t k = 0; k < steps.size(); ++k)
      bs.push_back(randomtable(rng));
    tablazat want;
    want.resize(a.rowcount, a.colcount);
    want.cell = a.cell;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      relops::joinstep& s = steps[k];
      s.b = &bs[k];
      const std::int64_t width = want.colcount + s.b->colcount;
      // Mostly every column, so that later steps have names to join on; sometimes a few.
      for (std::int64_t c = 0; c < width; ++c) {
        if (coin(rng) == 0 || coin(rng) == 0) s.keep.push_back(c);
      }
      if (want.colcount > 0 && s.b->colcount > 0 && coin(rng) == 0) {
        s.also.emplace_back(std::uniform_int_distribution<std::int64_t>(0, want.colcount - 1)(rng),
                            std::uniform_int_distribution<std::int64_t>(0, s.b->colcount - 1)(rng));
      }
      if (coin(rng) == 0)
        s.tests.push_back(std::string(sides[side(rng)]) + ops[op(rng)] + sides[side(rng)]);
      want = osszekapcsol(want, *s.b, s.keep, s.also, s.tests);
    }
    for (const std::int64_t regroup : {ratio, std::int64_t{0}}) {
      relops::swapratio = regroup;
      const tablazat got = osszekapcsol(a, steps);
      relops::swapratio = ratio;
      ASSERT_EQ(got.rowcount, want.rowcount) << "round " << round << ": " << show(a);
      ASSERT_EQ(got.colcount, want.colcount) << "round " << round;
      ASSERT_EQ(got.cell, want.cell) << "round " << round << ", ratio " << regroup << ": "
                                     << show(a) << " gave " << show(got) << " not " << show(want);
    }
    if (want.rowcount > 2) ++nonempty;
  }
  EXPECT_GT(nonempty, 300);  // many chains make rows through every step
  EXPECT_GT(relops::regrouped - regrouped, 200);
}

// The shape that the other way round is for: many rows of a meet few of b, whose every row
// meets one row of c through a column of b's. With an equality between a column of the first
// step's rows and one of c's, and a comparison between a's columns and c's, over thousands of
// rows cut for several threads.
TEST(relops, ChainThroughASmallTableJoinsItWithTheThirdFirst) {
  std::mt19937 rng(4004);
  std::uniform_int_distribution<int> dept(0, 199), salary(1000, 9999), person(0, 3999);
  std::vector<rowtexts> emp = {{"E", "D", "S"}}, depts = {{"D", "M", "R"}},
                        boss = {{"M", "D2", "T"}};
  std::vector<int> deptof(4000);
  for (int e = 0; e < 4000; ++e) {
    deptof[e] = dept(rng);
    emp.push_back(
        {"e" + std::to_string(e), "d" + std::to_string(deptof[e]), std::to_string(salary(rng))});
    boss.push_back(emp.back());
  }
  // Most managers work in the department they lead; the equality drops the others.
  for (int d = 0; d < 200; ++d) {
    int manager = person(rng);
    while (d % 4 != 0 && deptof[manager] != d)
      manager = person(rng);
    depts.push_back(
        {"d" + std::to_string(d), "e" + std::to_string(manager), "r" + std::to_string(d % 7)});
  }
  const tablazat a = maketable(emp), b = maketable(depts), c = maketable(boss);
  // E D S M R, then E R: the columns that the rule's head keeps.
  const std::vector<std::int64_t> first = {0, 1, 2, 4, 5}, second = {0, 4};
  const std::vector<std::pair<std::int64_t, std::int64_t>> d2d = {{1, 1}};
  const std::vector<std::string> richer = {"S>T"};
  const tablazat want = osszekapcsol(osszekapcsol(a, b, first), c, second, d2d, richer);
  ASSERT_GT(want.rowcount, 1000);
  for (const int threads : {1, 2, 3}) {
    const threadcount set(threads, 512);
    const std::int64_t regrouped = relops::regrouped;
    const tablazat got = osszekapcsol(
        a, std::vector<relops::joinstep>{{&b, first, {}, {}}, {&c, second, d2d, richer}});
    EXPECT_EQ(relops::regrouped - regrouped, 1) << threads << " threads";
    ASSERT_EQ(got.rowcount, want.rowcount) << threads << " threads";
    ASSERT_EQ(got.cell, want.cell) << threads << " threads";
  }
}

// A row whose group holds more rows than a block passes them on in one block; the rows of the
// steps between are made a block at a time over a first table of thousands of rows.
TEST(relops, ChainOfJoinsOverManyRowsAndOneLargeGroup) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> value(0, 999);
  std::vector<rowtexts> arows = {{"X", "Y"}}, brows = {{"Y", "Z"}}, crows = {{"Z", "W"}};
  for (int r = 0; r < 3000; ++r)
    arows.push_back({std::to_string(r), std::to_string(value(rng))});
  arows.push_back({"big", "hub"});
  for (int r = 0; r < 4000; ++r)
    brows.push_back({std::to_string(value(rng)), std::to_string(value(rng))});
  for (int r = 0; r < 20000; ++r)
    brows.push_back({"hub", std::to_string(r % 1000)});
  for (int r = 0; r < 2000; ++r)
    crows.push_back({std::to_string(value(rng)), std::to_string(r)});
  const tablazat a = maketable(arows), b = maketable(brows), c = maketable(crows);
  for (const int threads : {1, 2, 3}) {
    const threadcount set(threads, 512);
    const std::vector<std::int64_t> xz = {0, 3}, xw = {0, 3};
    const tablazat want = osszekapcsol(osszekapcsol(a, b, xz), c, xw);
    const tablazat got =
        osszekapcsol(a, std::vector<relops::joinstep>{{&b, xz, {}, {}}, {&c, xw, {}, {}}});
    ASSERT_GT(want.rowcount, 40000);
    ASSERT_EQ(got.rowcount, want.rowcount) << threads << " threads";
    ASSERT_EQ(got.cell, want.cell) << threads << " threads";
  }
}

// Tables of thousands of rows go through the join in blocks; the model is a nested loop over
// a's rows and, for each, b's rows of the same key in b's order, found through an ordered map.
TEST(relops, OsszekapcsolKeepsOrderAcrossManyRows) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(0, 2999), small(0, 3);
  // a: X Y Y; b: X Z W. Y repeats within a, X is shared, and the pair Y = W is one more key.
  std::vector<rowtexts> arows = {{"X", "Y", "Y"}}, brows = {{"X", "Z", "W"}};
  for (int r = 0; r < 9000; ++r) {
    const std::string y = std::to_string(small(rng));
    arows.push_back({std::to_string(value(rng)), y, small(rng) == 0 ? "other" : y});
    brows.push_back({std::to_string(value(rng)), std::to_string(r), std::to_string(small(rng))});
  }
  const tablazat a = maketable(arows), b = maketable(brows);
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> bykey;
  for (std::size_t r = 1; r < brows.size(); ++r)
    bykey[{brows[r][0], brows[r][2]}].push_back(r);
  std::vector<rowtexts> want = {{"X", "Y", "Y", "X", "Z", "W"}};
  for (std::size_t r = 1; r < arows.size(); ++r) {
    if (arows[r][1] != arows[r][2]) continue;
    const auto found = bykey.find({arows[r][0], arows[r][1]});
    if (found == bykey.end()) continue;
    for (const std::size_t m : found->second) {
      rowtexts row = arows[r];
      row.insert(row.end(), brows[m].begin(), brows[m].end());
      want.push_back(row);
    }
  }
  ASSERT_GT(want.size(), 1000u);
  for (const int threads : {1, 2, 4}) {
    const threadcount split(threads, 1000);
    const tablazat got = osszekapcsol(a, b, {0, 1, 2, 3, 4, 5}, {{1, 2}});
    EXPECT_EQ(texts(got), want) << threads << " threads";
  }
}

// A build side of thousands of rows, most of them in a few groups: a sample of its rows makes
// its probe table far too small for the many small groups beside them, and the table is made
// again as they come. Its first rows take the keys of a's first rows, which repeat only after
// the table has filled up. The model is the nested loop over an ordered map, as above.
TEST(relops, OsszekapcsolOnKeysThatMostRowsShareMatchesTheModel) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> value(0, 2999), few(0, 2);
  std::vector<rowtexts> arows = {{"X", "Y"}}, brows = {{"X", "Z"}};
  for (int r = 0; r < 3000; ++r)
    arows.push_back({std::to_string(value(rng)), std::to_string(r)});
  for (int r = 0; r < 12000; ++r) {
    const bool shared = r % 10 < 7;
    const std::string key = r < 500  ? arows[static_cast<std::size_t>(r) + 1][0]
                            : shared ? std::to_string(few(rng))
                                     : std::to_string(value(rng));
    brows.push_back({key, std::to_string(r)});
  }
  const tablazat a = maketable(arows), b = maketable(brows);
  std::map<std::string, std::vector<std::size_t>> bykey;
  for (std::size_t r = 1; r < brows.size(); ++r)
    bykey[brows[r][0]].push_back(r);
  std::vector<rowtexts> want = {{"X", "Y", "Z"}};
  for (std::size_t r = 1; r < arows.size(); ++r) {
    const auto found = bykey.find(arows[r][0]);
    if (found == bykey.end()) continue;
    for (const std::size_t m : found->second)
      want.push_back({arows[r][0], arows[r][1], brows[m][1]});
  }
  ASSERT_GT(want.size(), 5000u);
  for (const int threads : {1, 2}) {
    const threadcount split(threads, 1000);
    EXPECT_EQ(texts(osszekapcsol(a, b, {0, 1, 3})), want) << threads << " threads";
  }
}

TEST(relops, TooLargeResultsThrowBeforeAllocating) {
  tablazat a = maketable({{"X"}, {"1"}, {"2"}, {"3"}, {"4"}});
  tablazat b = maketable({{"Y"}, {"1"}, {"2"}, {"3"}, {"4"}});
  tablazat c = maketable({{"X", "Y"}, {"1", "1"}, {"2", "2"}});
  const tablazat tall = a + a + a;  // 12 data rows
  const celllimit limit(20);        // the 4 x 4 product with its header row holds 34 cells
  EXPECT_THROW(szorzas(a, b), std::bad_alloc);
  EXPECT_THROW(osszekapcsol(a, b), std::bad_alloc);
  EXPECT_EQ(osszekapcsol(a, c).rowcount, 3);  // 9 cells: joining on X keeps it small
  EXPECT_THROW(tall + tall, std::bad_alloc);
  // A chain stops where its too large step would, though that step's rows are never held, two
  // at a time here, and runs where every step fits.
  const threadcount blocks(1, 2);
  const std::vector<std::int64_t> first = {0, 1}, second = {0, 2}, both = {0, 1};
  EXPECT_THROW(osszekapcsol(a, {{&b, first, {}, {}}, {&c, both, {}, {}}}), std::bad_alloc);
  EXPECT_EQ(osszekapcsol(a, {{&c, second, {}, {}}, {&b, both, {}, {}}}).rowcount, 3);
  tablazat wide = maketable({{"X"}, {"1"}, {"2"}, {"3"}, {"4"}, {"5"}});
  EXPECT_THROW(wide.szur("p(A,B,C,D,E)"), std::bad_alloc);
  EXPECT_EQ(wide.rowcount, 6);
  EXPECT_EQ(wide.colcount, 1);
}
