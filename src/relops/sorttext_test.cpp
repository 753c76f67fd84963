#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dbfile/dbfile.h"
#include "relops/relops.h"
#include "store/parallel.h"
#include "store/plain.h"
#include "store/store.h"

namespace {

// Loads `db`, finishes every relation and writes the stores; with `astext`, the relations that
// no rule names keep their rows as text. Counts those in `kept`.
std::string finished(const std::string& db, bool astext, int& kept) {
  store_clear();
  pool_reset();
  loadtext(db, astext);
  for (int k = 0; k < tablcount; ++k) {
    kept += mytable[k].plain != nullptr;
    sort_no_duplicate(mytable[k]);
  }
  std::string out;
  writetext(out);
  return out;
}

// The same from a file, read a piece at a time as a run reads it.
std::string finishedfile(const std::string& path, bool astext, int& kept) {
  store_clear();
  pool_reset();
  std::string reason;
  if (!LOAD(path, reason, nullptr, astext)) return "cannot read: " + reason;
  for (int k = 0; k < tablcount; ++k) {
    kept += mytable[k].plain != nullptr;
    sort_no_duplicate(mytable[k]);
  }
  std::string out;
  writetext(out);
  store_clear();
  pool_reset();
  return out;
}

// A random database whose rows tie in every way the order and the duplicate removal tell apart:
// few texts, some prefixes of others ("a","ab" / "ab","" ...), high bytes, empty cells, rows cut
// by "(" and ")" and ended by a last comma or a CR. Some blocks begin most keys alike, and some
// keys end inside that beginning; some come in order, so that their first rows, which set the
// buckets, leave the most for the last bucket, which is then cut again. Now and then a line of
// another width makes its relation load as any other, before or after its rows were spread over
// buckets: a wider one, or a narrower last line, which cuts every row to its width.
std::string database(std::mt19937& rng) {
  // Two long texts, so that a bucket's rows fill several pages.
  const std::string longer(300, 'x'), longest(301, 'x');
  const char* texts[] = {"",     "a",     "b", "ab", "ba", "abc",          "c",
                         "\x80", "a\xff", "0", "00", "1",  longer.c_str(), longest.c_str()};
  const char* leads[] = {"", "a", "aba", "abab"};
  std::uniform_int_distribution<int> text(0, 13), percent(0, 99), width(0, 3), rows(0, 400);
  std::string db;
  if (percent(rng) < 40) db += "q(X)<-p(X,Y)\n";
  db += "\n";
  const int blocks = 1 + percent(rng) % 3;
  for (int block = 0; block < blocks; ++block) {
    const int cols = width(rng);
    db += std::string(1, "prs"[block]) + "(";
    for (int col = 0; col < cols; ++col)
      db += (col > 0 ? "," : "") + std::string(1, static_cast<char>('x' + col));
    db += ")\n";
    const bool sorted = percent(rng) < 20;
    const int n = rows(rng) * (sorted ? 5 : 1);
    const int ragged = percent(rng) < 25 ? n * percent(rng) / 100 : -1;
    const bool narrower = percent(rng) < 50;
    const bool lead = percent(rng) < 30;
    std::vector<std::string> lines;
    for (int row = 0; row < n; ++row) {
      int cells = std::max(cols, 1);
      if (row == ragged) cells = narrower && cols > 1 ? cols - 1 : cols + 1;
      std::string line;
      if (lead) line += percent(rng) < 95 ? "abab" : leads[percent(rng) % 4];
      for (int col = 0; col < cells; ++col) {
        if (col > 0) line += percent(rng) < 90 ? ',' : (percent(rng) < 50 ? '(' : ')');
        line += texts[text(rng)];
      }
      if (line.empty()) line = ",";  // an empty line would end the block
      if (percent(rng) < 5 && line.back() != ',') line += ',';
      lines.push_back(line);
    }
    if (sorted) std::sort(lines.begin(), lines.end());
    // A narrower line cuts the rows only as the last one.
    if (ragged >= 0 && narrower && cols > 1)
      std::rotate(lines.begin() + ragged, lines.begin() + ragged + 1, lines.end());
    for (const std::string& line : lines)
      db += line + (percent(rng) < 10 ? "\r\n" : "\n");
    if (block + 1 < blocks || percent(rng) < 50) db += "\n";
  }
  return db;
}

}  // namespace

// A file read a piece at a time: lines that run from one piece into the next, read one by one,
// between pieces read in bulk; and a last line narrower than the rest, long after the rows were
// spread over buckets. Some lines cut their cells with parentheses, whose rows are placed by
// the key of their text as kept.
TEST(relops, RowsOfAFileKeptAsTextFinishAsRowsOfHandles) {
  std::mt19937 rng(496);
  std::uniform_int_distribution<int> value(0, 99999);
  std::string db = "q(X)<-r(X)\n\np(a,b,c)\n";
  for (int row = 0; row < 150000; ++row) {
    db += "k" + std::to_string(value(rng) / 10) + (row % 3 == 0 ? "(" : ",") +
          std::to_string(value(rng) % 50) + (row % 3 == 0 ? ")" : ",") +
          std::string(static_cast<std::size_t>(1 + row % 5), 'z') + "\n";
  }
  db += "k1,2\n\nr(x)\nk5\n\n";
  const std::string path = ::testing::TempDir() + "sorttext_test.db";
  {
    std::ofstream file(path, std::ios::binary);
    file << db;
  }
  int kept = 0;
  const std::string want = finishedfile(path, false, kept);
  EXPECT_TRUE(finishedfile(path, true, kept) == want) << "relations kept as text written otherwise";
  EXPECT_EQ(kept, 0);  // p's last line is narrower, and a rule names r
  // Without its last line, p stays text to the end.
  const std::size_t cut = db.find("k1,2\n");
  {
    std::ofstream file(path, std::ios::binary);
    file << db.substr(0, cut) << db.substr(cut + 5);
  }
  const std::string wantall = finishedfile(path, false, kept);
  EXPECT_TRUE(finishedfile(path, true, kept) == wantall) << "p kept as text written otherwise";
  EXPECT_EQ(kept, 1);
  std::remove(path.c_str());
}

TEST(relops, RowsKeptAsTextFinishAsRowsOfHandles) {
  const std::int64_t rows = plainbucketrows;
  const std::size_t bytes = plainbucketbytes;
  const std::int64_t grain = parallel::grain;
  std::mt19937 rng(8128);
  int kept = 0, handles = 0;
  for (int round = 0; round < 600; ++round) {
    const std::string db = database(rng);
    // Buckets of a few rows, so that the rows are spread as they are read and cut again before
    // they are sorted; and parts of a few lines, so that the reading and the sort split.
    plainbucketrows = round % 7 == 6 ? 100 : 1 + round % 7;
    plainbucketbytes = round % 2 == 0 ? 64 : std::size_t{1} << 20;
    parallel::grain = round % 3 == 0 ? 1 << 20 : 8;
    parallel::setthreads(1 + round % 4);
    const std::string want = finished(db, false, handles);
    EXPECT_EQ(finished(db, true, kept), want) << "round " << round << ", database:\n" << db;
  }
  plainbucketrows = rows;
  plainbucketbytes = bytes;
  parallel::grain = grain;
  parallel::setthreads(0);
  store_clear();
  pool_reset();
  EXPECT_EQ(handles, 0);
  EXPECT_GT(kept,
            300);  // a relation with rows and columns takes the text's way, unless a line is wider
}
