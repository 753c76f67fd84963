#include "store/plain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// A row of 1 to 3 cells over few bytes, high ones, one below the comma and long runs among them,
// so that keys tie, run into each other's prefixes and share long beginnings.
std::string randomrow(std::mt19937& rng) {
  const char* texts[] = {"", "a", "b", "ab", "abab", "ababab", "\x80", "\xff", "0", "\x01"};
  std::uniform_int_distribution<int> text(0, 9), cells(1, 3);
  std::string row;
  for (int col = 0, n = cells(rng); col < n; ++col)
    row += (col > 0 ? "," : "") + std::string(texts[text(rng)]);
  return row;
}

std::string keyof(std::string_view row) {
  std::string key;
  for (const char ch : row) {
    if (ch != ',') key += ch;
  }
  return key;
}

}  // namespace

TEST(plain, KeysCompareAsTheirCellsJoined) {
  std::mt19937 rng(77);
  for (int round = 0; round < 20000; ++round) {
    const std::string a = randomrow(rng), b = randomrow(rng);
    const std::string ka = keyof(a), kb = keyof(b);
    const int want = ka < kb ? -1 : ka == kb ? 0 : 1;  // std::string compares bytes unsigned
    const int got = keyorder(a, b);
    EXPECT_EQ((got > 0) - (got < 0), want) << a << " / " << b;
    for (const std::size_t skip : {std::size_t{0}, std::size_t{2}}) {
      if (ka.size() < skip || kb.size() < skip || ka.compare(0, skip, kb, 0, skip) != 0) continue;
      const std::uint64_t ca = keychunk(a, skip), cb = keychunk(b, skip);
      if (ca != cb) {
        EXPECT_EQ(ca < cb, want < 0) << a << " / " << b << " from " << skip;
      }
    }
  }
}

// Every row goes to the bucket whose bounds take in its key, whatever the rows are, and every row
// of a bucket begins with the bytes that the cut says the bucket's rows share. Some rows are long,
// or begin with runs of empty cells, so that their keys begin past the first bytes of the row.
TEST(plain, ACutPlacesEachRowBetweenItsBounds) {
  std::mt19937 rng(78);
  for (int round = 0; round < 200; ++round) {
    plainmemory memory;
    plainbucket all;
    std::vector<std::string> rows;
    const bool lead = round % 2 == 0;  // most keys begin alike
    for (int i = 0; i < 500; ++i) {
      const std::string empties(static_cast<std::size_t>(i % 11 == 0 ? i % 37 : 0), ',');
      const std::string tail = i % 7 == 0 ? ",ababababababab" + randomrow(rng) : "";
      rows.push_back(empties + (lead && i % 20 != 0 ? "abab" : "") + randomrow(rng) + tail);
      all.add(rows.back(), memory);
    }
    const keycut cut = cutfor(all, 1 + round % 40);
    std::vector<std::vector<std::string>> in(cut.buckets());
    for (const std::string& row : rows)
      in[cut.bucketof(row)].push_back(row);
    for (std::size_t b = 0; b < in.size(); ++b) {
      for (const std::string& row : in[b]) {
        // Rows of other buckets are all below or all above it, as their bucket says.
        for (std::size_t other = 0; other < in.size(); ++other) {
          if (other == b || in[other].empty()) continue;
          const int order = keyorder(row, in[other].front());
          EXPECT_EQ(order < 0, b < other) << row << " in " << b << ", " << in[other].front();
        }
        const std::string key = keyof(row), first = keyof(in[b].front());
        const std::size_t shared = cut.shared(b);
        ASSERT_GE(key.size(), shared);
        EXPECT_EQ(key.substr(0, shared), first.substr(0, shared)) << "bucket " << b;
      }
    }
  }
}

// Rows laid out again over the bucket's pages: fewer of them, in another order; the same in
// another order, which may leave other ends of pages unused; and longer ones, more bytes than
// the pages hold, which take pages of their own.
TEST(plain, RefillLaysOutRowsOverTheBucketsPages) {
  std::mt19937 rng(79);
  for (const std::size_t length : {std::size_t{10}, std::size_t{3000}}) {
    plainmemory memory;
    plainbucket bucket;
    std::vector<std::string> rows;
    for (int i = 0; i < 3000; ++i) {
      rows.push_back(std::to_string(i) +
                     std::string(length + static_cast<std::size_t>(i % 7), 'r'));
      bucket.add(rows.back(), memory);
    }
    ASSERT_GT(bucket.pagecount(), 3u);
    for (const int step : {0, 1, 2}) {
      std::shuffle(rows.begin(), rows.end(), rng);
      const std::size_t keep = step == 0 ? 1000 : rows.size();
      std::vector<std::string> want(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep));
      if (step == 2) {
        for (std::string& row : want)
          row += std::string(2000, 'x');
      }
      std::string text;
      for (const std::string& row : want) {
        char head[10];
        text.append(head, putlength(row.size(), head));
        text += row;
      }
      bucket.refill(text, static_cast<std::int64_t>(keep));
      std::vector<std::string> got;
      bucket.each([&](std::string_view row) { got.emplace_back(row); });
      EXPECT_EQ(got, want);
      EXPECT_EQ(bucket.size(), static_cast<std::int64_t>(keep));
      EXPECT_EQ(bucket.bytes(), text.size());
      rows.assign(want.begin(), want.end());
    }
  }
}
