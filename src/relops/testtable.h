// Tables written out as texts, for the tests of this folder.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "relops/rows.h"
#include "store/parallel.h"
#include "store/store.h"

using rowtexts = std::vector<std::string>;

// A table of the given rows, the first being the header row; the column count is that of the
// first row. Requires: every row as long as the first.
inline tablazat maketable(const std::vector<rowtexts>& rows) {
  tablazat t;
  const auto cols = rows.empty() ? std::int64_t{0} : static_cast<std::int64_t>(rows[0].size());
  t.resize(static_cast<std::int64_t>(rows.size()), cols);
  for (std::int64_t r = 0; r < t.rowcount; ++r) {
    for (std::int64_t c = 0; c < cols; ++c)
      t.at(r, c) = intern(rows[r][c]);
  }
  return t;
}

// Every row of the table as texts, the header row first.
inline std::vector<rowtexts> texts(const tablazat& t) {
  std::vector<rowtexts> rows;
  for (std::int64_t r = 0; r < t.rowcount; ++r) {
    rowtexts one;
    for (std::int64_t c = 0; c < t.colcount; ++c)
      one.emplace_back(textof(t.at(r, c)));
    rows.push_back(one);
  }
  return rows;
}

// The table on one line for failure messages: rows in brackets, cells between bars.
inline std::string show(const tablazat& t) {
  std::ostringstream out;
  out << t.rowcount << "x" << t.colcount << " ";
  for (const rowtexts& row : texts(t)) {
    out << "[";
    for (std::size_t c = 0; c < row.size(); ++c)
      out << (c ? "|" : "") << row[c];
    out << "]";
  }
  return out.str();
}

// Restores the cell limit when a test that lowered it ends, failing or not.
class celllimit {
 public:
  explicit celllimit(std::int64_t limit) : saved(cellslimit) { cellslimit = limit; }
  ~celllimit() { cellslimit = saved; }
  celllimit(const celllimit&) = delete;
  celllimit& operator=(const celllimit&) = delete;

 private:
  std::int64_t saved;
};

// Runs the operations under a given thread count, with tables split from `grain` rows on (a
// join's build side too) so that small test tables take the split paths; the defaults come
// back at the end of scope.
class threadcount {
 public:
  threadcount(int threads, std::int64_t grain)
      : buildsplit(relops::buildsplit), chainblock(relops::chainblock) {
    parallel::setthreads(threads);
    parallel::grain = grain;
    relops::buildsplit = grain;
    relops::chainblock = grain;
  }
  ~threadcount() {
    parallel::setthreads(0);
    parallel::grain = std::int64_t{1} << 16;
    relops::buildsplit = buildsplit;
    relops::chainblock = chainblock;
  }
  threadcount(const threadcount&) = delete;
  threadcount& operator=(const threadcount&) = delete;

 private:
  std::int64_t buildsplit, chainblock;
};
