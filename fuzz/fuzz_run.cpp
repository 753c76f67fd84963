// A whole run on arbitrary bytes: load, evaluate every rule, finish, write.
//
// Besides the sanitizers' own checks, three things are checked on every input. The rules and
// the loaded relations come out of the evaluation as they went in (it only appends relations
// and grows them), every grid is rowcount x colcount, and the finish stage gives exactly what
// a plain model of it gives: the rows in stable order of their joined cells, each row kept
// only where no equal row follows. A second run of the same bytes must write the same text,
// which no state left over from the first may change; the first run frees the pool's lookup
// table after loading, as the driver does, and the second keeps it, so the table rebuilt from
// the texts must find them as the kept one does. The first run also does what --explain does:
// it checks each rule before evaluating it and counts its rows, which must not change what is
// written; each warning must name its rule's line, and no phase may add rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dbfile/dbfile.h"
#include "eval/eval.h"
#include "store/store.h"

namespace {

// Large enough for every join a few kilobytes can state sensibly, small enough that a
// product of a few hundred rows with itself stops at once instead of filling the memory.
constexpr std::int64_t fuzzcells = 100000;

std::string_view current;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_run: %s\n--- input (%zu bytes) ---\n", what, current.size());
  std::fwrite(current.data(), 1, current.size(), stderr);
  std::fputs("\n---\n", stderr);
  std::abort();
}

void checkgrids() {
  if (mytable.size() != static_cast<std::size_t>(tablcount)) fail("tablcount is off");
  for (const tablazat& t : mytable) {
    if (t.rowcount < 1) fail("a relation without a header row");
    if (t.cell.size() != static_cast<std::size_t>(t.rowcount * t.colcount)) {
      fail("a grid is not rowcount x colcount");
    }
  }
}

using rowcells = std::vector<cellid>;

std::vector<rowcells> rowsof(const tablazat& t) {
  std::vector<rowcells> rows;
  for (std::int64_t r = 1; r < t.rowcount; ++r)
    rows.emplace_back(t.row(r), t.row(r) + t.colcount);
  return rows;
}

// The finish stage, the slow and obvious way.
std::vector<rowcells> finished(std::vector<rowcells> rows) {
  std::vector<std::string> keys;
  for (const rowcells& cells : rows) {
    std::string key;
    for (const cellid c : cells)
      key += textof(c);
    keys.push_back(std::move(key));
  }
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<rowcells> kept;
  std::set<rowcells> later;
  for (auto at = order.rbegin(); at != order.rend(); ++at) {
    if (later.insert(rows[*at]).second) kept.push_back(rows[*at]);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

struct loadedrule {
  std::string head;
  std::vector<std::string> items;
};

// Returns the written text, or false when the run stopped at the cell limit.
bool run(std::string_view data, std::string& out, bool idle) {
  store_clear();
  pool_reset();
  try {
    loadtext(data);
    if (idle) pool_idle();
    checkgrids();
    std::vector<loadedrule> rules;
    for (const szabaly& rule : sz) {
      loadedrule copy{rule.head, {}};
      for (int i = 0; i < rule.bodycount; ++i)
        copy.items.push_back(rule.body[i].text);
      rules.push_back(std::move(copy));
    }
    std::vector<std::string> names;
    for (const tablazat& t : mytable)
      names.push_back(t.name);

    std::optional<linter> lint;
    if (idle) {
      lint.emplace();
      for (const warning& w : lint->blocks()) {
        if (w.line < 1 || w.text.empty()) fail("a block warning names no line");
      }
    }
    for (int i = 0; i < szcount; ++i) {
      if (!lint) {
        kiertekel(i);
        checkgrids();
        continue;
      }
      for (const warning& w : lint->rule(i)) {
        if (w.line != sz[i].line) fail("a warning names another line than its rule's");
      }
      phaserows rows;
      kiertekel(i, &rows);
      checkgrids();
      const std::int64_t added = newrows(i, rows.stored);
      if (rows.join < 0 || rows.equalities > rows.join || rows.comparisons > rows.equalities ||
          rows.stored < 0 || added < 0 || added > rows.stored) {
        fail("the row counts of a rule's phases grow or go negative");
      }
    }

    if (sz.size() != rules.size() || static_cast<std::size_t>(szcount) != rules.size()) {
      fail("the rule store changed its size");
    }
    for (std::size_t k = 0; k < rules.size(); ++k) {
      if (sz[k].head != rules[k].head) fail("a rule head changed");
      if (static_cast<std::size_t>(sz[k].bodycount) != rules[k].items.size()) {
        fail("a rule body count changed");
      }
      for (std::size_t i = 0; i < rules[k].items.size(); ++i) {
        if (sz[k].body[i].text != rules[k].items[i]) fail("a body item changed");
      }
    }
    if (mytable.size() < names.size()) fail("a relation went missing");
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (mytable[k].name != names[k]) fail("a loaded relation changed its name");
    }

    for (int k = 0; k < tablcount; ++k) {
      tablazat& t = mytable[k];
      const std::vector<rowcells> want = finished(rowsof(t));
      const std::int64_t cols = t.colcount;
      const rowcells header(t.row(0), t.row(0) + cols);
      t.sort();
      t.no_duplicate();
      if (t.colcount != cols || rowcells(t.row(0), t.row(0) + cols) != header) {
        fail("the finish stage changed the header row");
      }
      if (t.rowcount < 1 || t.cell.size() != static_cast<std::size_t>(t.rowcount * t.colcount)) {
        fail("the finish stage broke the grid");
      }
      if (rowsof(t) != want) fail("sort and duplicate removal differ from the model");
    }
    writetext(out);
  } catch (const std::bad_alloc&) {
    return false;  // the cell limit, which stands for memory running out: a clean stop
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cellslimit = fuzzcells;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  current = std::string_view(reinterpret_cast<const char*>(bytes), size);
  std::string first, second;
  if (run(current, first, true)) {
    if (!run(current, second, false)) fail("the second run of the same bytes ran out of cells");
    if (second != first) fail("the second run of the same bytes wrote another text");
  }
  store_clear();
  pool_reset();
  return 0;
}
