#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relops/relops.h"
#include "relops/testtable.h"
#include "store/parallel.h"

namespace {

// Relation p: a quoted and a bare a, numbers written in several ways, and a negative one.
tablazat relation() {
  return maketable({{"A", "B"},
                    {"'a'", "1"},
                    {"'b'", "2"},
                    {"'a'", "3"},
                    {"a", "1"},
                    {"'c'", "0"},
                    {"'d'", "00"},
                    {"'e'", "0.0"},
                    {"'f'", " 0"},
                    {"'g'", "-3"},
                    {"'h'", "007"},
                    {"'i'", "7"}});
}

}  // namespace

TEST(relops, SzurRenamesColumnsAndKeepsRowsHoldingTheConstants) {
  struct Case {
    std::string atom;
    std::vector<rowtexts> want;
  };
  const std::vector<rowtexts> everyrow = texts(relation());
  auto renamed = [&](const rowtexts& header) {
    std::vector<rowtexts> rows = everyrow;
    rows[0] = header;
    return rows;
  };
  std::vector<rowtexts> third = renamed({"X", "Y", "Z"});
  for (std::size_t r = 1; r < third.size(); ++r)
    third[r].emplace_back();
  std::vector<rowtexts> firstonly;
  for (const rowtexts& row : renamed({"X", "Y"}))
    firstonly.push_back({row[0]});
  const Case cases[] = {
      {"p(X,Y)", renamed({"X", "Y"})},
      {"p('a',Y)", {{"'a'", "Y"}, {"'a'", "1"}, {"'a'", "3"}}},
      {"p(X,2)", {{"X", "2"}, {"'b'", "2"}}},
      // No apostrophe, no positive number: a names a column and matches nothing.
      {"p(a,Y)", renamed({"a", "Y"})},
      // Constants match as text: 00, 0.0 and " 0" are not 0, 7 is not 007.
      {"p(X,0)", {{"X", "0"}, {"'c'", "0"}}},
      {"p(X,007)", {{"X", "007"}, {"'h'", "007"}}},
      {"p(X,+5)", {{"X", "+5"}}},
      {"p(X,-3)", renamed({"X", "-3"})},
      {"p(X,00)", renamed({"X", "00"})},
      {"p(X,X)", renamed({"X", "X"})},
      {"p(X)", firstonly},
      {"p(X,,Y)", firstonly},
      {"p()", std::vector<rowtexts>(everyrow.size())},
      // The extra column of a short relation holds empty texts, which no constant equals.
      {"p(X,Y,Z)", third},
      {"p(X,Y,'z')", {{"X", "Y", "'z'"}}},
      // Cut at the comma inside the quotes: 'a is a constant past the relation's columns.
      {"p(X,'a,b')", {{"X", "'a", "b'"}}},
      {"p('a,Y)", {{"'a", "Y"}}},
  };
  for (const Case& c : cases) {
    tablazat t = relation();
    t.name = "p";
    t.szur(c.atom);
    EXPECT_EQ(texts(t), c.want) << "atom: " << c.atom << " got " << show(t);
    EXPECT_EQ(t.rowcount, static_cast<std::int64_t>(c.want.size())) << "atom: " << c.atom;
    EXPECT_EQ(t.colcount, static_cast<std::int64_t>(c.want[0].size())) << "atom: " << c.atom;
    EXPECT_EQ(t.cell.size(), static_cast<std::size_t>(t.rowcount * t.colcount))
        << "atom: " << c.atom;
    EXPECT_EQ(t.name, "p") << "atom: " << c.atom;

    // The same selection built beside a source that stays as it was, its rows also copied
    // in ranges on several threads.
    const tablazat source = relation();
    parallel::grain = 1;
    for (const int threads : {1, 2, 4}) {
      parallel::setthreads(threads);
      const tablazat built = kivalaszt(source, c.atom);
      EXPECT_EQ(texts(built), c.want)
          << "kivalaszt, atom: " << c.atom << ", " << threads << " threads, got " << show(built);
      EXPECT_EQ(built.colcount, static_cast<std::int64_t>(c.want[0].size())) << c.atom;
      EXPECT_EQ(built.cell.size(), static_cast<std::size_t>(built.rowcount * built.colcount))
          << c.atom;
      EXPECT_EQ(texts(source), everyrow) << "kivalaszt changed its source, atom: " << c.atom;
    }
    parallel::grain = std::int64_t{1} << 16;
    parallel::setthreads(0);
  }
}

TEST(relops, SzurOnATableWithoutRowsOnlySetsTheColumnCount) {
  tablazat t;
  t.szur("p(X,'a')");
  EXPECT_EQ(t.rowcount, 0);
  EXPECT_EQ(t.colcount, 2);
  EXPECT_TRUE(t.cell.empty());
  const tablazat built = kivalaszt(tablazat(), "p(X,'a')");
  EXPECT_EQ(built.rowcount, 0);
  EXPECT_EQ(built.colcount, 2);
  EXPECT_TRUE(built.cell.empty());
}
