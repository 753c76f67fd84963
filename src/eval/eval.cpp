#include "eval/eval.h"

#include <algorithm>
#include <functional>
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

void (*figyelo)(std::int64_t rows) = nullptr;

namespace {

void tell(const tablazat& work) {
  if (figyelo != nullptr) figyelo(work.rowcount);
}

bool isatom(const std::string& item) { return !item.empty() && item.back() == ')'; }

std::string_view nameof(std::string_view text) {
  std::string_view token;
  leszed(text, token);
  return token;
}

// The tokens after a text's first one, up to the first empty token: an atom's arguments or
// a head's terms.
std::vector<cellid> termsof(std::string_view text) {
  std::vector<cellid> terms;
  std::string_view token;
  leszed(text, token);
  while (true) {
    leszed(text, token);
    if (token.empty()) break;
    terms.push_back(intern(token));
  }
  return terms;
}

// Which column names the rest of a rule still reads. Everything after the join finds columns
// by name only: the equalities and comparisons by their terms, the projection by the head's
// terms, and each later atom by its arguments. A column whose name none of them reads can be
// dropped as soon as the join has used it, and of several columns of one name, which the join
// has made equal in every row, one is enough. The rows stay as they are.
class readers {
 public:
  explicit readers(const szabaly& rule) {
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
        always.insert(intern(left));
        always.insert(intern(right));
      }
    }
  }

  // Marks an atom's arguments as read: they are columns of the work table from now on.
  void passed(const std::vector<cellid>& args) {
    for (const cellid arg : args)
      --pending[arg];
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

// The given columns of `from`, in that order, with all of its rows.
tablazat pick(tablazat& from, const std::vector<std::int64_t>& cols) {
  bool whole = static_cast<std::int64_t>(cols.size()) == from.colcount;
  for (std::size_t c = 0; c < cols.size() && whole; ++c) {
    whole = cols[c] == static_cast<std::int64_t>(c);
  }
  tablazat result;
  if (whole) {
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

// The join: every relational atom selects from a copy of the first relation of its name, and
// the selections are joined on their equal column names, in body order.
void join(szabaly& rule, tablazat& work) {
  readers later(rule);
  bool first = true;
  tablazat atom;
  for (int j = 0; j < rule.bodycount; ++j) {
    ttorzs& item = rule.body[j];
    if (!isatom(item.text)) continue;
    const int k = tableID(std::string(nameof(item.text)));
    if (k >= 0) {
      atom = mytable[k];
    } else {
      // No relation of that name (yet): it reads as empty, and selection still names the
      // columns after the atom's terms, so the join yields no rows.
      atom = tablazat();
      atom.resize(1, 0);
    }
    atom.szur(item.text);
    item.used = true;
    later.passed(termsof(item.text));
    if (first) {
      atom.egyszerusit();
      work = pick(atom, later.keep(tablazat(), atom));
      first = false;
    } else {
      work = osszekapcsol(work, atom, later.keep(work, atom));
    }
    tell(work);
  }
  if (first) {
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

// Binds or tests every equality in passes, so that an equality may use a variable that a
// later one binds. A pass that binds nothing ends the phase: a further pass could only repeat
// it, so an equality whose right-hand variable nothing binds stays unmarked and goes on to the
// comparison phase.
//
// The passes are not run one by one, which would cost a pass per binding. An equality waits on
// its right-hand name until a column of that name exists; when the first one is added, in pass
// p by item k, each waiting item j binds in the same pass if it comes after k, else in pass
// p + 1. Taking the items in (pass, item) order gives exactly the order of bindings that the
// passes give, and so the same columns in the same places. The columns are then laid out in one
// new grid, keeping the rows in which all columns of a name agree: that is what the equal-column
// filter after each binding kept, since a binding only adds columns and so pairs to agree.
void equalities(szabaly& rule, tablazat& work) {
  std::vector<equality> open;
  std::string left, op, right;
  for (int k = 0; k < rule.bodycount; ++k) {
    const ttorzs& item = rule.body[k];
    if (item.used || isatom(item.text)) continue;
    operatormeghatarozas(item.text, left, op, right);
    if (op != "=") continue;
    open.push_back({k, intern(left), intern(right), !valt(right)});
  }
  if (open.empty()) return;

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
  struct column {
    cellid name;
    std::int64_t from;  // the column copied, or -1 for the constant
    cellid value;
  };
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

  if (added.empty()) return;

  // Each row is widened on its own and kept only if every two columns of a name agree in it,
  // so the rows that a test drops are never laid out.
  const std::int64_t old = work.colcount;
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;  // the first column of a name, another
  if (work.rowcount > 0) {
    std::unordered_map<cellid, std::int64_t> firstof;
    for (std::int64_t c = 0; c < width; ++c) {
      const auto [at, fresh] = firstof.emplace(c < old ? work.at(0, c) : added[c - old].name, c);
      if (!fresh) pairs.emplace_back(at->second, c);
    }
  }
  std::vector<cellid> line(static_cast<std::size_t>(width));
  const auto widen = [&](std::int64_t r) {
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
    keep[r] = widen(r) ? 1 : 0;
    rows += keep[r];
  }
  tablazat wider;
  wider.resize(rows, width);
  if (rows > 0) {
    cellid* dst = std::copy_n(work.row(0), old, wider.row(0));
    for (const column& c : added)
      *dst++ = c.name;
  }
  std::int64_t out = 1;
  for (std::int64_t r = 1; r < work.rowcount; ++r) {
    if (!keep[r]) continue;
    widen(r);
    std::copy(line.begin(), line.end(), wider.row(out++));
  }
  work = std::move(wider);
  tell(work);
}

// Every item left over filters the rows. The equal-column filter that could follow each one
// would find nothing to do: the work table already passed it, and a filter only removes rows,
// so every row left still agrees on its equal names. It would cost a pass over all rows per
// item wherever an equality test made a name repeat.
void comparisons(szabaly& rule, tablazat& work) {
  for (int m = 0; m < rule.bodycount; ++m) {
    if (rule.body[m].used) continue;
    work.szur2(rule.body[m].text);
    tell(work);
  }
}

// The head's terms name the columns to keep, each the first work column of that name; a term
// that names no column adds none.
tablazat projection(const std::string& head, tablazat& work) {
  std::unordered_map<cellid, std::int64_t> firstcol;
  if (work.rowcount > 0) {
    for (std::int64_t c = 0; c < work.colcount; ++c)
      firstcol.emplace(work.at(0, c), c);
  }
  std::vector<std::int64_t> cols;
  for (const cellid term : termsof(head)) {
    const auto found = firstcol.find(term);
    if (found != firstcol.end()) cols.push_back(found->second);
  }
  return pick(work, cols);
}

// The result goes into every relation of the head's name, its rows first, or becomes a new
// relation at the end of the store.
void store(const std::string& head, tablazat& result) {
  const std::string_view name = nameof(head);
  const std::vector<int> targets = tablesnamed(name);
  if (targets.empty()) {
    ujtabla(name) = std::move(result);
    return;
  }
  for (const int m : targets)
    mytable[m] = mytable[m] + result;
}

}  // namespace

void kiertekel(int i, phaserows* rows) {
  szabaly& rule = sz[i];
  tablazat work;
  join(rule, work);
  if (rows != nullptr) rows->join = work.rowcount - 1;
  equalities(rule, work);
  if (rows != nullptr) rows->equalities = work.rowcount - 1;
  comparisons(rule, work);
  if (rows != nullptr) rows->comparisons = work.rowcount - 1;
  tablazat result = projection(rule.head, work);
  work = tablazat();  // its memory is needed more by the union than here
  if (rows != nullptr) rows->stored = result.rowcount - 1;
  store(rule.head, result);
}
