#include "eval/eval.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "store/store.h"
#include "text/text.h"

namespace {

using rowtexts = std::vector<std::string>;

// A table as plain texts: the header row, then the data rows.
struct plain {
  rowtexts header;
  std::vector<rowtexts> rows;
};

// The last column named `name`, or -1.
int lastnamed(const plain& t, const std::string& name) {
  for (int c = static_cast<int>(t.header.size()) - 1; c >= 0; --c) {
    if (t.header[c] == name) return c;
  }
  return -1;
}

// Drops the rows in which two columns of one name differ.
void samevalues(plain& t) {
  std::vector<rowtexts> kept;
  for (const rowtexts& row : t.rows) {
    bool agree = true;
    for (std::size_t a = 0; a < row.size(); ++a) {
      for (std::size_t b = a + 1; b < row.size(); ++b)
        agree = agree && (t.header[a] != t.header[b] || row[a] == row[b]);
    }
    if (agree) kept.push_back(row);
  }
  t.rows = kept;
}

// The equality phase as plain passes over the body: each pass visits every open equality in
// body order, binds those it can, and filters after each binding; a pass that binds nothing
// ends it. Returns the last pass that bound something.
int plainequalities(const std::vector<std::string>& body, std::vector<bool>& used, plain& work) {
  int last = -1;
  for (int pass = 0;; ++pass) {
    bool bound = false;
    for (std::size_t k = 0; k < body.size(); ++k) {
      std::string left, op, right;
      if (used[k]) continue;
      operatormeghatarozas(body[k], left, op, right);
      if (op != "=") continue;
      const int from = valt(right) ? lastnamed(work, right) : -1;
      if (valt(right) && from < 0) continue;
      work.header.push_back(left);
      for (rowtexts& row : work.rows)
        row.push_back(from >= 0 ? row[from] : right);
      samevalues(work);
      used[k] = true;
      bound = true;
      last = pass;
    }
    if (!bound) return last;
  }
}

}  // namespace

// Random bodies of one atom and a few equalities over five variables, some bound only by a
// later item, some by nothing, some testing a bound variable, checked against plain passes:
// the same items bound and the same stored rows in the same order.
TEST(eval, EqualitiesBindAsPlainPassesDo) {
  const std::vector<std::string> vars = {"A", "B", "C", "D", "E"};
  const std::vector<std::string> values = {"1", "2", "'k'", "x"};
  std::mt19937 rng(11);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  int laterpass = 0, filtered = 0, leftopen = 0;
  for (int round = 0; round < 2000; ++round) {
    store_clear();
    const std::string a = pick(vars), b = pick(vars);
    plain work{{a, b}, {}};
    tablazat& p = ujtabla("p");
    const int rows = std::uniform_int_distribution<int>(0, 6)(rng);
    p.resize(rows + 1, 2);
    p.at(0, 0) = intern("c1");
    p.at(0, 1) = intern("c2");
    for (int r = 1; r <= rows; ++r) {
      work.rows.push_back({pick(values), pick(values)});
      p.at(r, 0) = intern(work.rows.back()[0]);
      p.at(r, 1) = intern(work.rows.back()[1]);
    }
    samevalues(work);  // the atom's own repeated variable

    std::vector<std::string> body = {"p(" + a + "," + b + ")"};
    const int items = std::uniform_int_distribution<int>(1, 7)(rng);
    for (int i = 0; i < items; ++i) {
      const bool constant = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
      body.push_back(pick(vars) + "=" + (constant ? pick(values) : pick(vars)));
    }
    szabaly& rule = ujszabaly();
    rule.head = "h(A,B,C,D,E)";
    for (const std::string& item : body)
      rule.body.push_back({item, false});
    rule.bodycount = static_cast<int>(body.size());

    std::vector<bool> used(body.size(), false);
    used[0] = true;
    const std::size_t before = work.rows.size();
    laterpass += plainequalities(body, used, work) > 0;
    filtered += work.rows.size() < before;
    // What stays open goes to the comparison filter; the model takes that from the real one.
    tablazat want;
    want.resize(static_cast<std::int64_t>(work.rows.size()) + 1,
                static_cast<std::int64_t>(work.header.size()));
    for (std::size_t c = 0; c < work.header.size(); ++c) {
      want.at(0, static_cast<std::int64_t>(c)) = intern(work.header[c]);
      for (std::size_t r = 0; r < work.rows.size(); ++r)
        want.at(static_cast<std::int64_t>(r) + 1, static_cast<std::int64_t>(c)) =
            intern(work.rows[r][c]);
    }
    for (std::size_t k = 0; k < body.size(); ++k) {
      if (!used[k]) want.szur2(body[k]);
      leftopen += !used[k];
    }
    // The projection: the first column of each head term that names one.
    std::vector<rowtexts> wantrows(static_cast<std::size_t>(want.rowcount));
    for (const std::string& term : vars) {
      for (std::int64_t c = 0; c < want.colcount; ++c) {
        if (text(want.at(0, c)) != term) continue;
        for (std::int64_t r = 0; r < want.rowcount; ++r)
          wantrows[r].emplace_back(text(want.at(r, c)));
        break;
      }
    }

    kiertekel(0);
    const std::string label = rule.head + "<-" + [&] {
      std::string joined;
      for (const std::string& item : body)
        joined += (joined.empty() ? "" : ",") + item;
      return joined;
    }();
    ASSERT_EQ(tablcount, 2) << label;
    const tablazat& got = mytable[1];
    std::vector<rowtexts> gotrows(static_cast<std::size_t>(got.rowcount));
    for (std::int64_t r = 0; r < got.rowcount; ++r) {
      for (std::int64_t c = 0; c < got.colcount; ++c)
        gotrows[r].emplace_back(text(got.at(r, c)));
    }
    ASSERT_EQ(gotrows, wantrows) << label;
    for (std::size_t k = 0; k < body.size(); ++k)
      ASSERT_EQ(sz[0].body[k].used, used[k]) << label << ": item " << k;
  }
  store_clear();
  EXPECT_GT(laterpass, 200);
  EXPECT_GT(filtered, 200);
  EXPECT_GT(leftopen, 200);
}
