#include "eval/eval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbfile/dbfile.h"
#include "relops/relops.h"
#include "relops/rows.h"
#include "relops/testtable.h"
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

// The plain table as a tablazat.
tablazat tableof(const plain& t) {
  tablazat out;
  out.resize(static_cast<std::int64_t>(t.rows.size()) + 1,
             static_cast<std::int64_t>(t.header.size()));
  for (std::size_t c = 0; c < t.header.size(); ++c) {
    out.at(0, static_cast<std::int64_t>(c)) = intern(t.header[c]);
    for (std::size_t r = 0; r < t.rows.size(); ++r)
      out.at(static_cast<std::int64_t>(r) + 1, static_cast<std::int64_t>(c)) = intern(t.rows[r][c]);
  }
  return out;
}

// Every row of the table as texts, the header row first.
std::vector<rowtexts> rowsof(const tablazat& t) {
  std::vector<rowtexts> rows(static_cast<std::size_t>(t.rowcount));
  for (std::int64_t r = 0; r < t.rowcount; ++r) {
    for (std::int64_t c = 0; c < t.colcount; ++c)
      rows[r].emplace_back(textof(t.at(r, c)));
  }
  return rows;
}

// The projection, the plain way: the first column of each head term that names one.
std::vector<rowtexts> projected(const tablazat& t, const std::vector<std::string>& terms) {
  std::vector<rowtexts> rows(static_cast<std::size_t>(t.rowcount));
  for (const std::string& term : terms) {
    for (std::int64_t c = 0; c < t.colcount; ++c) {
      if (textof(t.at(0, c)) != term) continue;
      for (std::int64_t r = 0; r < t.rowcount; ++r)
        rows[r].emplace_back(textof(t.at(r, c)));
      break;
    }
  }
  return rows;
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
    tablazat want = tableof(work);
    for (std::size_t k = 0; k < body.size(); ++k) {
      if (!used[k]) want.szur2(body[k]);
      leftopen += !used[k];
    }
    const std::vector<rowtexts> wantrows = projected(want, vars);

    kiertekel(0);
    const std::string label = rule.head + "<-" + [&] {
      std::string joined;
      for (const std::string& item : body)
        joined += (joined.empty() ? "" : ",") + item;
      return joined;
    }();
    ASSERT_EQ(tablcount, 2) << label;
    ASSERT_EQ(rowsof(mytable[1]), wantrows) << label;
    for (std::size_t k = 0; k < body.size(); ++k)
      ASSERT_EQ(sz[0].body[k].used, used[k]) << label << ": item " << k;
  }
  store_clear();
  EXPECT_GT(laterpass, 200);
  EXPECT_GT(filtered, 200);
  EXPECT_GT(leftopen, 200);
}

namespace {

// Every relation of the store, written out: name, counts and every cell.
std::vector<std::string> snapshot() {
  std::vector<std::string> out;
  for (int k = 0; k < tablcount; ++k) {
    const tablazat& t = mytable[k];
    std::string s = t.name + " " + std::to_string(t.rowcount) + "x" + std::to_string(t.colcount);
    for (std::int64_t r = 0; r < t.rowcount; ++r) {
      s += " |";
      for (std::int64_t c = 0; c < t.colcount; ++c)
        s += "[" + std::string(textof(t.at(r, c))) + "]";
    }
    out.push_back(s);
  }
  return out;
}

template <class T>
const T& oneof(std::mt19937& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

bool chance(std::mt19937& rng, int percent) {
  return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
}

// One random database of a few small relations and one rule over them, the same for the same
// seed. Names come from a few small sets so that atoms share variables, equalities meet names
// that atoms bind, that other equalities bind or that nothing binds, and values repeat across
// relations. -3 names a column in an atom but is a number in an equality or comparison.
struct database {
  struct relation {
    std::string name;
    int cols = 0;
    std::vector<std::string> cells;  // the data rows' cells, row after row
  };
  std::vector<relation> relations;
  std::string head;
  std::vector<std::string> body;

  explicit database(unsigned seed) {
    std::mt19937 rng(seed);
    const std::vector<std::string> names = {"p", "q", "r"};
    addrelations(rng, names);
    std::vector<std::string> bound = addatoms(rng, names);
    // Mostly names that the atoms bind, so that most tests can move.
    if (bound.empty()) bound = atomvars;
    addtests(rng, bound);
    makehead(rng);
  }

  const std::vector<std::string> atomvars = {"X", "Y", "Z", "W"};
  const std::vector<std::string> unbound = {"V", "N"};
  const std::vector<std::string> terms = {"X",  "Y", "V",  "N",   "'a'", "1",
                                          "10", "0", "-3", "abc", "2"};

  void addrelations(std::mt19937& rng, const std::vector<std::string>& names) {
    const std::vector<std::string> cells = {"1", "2", "10", "-3", "0", "'a'", "1", "2", "00", ""};
    for (const std::string& name : names) {
      relation rel{name, chance(rng, 10) ? 0 : std::uniform_int_distribution<int>(2, 3)(rng), {}};
      const int count = std::uniform_int_distribution<int>(0, 16)(rng);
      for (int i = 0; i < count * rel.cols; ++i)
        rel.cells.push_back(oneof(rng, cells));
      if (rel.cols == 0) rel.cells.resize(count);  // rows without cells still count
      relations.push_back(rel);
    }
  }

  // Returns the variables that the atoms bind, each once per use.
  std::vector<std::string> addatoms(std::mt19937& rng, const std::vector<std::string>& names) {
    const std::vector<std::string> atomargs = {"X", "Y", "Z", "W",   "X", "Y", "Z",
                                               "W", "X", "Y", "'a'", "1", "-3"};
    std::vector<std::string> bound;
    const int atoms = chance(rng, 5) ? 0 : std::uniform_int_distribution<int>(1, 3)(rng);
    for (int a = 0; a < atoms; ++a) {
      std::string atom = chance(rng, 5) ? "s" : oneof(rng, names);  // s: no such relation
      atom += "(";
      const int args = chance(rng, 10) ? 0 : std::uniform_int_distribution<int>(1, 3)(rng);
      for (int i = 0; i < args; ++i) {
        const std::string& arg = oneof(rng, atomargs);
        atom += (i ? "," : "") + arg;
        if (std::find(atomvars.begin(), atomvars.end(), arg) != atomvars.end())
          bound.push_back(arg);
      }
      body.push_back(atom + ")");
    }
    return bound;
  }

  // Equalities and comparisons, each at a random place in the body.
  void addtests(std::mt19937& rng, const std::vector<std::string>& bound) {
    const std::vector<std::string> ops = {"=", "=", "<", ">", "<=", ">=", "<>"};
    const int tests = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int i = 0; i < tests; ++i) {
      const int kind = std::uniform_int_distribution<int>(0, 19)(rng);
      std::string item;
      if (kind < 7) {
        const std::string& left = oneof(rng, bound);
        std::string right = oneof(rng, bound);
        for (int tries = 0; tries < 3 && right == left; ++tries)
          right = oneof(rng, bound);
        item = left + oneof(rng, ops) + right;
      } else if (kind < 11) {
        item = oneof(rng, bound) + oneof(rng, ops) + oneof(rng, terms);
      } else if (kind < 13) {
        // Binds a name that no atom binds, from an atom's column, a constant or another such
        // name, which a later pass may bind.
        item = oneof(rng, unbound) + "=" + oneof(rng, chance(rng, 50) ? bound : terms);
      } else if (kind < 16) {
        item = oneof(rng, terms) + oneof(rng, ops) + oneof(rng, terms);
      } else if (kind < 18) {
        item = chance(rng, 50) ? oneof(rng, bound) + oneof(rng, ops) + oneof(rng, unbound)
                               : oneof(rng, unbound) + oneof(rng, ops) + oneof(rng, bound);
      } else {
        // No operator, which passes every row; an equality whose right side is the variable
        // =1; an operator cut short; a blank that makes the name X another one.
        item = oneof(rng, std::vector<std::string>{"X", "", "X==1", "Y<>=2", "X <5"});
      }
      const auto at = std::uniform_int_distribution<std::size_t>(0, body.size())(rng);
      body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), item);
    }
  }

  void makehead(std::mt19937& rng) {
    head = chance(rng, 10) ? "p" : "h";
    if (!chance(rng, 5)) {
      const int count = std::uniform_int_distribution<int>(0, 3)(rng);
      head += "(";
      for (int i = 0; i < count; ++i)
        head += (i ? "," : "") + oneof(rng, terms);
      head += ")";
    }
  }

  std::string rule() const {
    std::string s = head + "<-";
    for (std::size_t i = 0; i < body.size(); ++i)
      s += (i ? "," : "") + body[i];
    return s;
  }
};

// Loads the database into the empty stores; rule 0 is its rule.
void load(const database& db) {
  store_clear();
  pool_reset();
  for (const database::relation& rel : db.relations) {
    tablazat& t = ujtabla(rel.name);
    const auto count = static_cast<std::int64_t>(
        rel.cols == 0 ? rel.cells.size() : rel.cells.size() / static_cast<std::size_t>(rel.cols));
    t.resize(count + 1, rel.cols);
    for (int c = 0; c < rel.cols; ++c)
      t.at(0, c) = intern("c" + std::to_string(c));
    for (std::size_t i = 0; i < rel.cells.size() && rel.cols > 0; ++i)
      t.cell[static_cast<std::size_t>(rel.cols) + i] = intern(rel.cells[i]);
  }
  szabaly& rule = ujszabaly();
  rule.head = db.head;
  for (const std::string& item : db.body)
    rule.body.push_back({item, false});
  rule.bodycount = static_cast<int>(rule.body.size());
}

}  // namespace

// The join may run a rule's tests early, at its atoms; the rows and their order must be those
// of the phases as written, which the evaluation also runs on request as the reference.
TEST(eval, TestsInsideTheJoinKeepTheRowsAndTheirOrder) {
  const unsigned cases = 6000;
  unsigned moved = 0, movedrows = 0;
  // Restored however the test ends.
  const struct saved {
    std::int64_t block = relops::chainblock;
    ~saved() { relops::chainblock = block; }
  } kept;
  const std::int64_t block = kept.block;
  for (unsigned seed = 1; seed <= cases; ++seed) {
    // Rows pass between the steps of a chain one, two or thousands at a time.
    relops::chainblock = seed % 3 == 0 ? block : seed % 3;
    const database db(seed);
    load(db);
    kiertekel(0, nullptr, terv::after);
    const std::vector<std::string> want = snapshot();

    load(db);
    const bool early = !joinitems(sz[0]).empty();
    kiertekel(0, nullptr, terv::join);
    const std::vector<std::string> got = snapshot();
    ASSERT_EQ(got, want) << "seed " << seed << ": " << db.rule();

    moved += early;
    // Rows in a new result show that the moved tests let some rows through, not only that
    // they removed everything.
    if (db.head[0] == 'h') movedrows += early && mytable[tablcount - 1].rowcount > 1;
  }
  std::printf("%u random rules, %u ran tests inside the join, %u of those with result rows\n",
              cases, moved, movedrows);
  EXPECT_GT(moved, cases / 2);
  EXPECT_GT(movedrows, cases / 20);
  store_clear();
  pool_reset();
}

// Which items the join takes over: only tests on names that atoms bind, and never one whose
// meaning depends on what an equality binds.
TEST(eval, JoinTakesOnlyTestsOnAtomColumns) {
  struct Case {
    std::vector<std::string> body;
    std::vector<int> want;
  };
  const Case cases[] = {
      {{"e(A,B)", "f(B,C)", "g(C,D,W)", "D=A", "W>=50"}, {3, 4}},
      {{"D=A", "e(A,B)", "g(B,D)"}, {0}},               // a join key, written first
      {{"e(A,B)", "A='x'", "B<>A", "B<5"}, {1, 2, 3}},  // on one atom
      {{"e(A,B)", "C=A", "C<5"}, {}},                   // C only an equality binds
      {{"e(A,B)", "A=C", "C=B"}, {}},                   // the right side waits for a pass
      {{"e(A,B)", "A<N", "A"}, {}},                     // N names nothing; no operator
      {{"e(A,-3)", "-3=A", "A<-3"}, {1, 2}},            // -3: a column, and a number
      {{"e(A,B)", "5<3"}, {1}},                         // constants alone
      {{"A=B"}, {}},                                    // no atom
  };
  for (const Case& c : cases) {
    szabaly rule;
    rule.head = "h(A)";
    for (const std::string& item : c.body)
      rule.body.push_back({item, false});
    rule.bodycount = static_cast<int>(rule.body.size());
    std::string shown;
    for (const std::string& item : c.body)
      shown += item + " ";
    EXPECT_EQ(joinitems(rule), c.want) << shown;
  }
}

// The driver's progress comes from the watcher: the work table's rows, its header row
// included, after the first atom, after the join, after the equalities and after each
// comparison; none without one.
TEST(eval, KiertekelTellsItsWatcherTheRowsAfterEachStep) {
  static std::vector<std::int64_t> heard;
  const std::string db = "h(X,Y,Z)<-p(X),q(Y),Z=X,X<Y\n\np(a)\n1\n2\n3\n\nq(b)\n2\n3\n\n";
  for (const bool watched : {true, false}) {
    store_clear();
    pool_reset();
    loadtext(db);
    heard.clear();
    void (*watch)(std::int64_t rows) = nullptr;
    if (watched) watch = [](std::int64_t rows) { heard.push_back(rows); };
    kiertekel(0, nullptr, terv::after, watch);
    const std::vector<std::int64_t> want = {4, 7, 7, 4};
    EXPECT_EQ(heard, watched ? want : std::vector<std::int64_t>()) << "watched: " << watched;
  }
  store_clear();
  pool_reset();
}

// Rules that join the same relations again, on the same columns and on others, before and
// after a rule adds rows to one of them, alone and in chains: kept indexes give the stores
// that indexes made afresh for every join give, and are taken up only where they serve.
TEST(eval, KeptIndexesGiveWhatFreshOnesGive) {
  std::mt19937 rng(424242);
  std::uniform_int_distribution<int> value(0, 39);
  std::string db =
      "h(X,Z)<-r(X,Y),s(Y,Z)\n"
      "h(X,Z)<-q(X,Y),s(Y,Z)\n"  // s on its first column, as above
      "k(Z,Y)<-r(X,Y),s(Z,Y)\n"  // s on its second column
      "k(Z,Y)<-q(X,Y),s(Z,Y)\n"  // and again
      "s(X,Y)<-q(X,Y)\n"         // s grows: its indexes are stale
      "h(X,Z)<-r(X,Y),s(Y,Z)\n"  // s on its first column again, with q's rows in it
      "c(X,W)<-r(X,Y),s(Y,Z),u(Z,W)\n"
      "c(X,W)<-q(X,Y),s(Y,Z),u(Z,W)\n"  // s and u as steps of a chain
      "d(X)<-r(X,Y),u(Y,Y)\n"           // u with a name twice
      "d(X)<-q(X,Y),u(Y,Y)\n"
      "m(X,Z)<-w(X,Y),s(Y,Z)\n"  // most of w's rows meet nothing in s: a sieve, kept
      "m(X,Z)<-w(X,Y),s(Y,Z)\n\n";
  const auto relation = [&](const std::string& name, int rows, char first, char second) {
    db += name + "(a,b)\n";
    for (int i = 0; i < rows; ++i)
      db += first + std::to_string(value(rng)) + "," + second + std::to_string(value(rng)) + "\n";
    db += "\n";
  };
  relation("r", 300, 'v', 'v');
  relation("q", 200, 'v', 'v');
  relation("s", 120, 'v', 'v');
  relation("u", 90, 'v', 'v');
  db += "w(a,b)\n";
  for (int i = 0; i < 150; ++i)
    db += "w" + std::to_string(value(rng)) + "," + (i % 10 == 0 ? "v" : "x") +
          std::to_string(value(rng)) + "\n";
  db += "\n";

  const auto evaluated = [&](std::optional<std::size_t> budget) {
    store_clear();
    pool_reset();
    loadtext(db);
    std::optional<keptjoins> kept;
    if (budget) kept.emplace(*budget);
    for (int i = 0; i < szcount; ++i)
      kiertekel(i);
    kept.reset();
    return snapshot();
  };
  const std::vector<std::string> want = evaluated(std::nullopt);
  for (const int threads : {1, 2}) {
    const threadcount set(threads, 16);
    const std::int64_t before = relops::keptindexes.load();
    EXPECT_EQ(evaluated(std::size_t{1} << 30), want) << threads << " threads";
    // The second rule of each pair finds the first one's index: of s on its first column, of
    // s on its second, of s grown, of u, and of u with its name twice; the chains find both;
    // and both rules of w find the index of s grown, the second with its sieve.
    EXPECT_EQ(relops::keptindexes.load() - before, 8) << threads << " threads";
    EXPECT_EQ(evaluated(0), want) << threads << " threads";
    EXPECT_EQ(relops::keptindexes.load() - before, 8) << "none kept past a budget of 0";
  }
  ASSERT_GT(want.size(), 6u);
  store_clear();
  pool_reset();
}

// The rows a rule added that its relation did not hold, counted on any number of threads: the
// result repeats rows of its own and rows the relation held, and both relations repeat rows.
TEST(eval, NewRowsCountsEachAddedRowOnceOnAnyThreadCount) {
  std::mt19937 rng(77);
  std::uniform_int_distribution<int> value(0, 29);
  std::string db = "p(X,Y)<-q(X,Y)\n\n";
  std::set<std::pair<int, int>> held, fresh;
  const auto relation = [&](const std::string& name, int rows, std::set<std::pair<int, int>>& in) {
    db += name + "(a,b)\n";
    for (int i = 0; i < rows; ++i) {
      const int x = value(rng), y = value(rng);
      in.insert({x, y});
      db += "v" + std::to_string(x) + ",v" + std::to_string(y) + "\n";
    }
    db += "\n";
  };
  relation("p", 400, held);
  relation("q", 500, fresh);
  std::int64_t want = 0;
  for (const auto& row : fresh)
    want += held.count(row) == 0 ? 1 : 0;
  ASSERT_GT(want, 50);
  ASSERT_LT(want, static_cast<std::int64_t>(fresh.size()));  // some were held already
  for (const int threads : {1, 2, 4}) {
    const threadcount set(threads, 2);
    store_clear();
    pool_reset();
    loadtext(db);
    phaserows rows;
    kiertekel(0, &rows);
    EXPECT_EQ(newrows(0, rows.stored), want) << threads << " threads";
  }
  store_clear();
  pool_reset();
}
