#include "eval/eval.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// Index of the last column whose header is `name`, or -1.
std::int64_t lastcolumn(const tablazat& t, cellid name) {
  for (std::int64_t c = t.colcount - 1; c >= 0; --c) {
    if (t.at(0, c) == name) return c;
  }
  return -1;
}

void addcolumn(tablazat& work, cellid header, std::int64_t from, cellid value) {
  const std::int64_t col = work.colcount;
  work.resize(work.rowcount, col + 1);
  if (work.rowcount > 0) work.at(0, col) = header;
  for (std::int64_t r = 1; r < work.rowcount; ++r) {
    work.at(r, col) = from >= 0 ? work.at(r, from) : value;
  }
}

// Binds or tests every equality in passes, so that an equality may use a variable that a
// later one binds. A pass that binds nothing ends the phase: a further pass could only repeat
// it, so an equality whose right-hand variable nothing binds stays unmarked and goes on to the
// comparison phase.
void equalities(szabaly& rule, tablazat& work) {
  std::string left, op, right;
  bool bound = true;
  while (bound) {
    bound = false;
    for (int k = 0; k < rule.bodycount; ++k) {
      ttorzs& item = rule.body[k];
      if (item.used || isatom(item.text)) continue;
      operatormeghatarozas(item.text, left, op, right);
      if (op != "=") continue;
      if (valt(right)) {
        const std::int64_t from = lastcolumn(work, intern(right));
        if (from < 0) continue;
        addcolumn(work, intern(left), from, ures);
      } else {
        addcolumn(work, intern(left), -1, intern(right));
      }
      item.used = true;
      work.egyszerusit();
      tell(work);
      bound = true;
    }
  }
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
  std::vector<std::int64_t> cols;
  for (const cellid term : termsof(head)) {
    for (std::int64_t c = 0; c < work.colcount; ++c) {
      if (work.at(0, c) == term) {
        cols.push_back(c);
        break;
      }
    }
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
