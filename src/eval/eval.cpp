#include "eval/eval.h"

#include <string>
#include <string_view>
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

// The join: every relational atom selects from a copy of the first relation of its name, and
// the selections are joined on their equal column names, in body order.
void join(szabaly& rule, tablazat& work) {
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
    if (first) {
      work = std::move(atom);
      work.egyszerusit();
      first = false;
    } else {
      work = osszekapcsol(work, atom);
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

void comparisons(szabaly& rule, tablazat& work) {
  for (int m = 0; m < rule.bodycount; ++m) {
    if (rule.body[m].used) continue;
    work.szur2(rule.body[m].text);
    work.egyszerusit();
    tell(work);
  }
}

// The head's terms name the columns to keep, each the first work column of that name; a term
// that names no column adds none.
tablazat projection(const std::string& head, const tablazat& work) {
  std::vector<std::int64_t> from;
  std::string_view rest = head, term;
  leszed(rest, term);  // the relation's name
  while (true) {
    leszed(rest, term);
    if (term.empty()) break;
    const cellid name = intern(term);
    for (std::int64_t c = 0; c < work.colcount; ++c) {
      if (work.at(0, c) == name) {
        from.push_back(c);
        break;
      }
    }
  }
  tablazat result;
  const auto cols = static_cast<std::int64_t>(from.size());
  result.resize(work.rowcount, cols);
  for (std::int64_t r = 0; r < work.rowcount; ++r) {
    const cellid* src = work.row(r);
    cellid* dst = result.row(r);
    for (std::int64_t c = 0; c < cols; ++c)
      dst[c] = src[from[c]];
  }
  return result;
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

void kiertekel(int i) {
  szabaly& rule = sz[i];
  tablazat work;
  join(rule, work);
  equalities(rule, work);
  comparisons(rule, work);
  tablazat result = projection(rule.head, work);
  work = tablazat();  // its memory is needed more by the union than here
  store(rule.head, result);
}
