#include "eval/eval.h"

#include <algorithm>
#include <cassert>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "relops/relops.h"
#include "store/store.h"
#include "text/text.h"

namespace {

// The indexes kept while a keptjoins lives, by relation, and the atoms after a rule's first that
// name each relation in the rules still to come: an index is kept while such an atom is left,
// and while all those kept hold no more than the budget.
struct keeping {
  std::vector<std::shared_ptr<relops::joinindex>> index;
  std::vector<std::size_t> bytes;  // each index's memory, as last counted
  std::vector<int> joinsleft;
  std::size_t held = 0, budget = 0;

  bool covers(int k) const { return k >= 0 && static_cast<std::size_t>(k) < index.size(); }

  void count(int k) {
    const std::size_t now = index[k] == nullptr ? 0 : relops::bytesof(*index[k]);
    held = held - bytes[k] + now;
    bytes[k] = now;
  }

  void drop(int k) {
    held -= bytes[k];
    bytes[k] = 0;
    index[k].reset();
  }
};
std::unique_ptr<keeping> kept;  // while a keptjoins lives

// kiertekel's progress callback, or nullptr.
using watcher = void (*)(std::int64_t rows);

void tell(watcher figyelo, const tablazat& work) {
  if (figyelo != nullptr) figyelo(work.rowcount);
}

bool isatom(const std::string& item) { return !item.empty() && item.back() == ')'; }

// An atom's arguments or a head's terms, interned: the work table's columns go by handle.
std::vector<cellid> termsof(std::string_view text) {
  std::vector<cellid> terms;
  for (const std::string_view arg : atomvago(text).args)
    terms.push_back(intern(arg));
  return terms;
}

}  // namespace

std::vector<cellid> ruletexts() {
  std::vector<cellid> texts;
  std::string left, op, right;
  for (int i = 0; i < szcount; ++i) {
    const szabaly& rule = sz[i];
    for (const cellid term : termsof(rule.head))
      texts.push_back(term);
    for (int j = 0; j < rule.bodycount; ++j) {
      const std::string& item = rule.body[j].text;
      if (isatom(item)) {
        for (const cellid term : termsof(item))
          texts.push_back(term);
      } else {
        operatormeghatarozas(item, left, op, right);
        texts.push_back(intern(left));
        texts.push_back(intern(right));
      }
    }
  }
  return texts;
}

namespace {

// Which column names the rest of a rule still reads. Everything after the join finds columns
// by name only: the equalities and comparisons by their terms, the projection by the head's
// terms, and each later atom by its arguments. A column whose name none of them reads can be
// dropped as soon as the join has used it, and of several columns of one name, which the join
// has made equal in every row, one is enough. The rows stay as they are.
class readers {
 public:
  // An item that the join applies itself (`moved`) reads its names only until its step, like
  // an atom; the others read theirs after the join.
  readers(const szabaly& rule, const std::vector<bool>& moved) {
    for (const cellid term : termsof(rule.head))
      always.insert(term);
    std::string left, op, right;
    for (int j = 0; j < rule.bodycount; ++j) {
      const std::string& item = rule.body[j].text;
      if (isatom(item)) {
        for (const cellid arg : termsof(item))
          ++pending[arg];
      } else {
        operatormeghatarozas(item, left, op, right);
        if (moved[j]) {
          ++pending[intern(left)];
          ++pending[intern(right)];
        } else {
          always.insert(intern(left));
          always.insert(intern(right));
        }
      }
    }
  }

  // Marks names as read: an atom's arguments, which are columns of the work table from now on,
  // or the names of items that the join has applied.
  void passed(const std::vector<cellid>& names) {
    for (const cellid name : names)
      --pending[name];
  }

  // The columns of the joined header (a's names, then b's) worth keeping: the first of each
  // name that is still read.
  std::vector<std::int64_t> keep(const tablazat& a, const tablazat& b) const {
    std::vector<std::int64_t> cols;
    std::unordered_set<cellid> seen;
    for (std::int64_t c = 0; c < a.colcount + b.colcount; ++c) {
      const cellid name = c < a.colcount ? a.at(0, c) : b.at(0, c - a.colcount);
      if (!seen.insert(name).second) continue;
      const auto left = pending.find(name);
      if (always.count(name) != 0 || (left != pending.end() && left->second > 0)) {
        cols.push_back(c);
      }
    }
    return cols;
  }

 private:
  std::unordered_set<cellid> always;
  std::unordered_map<cellid, int> pending;
};

// Whether `cols` lists every column of a table `width` wide, in order.
bool everycolumn(const std::vector<std::int64_t>& cols, std::int64_t width) {
  bool whole = static_cast<std::int64_t>(cols.size()) == width;
  for (std::size_t c = 0; c < cols.size() && whole; ++c) {
    whole = cols[c] == static_cast<std::int64_t>(c);
  }
  return whole;
}

// Whether no term repeats.
bool distinct(std::vector<cellid> terms) {
  std::sort(terms.begin(), terms.end());
  return std::adjacent_find(terms.begin(), terms.end()) == terms.end();
}

// The given columns of `from`, in that order, with all of its rows. Consumes `from`: when the
// columns are all of its own in their order, its grid is moved out instead of copied.
tablazat pick(tablazat&& from, const std::vector<std::int64_t>& cols) {
  tablazat result;
  if (everycolumn(cols, from.colcount)) {
    result = std::move(from);
    return result;
  }
  const auto width = static_cast<std::int64_t>(cols.size());
  result.resize(from.rowcount, width);
  for (std::int64_t r = 0; r < from.rowcount; ++r) {
    const cellid* src = from.row(r);
    cellid* dst = result.row(r);
    for (std::int64_t c = 0; c < width; ++c)
      dst[c] = src[cols[c]];
  }
  return result;
}

// One equality test that the join applies: `left` and `right` name columns, or `right` is a
// constant when `constant` holds.
struct eqtest {
  int item = 0;
  cellid left = ures, right = ures;
  bool constant = false;
};

// What the join does at one atom besides joining it: the body items it takes over from the
// phases after the join, each at the first atom where every column it reads exists.
struct step {
  std::vector<int> filters;        // comparisons on this atom's columns alone
  std::vector<eqtest> tests;       // equalities on this atom's columns alone
  std::vector<eqtest> keys;        // left: a column of the work table; right: one of this atom
  std::vector<int> after;          // comparisons on the joined rows, before columns are dropped
  std::vector<cellid> reads;       // the names that the first three read
  std::vector<cellid> readsafter;  // the names that `after` reads
};

// The column names of the body's atoms, in body order, for placing tests at the atoms.
struct atomnames {
  std::vector<std::vector<cellid>> atoms;
  std::unordered_map<cellid, int> first;  // name -> the first atom with a column of that name

  explicit atomnames(const szabaly& rule) {
    for (int j = 0; j < rule.bodycount; ++j) {
      if (!isatom(rule.body[j].text)) continue;
      atoms.push_back(termsof(rule.body[j].text));
      for (const cellid arg : atoms.back())
        first.emplace(arg, static_cast<int>(atoms.size()) - 1);
    }
  }

  // The first atom with a column of that name, or -1.
  int at(cellid name) const {
    const auto found = first.find(name);
    return found == first.end() ? -1 : found->second;
  }

  bool has(int atom, cellid name) const {
    return std::find(atoms[atom].begin(), atoms[atom].end(), name) != atoms[atom].end();
  }
};

// Places equality k, left = right, at the first atom where both of its sides exist: as a test
// on that atom's rows, or as a join key when the work table holds one side and the atom the
// other. An equality whose left side no atom names stays with the equality phase.
void placeequality(const atomnames& names, int k, cellid l, cellid r, bool variable,
                   std::vector<step>& steps) {
  const int lat = names.at(l);
  if (lat < 0) return;
  if (!variable) {
    steps[lat].tests.push_back({k, l, r, true});
    steps[lat].reads.insert(steps[lat].reads.end(), {l, r});
    return;
  }
  const int rat = names.at(r);
  if (rat < 0) return;
  const int j = std::max(lat, rat);
  if (names.has(j, l) && names.has(j, r)) {
    steps[j].tests.push_back({k, l, r, false});
  } else if (names.has(j, l)) {
    steps[j].keys.push_back({k, r, l, false});
  } else {
    steps[j].keys.push_back({k, l, r, false});
  }
  steps[j].reads.insert(steps[j].reads.end(), {l, r});
}

// One side of a comparison: whether valt calls it a variable, and its text interned.
struct testside {
  bool variable;
  cellid name;
};

// Places comparison k at the first atom by which every variable it reads exists: on that
// atom's rows when they alone hold those variables, else on the joined rows after it. A
// comparison that reads a name no atom binds stays with the comparison phase.
void placecomparison(const atomnames& names, int k, testside left, testside right,
                     std::vector<step>& steps) {
  int j = 0;
  bool bound = true;
  for (const testside& t : {left, right}) {
    if (!t.variable) continue;
    const int a = names.at(t.name);
    bound = bound && a >= 0;
    j = std::max(j, a);
  }
  if (!bound) return;
  const bool alone =
      (!left.variable || names.has(j, left.name)) && (!right.variable || names.has(j, right.name));
  (alone ? steps[j].filters : steps[j].after).push_back(k);
  std::vector<cellid>& reads = alone ? steps[j].reads : steps[j].readsafter;
  reads.insert(reads.end(), {left.name, right.name});
}

// Which equalities and comparisons the join can apply itself, one step per atom in body order.
// Every phase after the join only removes rows or adds columns computed from a row, so a test
// that reads only columns of the atoms removes the same rows whenever it runs, and removing
// rows from a join's input removes exactly the output rows built from them, in the order of
// the rest. Such a test moves when each of its names is a column of some atom: an equality
// whose left side an atom names (the equality phase would only test it, in its first pass)
// and whose right side is a constant or another atom's column, or a comparison whose
// variables all name atom columns. Anything that involves a name that only an equality binds,
// or none does, stays where it was: whether and when the equality phase binds that name, and
// so what the comparison reads, depends on its passes.
std::vector<step> plan(const szabaly& rule) {
  const atomnames names(rule);
  std::vector<step> steps(names.atoms.size());
  if (steps.empty()) return steps;
  std::string left, op, right;
  for (int k = 0; k < rule.bodycount; ++k) {
    const ttorzs& item = rule.body[k];
    if (item.used || isatom(item.text)) continue;
    operatormeghatarozas(item.text, left, op, right);
    const cellid l = intern(left), r = intern(right);
    if (op == "=") {
      placeequality(names, k, l, r, valt(right), steps);
    } else if (!op.empty()) {
      placecomparison(names, k, {valt(left), l}, {valt(right), r}, steps);
    }
  }
  return steps;
}

// The items that a plan moves into the join, ascending.
std::vector<int> items(const std::vector<step>& steps) {
  std::vector<int> found;
  for (const step& s : steps) {
    for (const eqtest& e : s.tests)
      found.push_back(e.item);
    for (const eqtest& e : s.keys)
      found.push_back(e.item);
    found.insert(found.end(), s.filters.begin(), s.filters.end());
    found.insert(found.end(), s.after.begin(), s.after.end());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The first column of that name in the header row, or -1. Headers are a few names wide.
std::int64_t firstcolumn(const tablazat& t, cellid name) {
  for (std::int64_t c = 0; c < t.colcount; ++c) {
    if (t.at(0, c) == name) return c;
  }
  return -1;
}

// Applies the tests that read the atom's columns alone to its rows, before it joins.
void narrow(szabaly& rule, const step& s, tablazat& atom) {
  if (atom.rowcount > 1) {
    std::vector<egyezes> tests;
    for (const eqtest& e : s.tests) {
      tests.push_back(
          {firstcolumn(atom, e.left), e.constant ? -1 : firstcolumn(atom, e.right), e.right});
    }
    egyezik(atom, tests);
    for (const int k : s.filters)
      atom.szur2(rule.body[k].text);
  }
  for (const eqtest& e : s.tests)
    rule.body[e.item].used = true;
  for (const int k : s.filters)
    rule.body[k].used = true;
}

// Whether the atom selects every row of `rel` as it is and only names its columns anew: none
// of its terms is a constant, and it is exactly as wide as the relation.
bool namesonly(const tablazat& rel, std::string_view atom) {
  const std::vector<std::string_view> args = atomvago(atom).args;
  return rel.rowcount >= 1 && static_cast<std::int64_t>(args.size()) == rel.colcount &&
         std::none_of(args.begin(), args.end(), [](std::string_view a) { return selconstant(a); });
}

// A stored relation's grid lent to a join step as an atom's table, its header row holding the
// atom's terms, and given back as it was when the step ends, also by an exception. The
// selection would be a copy of every row: at ten million rows that is time and a second grid
// at the join's peak. Nothing reads the relation while it is lent.
class lent {
 public:
  lent(tablazat& from, std::string_view atom, tablazat& to)
      : rel(from), into(to), header(from.row(0), from.row(0) + from.colcount) {
    const std::vector<cellid> terms = termsof(atom);
    into = tablazat();
    into.rowcount = rel.rowcount;
    into.colcount = rel.colcount;
    into.cell = std::move(rel.cell);
    std::copy(terms.begin(), terms.end(), into.row(0));
  }
  lent(const lent&) = delete;
  lent& operator=(const lent&) = delete;
  ~lent() {
    rel.cell = std::move(into.cell);
    std::copy(header.begin(), header.end(), rel.row(0));
    into = tablazat();
  }

 private:
  tablazat& rel;
  tablazat& into;
  std::vector<cellid> header;
};

// The header row of the join of a and b that keeps `keep`: the names of those columns.
tablazat joinedheader(const tablazat& a, const tablazat& b, const std::vector<std::int64_t>& keep) {
  tablazat names;
  names.makeroom(1, static_cast<std::int64_t>(keep.size()));
  for (std::size_t c = 0; c < keep.size(); ++c) {
    names.at(0, static_cast<std::int64_t>(c)) =
        keep[c] < a.colcount ? a.at(0, keep[c]) : b.at(0, keep[c] - a.colcount);
  }
  return names;
}

// The join: every relational atom selects from a copy of the first relation of its name, and
// the selections are joined on their equal column names, in body order; an atom that only names
// the columns joins the relation itself, lent, unless a later atom reads that relation too (the
// first atom only in a chain, and only when no name repeats in it). With a plan, the equalities and
// comparisons it holds run at their atoms, and their items are marked used. `chained`, three atoms
// or more are joined as one chain, so the rows between two steps are never all held; each step is
// planned on the header of the step before. Otherwise each step joins as soon as it is planned.
void join(szabaly& rule, tablazat& work, const std::vector<step>& steps, bool chained,
          watcher figyelo) {
  std::vector<bool> moved(rule.bodycount, false);
  for (const int k : items(steps))
    moved[k] = true;
  readers later(rule, moved);
  const step none;
  std::size_t at = 0;                             // the atom's place among the atoms
  std::vector<int> relation(rule.bodycount, -1);  // the relation each atom reads
  for (int j = 0; j < rule.bodycount; ++j) {
    if (isatom(rule.body[j].text)) {
      relation[j] = tableID(std::string(atomvago(rule.body[j].text).name));
    }
  }
  // Each atom's table stays until the chain has run; a deque never moves what it holds.
  std::deque<tablazat> atoms;
  std::deque<lent> borrowed;
  std::vector<relops::joinstep> chain;
  tablazat shape;  // the header of the join so far, once the chain has a step
  // The chain's first table: the work table, or the first atom's when its relation is lent.
  const tablazat* source = &work;
  const auto atomcount = std::count_if(rule.body.begin(), rule.body.begin() + rule.bodycount,
                                       [](const ttorzs& item) { return isatom(item.text); });
  for (int j = 0; j < rule.bodycount; ++j) {
    ttorzs& item = rule.body[j];
    if (!isatom(item.text)) continue;
    const step& s = at < steps.size() ? steps[at] : none;
    const int k = relation[j];
    const bool readlater = std::find(relation.begin() + j + 1, relation.end(), k) != relation.end();
    tablazat& atom = atoms.emplace_back();
    std::shared_ptr<relops::joinindex>* index = nullptr;  // where the step keeps its index
    const bool keeps = kept != nullptr && kept->covers(k);
    if (keeps && at > 0) --kept->joinsleft[k];
    // The first atom is lent only to a chain, which reads it and leaves it as it is; and only
    // when no name repeats in it, which the join would otherwise have to filter in place.
    const bool lend = at > 0 || (chained && atomcount > 1 && distinct(termsof(item.text)));
    if (k >= 0 && lend && s.tests.empty() && s.filters.empty() && !readlater &&
        namesonly(mytable[k], item.text)) {
      borrowed.emplace_back(mytable[k], item.text, atom);
      if (at > 0 && keeps && (kept->joinsleft[k] > 0 || kept->index[k] != nullptr)) {
        index = &kept->index[k];
      }
      if (at == 0) source = &atom;
    } else if (k >= 0) {
      atom = kivalaszt(mytable[k], item.text);
    } else {
      // No relation of that name (yet): it reads as empty, and selection still names the
      // columns after the atom's terms, so the join yields no rows.
      atom.resize(1, 0);
      atom.szur(item.text);
    }
    item.used = true;
    narrow(rule, s, atom);
    later.passed(termsof(item.text));
    later.passed(s.reads);
    if (at == 0) {
      const std::vector<std::int64_t> cols = later.keep(tablazat(), atom);
      if (source == &atom && !everycolumn(cols, atom.colcount)) source = &work;
      if (source == &work) {
        atom.egyszerusit();
        work = pick(std::move(atom), cols);  // a lent atom is copied, as not every column is kept
      }
      tell(figyelo, *source);
    } else {
      const tablazat& left = chain.empty() ? *source : shape;
      relops::joinstep next;
      next.b = &atom;
      next.kept = index;
      for (const eqtest& e : s.keys) {
        next.also.emplace_back(firstcolumn(left, e.left), firstcolumn(atom, e.right));
        rule.body[e.item].used = true;
      }
      // The comparisons on the joined rows test each pair as the join makes it, so the rows
      // they drop are never built, nor the columns that only they read.
      for (const int m : s.after) {
        next.tests.push_back(rule.body[m].text);
        rule.body[m].used = true;
      }
      later.passed(s.readsafter);
      next.keep = later.keep(left, atom);
      if (chained) {
        shape = joinedheader(left, atom, next.keep);
        chain.push_back(std::move(next));
      } else {
        work = osszekapcsol(work, next);
        tell(figyelo, work);
      }
    }
    ++at;
  }
  if (chain.size() == 1) {
    work = osszekapcsol(*source, chain[0]);
  } else if (!chain.empty()) {
    work = osszekapcsol(*source, chain);
  }
  if (kept != nullptr) {
    for (const int k : relation) {
      if (!kept->covers(k)) continue;
      kept->count(k);
      if (kept->joinsleft[k] == 0 || kept->held > kept->budget) kept->drop(k);
    }
  }
  // A chain's steps have no row counts of their own to tell: its rows pass through them.
  if (!chain.empty()) tell(figyelo, work);
  if (at == 0) {
    // A body without atoms holds once: one data row without columns, which the equalities
    // then widen. Nothing carries over from the rule before.
    work = tablazat();
    work.resize(2, 0);
  }
}

// One open equality of the body, cut and interned once.
struct equality {
  int item;      // its index in the body
  cellid left;   // the name of the column it adds
  cellid right;  // the name it copies from, or the constant it writes
  bool constant;
};

// A column that an equality adds to the work table.
struct column {
  cellid name;
  std::int64_t from;  // the column copied, or -1 for the constant
  cellid value;
};

// The equalities of the body that neither the join nor anything else has used, in body order.
std::vector<equality> openequalities(const szabaly& rule) {
  std::vector<equality> open;
  std::string left, op, right;
  for (int k = 0; k < rule.bodycount; ++k) {
    const ttorzs& item = rule.body[k];
    if (item.used || isatom(item.text)) continue;
    operatormeghatarozas(item.text, left, op, right);
    if (op != "=") continue;
    open.push_back({k, intern(left), intern(right), !valt(right)});
  }
  return open;
}

// The columns that the passes add, in the order they add them, and the used marks of the
// equalities that bind. An equality waits on its right-hand name until a column of that name
// exists; when the first one is added, in pass p by item k, each waiting item j binds in the
// same pass if it comes after k, else in pass p + 1. Taking the items in (pass, item) order
// gives exactly the order of bindings that the passes give, and so the same columns in the
// same places, without running a pass per binding.
std::vector<column> bindings(szabaly& rule, const tablazat& work,
                             const std::vector<equality>& open) {
  // The last column of each name, as the right-hand side reads it.
  std::unordered_map<cellid, std::int64_t> lastcol;
  if (work.rowcount > 0) {
    for (std::int64_t c = 0; c < work.colcount; ++c)
      lastcol[work.at(0, c)] = c;
  }
  std::unordered_map<cellid, std::vector<std::size_t>> waiting;  // ascending in the body
  using visit = std::pair<std::int64_t, std::size_t>;            // pass, index into `open`
  std::priority_queue<visit, std::vector<visit>, std::greater<>> due;
  for (std::size_t e = 0; e < open.size(); ++e) {
    if (open[e].constant || lastcol.count(open[e].right) != 0) {
      due.emplace(0, e);
    } else {
      waiting[open[e].right].push_back(e);
    }
  }
  std::vector<column> added;
  std::int64_t width = work.colcount;
  while (!due.empty()) {
    const auto [pass, e] = due.top();
    due.pop();
    const equality& eq = open[e];
    added.push_back(eq.constant ? column{eq.left, -1, eq.right}
                                : column{eq.left, lastcol.at(eq.right), ures});
    rule.body[eq.item].used = true;
    const bool first = lastcol.count(eq.left) == 0;
    lastcol[eq.left] = width++;
    if (!first) continue;
    const auto found = waiting.find(eq.left);
    if (found == waiting.end()) continue;
    for (const std::size_t later : found->second)
      due.emplace(later > e ? pass : pass + 1, later);
    waiting.erase(found);
  }
  return added;
}

// Lays the work table out again with the added columns, keeping the rows in which all columns
// of a name agree: that is what the equal-column filter after each binding kept, since a
// binding only adds columns and so pairs to agree. Each row is widened on its own and kept
// only if it passes, so the rows that a test drops are never laid out.
void widen(tablazat& work, const std::vector<column>& added) {
  const std::int64_t old = work.colcount;
  const std::int64_t width = old + static_cast<std::int64_t>(added.size());
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;  // the first column of a name, another
  if (work.rowcount > 0) {
    std::unordered_map<cellid, std::int64_t> firstof;
    for (std::int64_t c = 0; c < width; ++c) {
      const auto [at, fresh] = firstof.emplace(c < old ? work.at(0, c) : added[c - old].name, c);
      if (!fresh) pairs.emplace_back(at->second, c);
    }
  }
  std::vector<cellid> line(static_cast<std::size_t>(width));
  const auto wider = [&](std::int64_t r) {
    std::copy_n(work.row(r), old, line.begin());
    for (std::size_t i = 0; i < added.size(); ++i) {
      line[old + i] = added[i].from >= 0 ? line[added[i].from] : added[i].value;
    }
    for (const auto& [first, other] : pairs) {
      if (line[first] != line[other]) return false;
    }
    return true;
  };
  std::vector<char> keep(static_cast<std::size_t>(std::max<std::int64_t>(work.rowcount, 1)));
  std::int64_t rows = std::min<std::int64_t>(work.rowcount, 1);
  for (std::int64_t r = 1; r < work.rowcount; ++r) {
    keep[r] = wider(r) ? 1 : 0;
    rows += keep[r];
  }
  tablazat out;
  out.resize(rows, width);
  if (rows > 0) {
    cellid* dst = std::copy_n(work.row(0), old, out.row(0));
    for (const column& c : added)
      *dst++ = c.name;
  }
  std::int64_t next = 1;
  for (std::int64_t r = 1; r < work.rowcount; ++r) {
    if (!keep[r]) continue;
    wider(r);
    std::copy(line.begin(), line.end(), out.row(next++));
  }
  work = std::move(out);
}

// Binds or tests every equality in passes, so that an equality may use a variable that a
// later one binds. A pass that binds nothing ends the phase: a further pass could only repeat
// it, so an equality whose right-hand variable nothing binds stays unmarked and goes on to the
// comparison phase. The passes are not run one by one (see bindings), and the new columns are
// laid out in one new grid (see widen).
void equalities(szabaly& rule, tablazat& work, watcher figyelo) {
  const std::vector<equality> open = openequalities(rule);
  if (open.empty()) return;
  const std::vector<column> added = bindings(rule, work, open);
  if (added.empty()) return;
  widen(work, added);
  tell(figyelo, work);
}

// Every item left over filters the rows. The equal-column filter that could follow each one
// would find nothing to do: the work table already passed it, and a filter only removes rows,
// so every row left still agrees on its equal names. It would cost a pass over all rows per
// item wherever an equality test made a name repeat.
void comparisons(szabaly& rule, tablazat& work, watcher figyelo) {
  for (int m = 0; m < rule.bodycount; ++m) {
    if (rule.body[m].used) continue;
    work.szur2(rule.body[m].text);
    tell(figyelo, work);
  }
}

// The head's terms name the columns to keep, each the first work column of that name; a term
// that names no column adds none. Consumes `work`, as pick does.
tablazat projection(const std::string& head, tablazat&& work) {
  std::vector<std::int64_t> cols;
  for (const cellid term : termsof(head)) {
    const std::int64_t col = firstcolumn(work, term);
    if (col >= 0) cols.push_back(col);
  }
  return pick(std::move(work), cols);
}

// The result goes into every relation of the head's name, its rows first, or becomes a new
// relation at the end of the store, its grid moved there.
void mergeunder(const std::string& head, tablazat&& result) {
  const std::string_view name = atomvago(head).name;
  const std::vector<int> targets = tablesnamed(name);
  if (targets.empty()) {
    ujtabla(name) = std::move(result);
    return;
  }
  for (const int m : targets) {
    mytable[m] = mytable[m] + result;
    if (kept != nullptr && kept->covers(m)) kept->drop(m);
  }
}

}  // namespace

std::vector<int> joinitems(const szabaly& rule) { return items(plan(rule)); }

keptjoins::keptjoins(std::size_t budget) {
  assert(kept == nullptr);
  kept = std::make_unique<keeping>();
  kept->budget = budget;
  kept->index.resize(static_cast<std::size_t>(tablcount));
  kept->bytes.assign(static_cast<std::size_t>(tablcount), 0);
  kept->joinsleft.assign(static_cast<std::size_t>(tablcount), 0);
  for (int i = 0; i < szcount; ++i) {
    int at = 0;
    for (int j = 0; j < sz[i].bodycount; ++j) {
      const std::string& item = sz[i].body[j].text;
      if (!isatom(item)) continue;
      const int k = tableID(std::string(atomvago(item).name));
      if (at++ > 0 && k >= 0) ++kept->joinsleft[k];
    }
  }
}

keptjoins::~keptjoins() { kept.reset(); }

void kiertekel(int i, phaserows* rows, terv how, watcher figyelo) {
  szabaly& rule = sz[i];
  tablazat work;
  const std::vector<step> steps = how == terv::join ? plan(rule) : std::vector<step>();
  join(rule, work, steps, how == terv::join, figyelo);
  if (rows != nullptr) {
    rows->join = work.rowcount - 1;
    rows->injoin = items(steps);
  }
  equalities(rule, work, figyelo);
  if (rows != nullptr) rows->equalities = work.rowcount - 1;
  comparisons(rule, work, figyelo);
  if (rows != nullptr) rows->comparisons = work.rowcount - 1;
  tablazat result = projection(rule.head, std::move(work));
  work = tablazat();  // its memory is needed more by the union than here
  if (rows != nullptr) rows->stored = result.rowcount - 1;
  mergeunder(rule.head, std::move(result));
}
