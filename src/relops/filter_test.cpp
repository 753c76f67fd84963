#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "relops/relops.h"
#include "relops/testtable.h"

TEST(relops, Szur2ComparesByTheKindOfTheLeftValue) {
  struct Case {
    std::string left, op, right;
    bool passes;
  };
  const Case cases[] = {
      {"9", "<", "10", true},  // as texts 9 would sort after 10
      {"10", "<", "9", false},
      {"abc", ">", "5", true},  // a text on the left: bytes decide
      {"5", ">", "abc", true},  // a number on the left: abc counts as 0
      {"0", "=", "abc", true},
      {"00", "<", "1", true},  // 00 is no number, so this compares texts
      {"00", "=", "0", false},
      {"007", "=", "7", true},
      {"5x", "=", "5", true},
      {"3.7", "=", "3", true},
      {" 7", "=", "7", true},
      {"-5", "<", "3", true},
      {"-5", "<", "-7", false},
      {"12", ">=", "12ab", true},
      {"12", "<>", "12ab", false},
      {"'5'", "<", "4", true},  // quoted: a text, and ' sorts before 4
      // Exact at any length: wrapping at 32 bits would make 4294967297 equal 1.
      {"4294967297", "=", "1", false},
      {"4294967297", ">", "4294967296", true},
      {"99999999999999999999", ">", "99999999999999999998", true},
      {"-99999999999999999999", "<", "-9", true},
      {"2147483648", ">", "2147483647", true},
      {"abc", "<", "abd", true},
      {"ab", "<", "abc", true},  // a prefix sorts first
      {"\x80", ">", "z", true},  // bytes compare unsigned
      {"Z", "<", "a", true},
      {"x", "<=", "x", true},
      {"x", ">=", "y", false},
      {"x", "<>", "y", true},
      {"", "<", "a", true},
  };
  for (const Case& c : cases) {
    tablazat t = maketable({{"L", "R"}, {c.left, c.right}});
    t.szur2("L" + c.op + "R");
    EXPECT_EQ(t.rowcount, c.passes ? 2 : 1) << c.left << " " << c.op << " " << c.right;
    EXPECT_EQ(t.cell.size(), static_cast<std::size_t>(t.rowcount * 2))
        << c.left << " " << c.op << " " << c.right;
  }
}

TEST(relops, Szur2FindsTermsAsColumnsOrConstants) {
  const std::vector<rowtexts> table = {{"X", "Y", "X"}, {"1", "a", "9"}, {"7", "b", "2"},
                                       {"5", "c", "5"}, {"3", "d", "4"}, {"'b'", "e", "'b'"}};
  struct Case {
    std::string item;
    std::vector<std::string> kept;  // the Y cells of the rows that pass
  };
  const Case cases[] = {
      // The later X column counts.
      {"X<5", {"b", "d", "e"}},  // 'b' is no number: as text, ' sorts before 5
      {"X=5", {"c"}},
      {"5<X", {"a"}},  // a number on the left: 'b' counts as 0
      {"99999999999999999998<X", {}},
      {"-99999999999999999999<X", {"a", "b", "c", "d", "e"}},
      {"X>-99999999999999999999", {"a", "b", "c", "d"}},  // 'b' as text: ' sorts before -
      // A quoted constant compares as text, apostrophes included.
      {"'b'>X", {}},
      {"'b'=X", {"e"}},
      {"'b'=Y", {}},
      {"'b'<Y", {"a", "b", "c", "d", "e"}},
      {"X<>X", {}},
      {"Y>'c'", {"a", "b", "c", "d", "e"}},  // letters sort after '
      {"X>=Y", {"a", "b", "c", "d"}},  // per row: numbers against 0, then the text 'b' against e
      {"Y>c", {"a", "b", "c", "d", "e"}},  // c names no column: the empty text
      {"X", {"a", "b", "c", "d", "e"}},
      {"", {"a", "b", "c", "d", "e"}},
      // Names of no column give empty values in every row.
      {"A<B", {}},
      {"A>B", {}},
      {"A<>B", {}},
      {"A=B", {"a", "b", "c", "d", "e"}},
      {"A<=B", {"a", "b", "c", "d", "e"}},
      {"A>=B", {"a", "b", "c", "d", "e"}},
      // The left term is "X ", no column's name: the empty text sorts before " 5".
      {"X < 5", {"a", "b", "c", "d", "e"}},
      {"X<", {}},  // the empty right value: 0 for a number, and no text sorts before it
      {"Y=<c", {}},
  };
  for (const Case& c : cases) {
    tablazat t = maketable(table);
    t.name = "q";
    t.szur2(c.item);
    std::vector<std::string> kept;
    for (std::int64_t r = 1; r < t.rowcount; ++r)
      kept.emplace_back(textof(t.at(r, 1)));
    EXPECT_EQ(kept, c.kept) << "item: " << c.item << " got " << show(t);
    EXPECT_EQ(texts(t)[0], table[0]) << "item: " << c.item;
    EXPECT_EQ(t.colcount, 3) << "item: " << c.item;
    EXPECT_EQ(t.name, "q") << "item: " << c.item;
    EXPECT_EQ(t.cell.size(), static_cast<std::size_t>(t.rowcount * 3)) << "item: " << c.item;
  }
}

TEST(relops, Szur2GivesATableWithoutRowsItsHeaderRow) {
  for (const std::string item : {"X<5", "X", "A<B"}) {
    tablazat empty;
    empty.resize(0, 2);
    empty.szur2(item);
    EXPECT_EQ(empty.rowcount, 1) << "item: " << item;
    EXPECT_EQ(empty.colcount, 2) << "item: " << item;
    EXPECT_EQ(texts(empty), (std::vector<rowtexts>{{"", ""}})) << "item: " << item;
    tablazat header = maketable({{"X", "Y"}});
    header.szur2(item);
    EXPECT_EQ(texts(header), (std::vector<rowtexts>{{"X", "Y"}})) << "item: " << item;
  }
}

// Split over threads, each range closes up its own rows and the ranges then close up in turn:
// the rows that pass come out in their order, whatever the count, however the passing rows
// fall in the ranges (none, one, all, runs at a range's ends).
TEST(relops, Szur2KeepsThePassingRowsInOrderOnAnyThreadCount) {
  const auto dense = [](int i) { return i < 40 || (i >= 90 && i % 3 == 0); };
  const auto sparse = [](int i) { return i == 17 || i == 101 || i == 150 || i == 199; };
  for (const auto& passes : {std::function<bool(int)>(dense), std::function<bool(int)>(sparse)}) {
    std::vector<rowtexts> rows = {{"N", "I"}};
    rowtexts want;
    for (int i = 0; i < 200; ++i) {
      rows.push_back({passes(i) ? "9" : "1", std::to_string(i)});
      if (passes(i)) want.push_back(std::to_string(i));
    }
    for (const int threads : {1, 2, 3, 4, 7}) {
      for (const std::int64_t grain : {1, 3, 64}) {
        const threadcount split(threads, grain);
        tablazat t = maketable(rows);
        t.szur2("N>5");
        rowtexts got;
        for (const rowtexts& row : texts(t))
          got.push_back(row[1]);
        got.erase(got.begin());  // the header row
        EXPECT_EQ(got, want) << threads << " threads, grain " << grain;
        EXPECT_EQ(t.cell.size(), static_cast<std::size_t>(t.rowcount * 2));
      }
    }
  }
}
