// The evaluation of one rule, from its atoms to the stored result.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/store.h"

// What one evaluation did, for the per-rule report: the data rows of the work table after the
// join, after the equalities and after the comparisons, and of the result that was stored; and
// the body items, ascending, that the join ran itself, so that the phases after it did not.
struct phaserows {
  std::int64_t join = 0, equalities = 0, comparisons = 0, stored = 0;
  std::vector<int> injoin;
};

// Where an evaluation runs the body's equality tests and comparisons. Both give the same rows
// in the same order.
enum class terv {
  // each where the join first can: on an atom's rows, as a join key, or on a step's rows; and
  // the atoms joined as one chain, the rows passing from step to step a block at a time
  join,
  after,  // all after the join, in the order of the rule's phases, one join step after another:
          // the reference for `join`
};

// Evaluates rule i of sz against mytable: joins its relational atoms, binds and tests its
// equalities, filters by its comparisons, projects onto the head and merges the result into
// every relation of the head's name, or appends a new relation. Sets the used marks of the
// items it consumes, and fills in `rows` when given. `figyelo`, when given, is called with the
// work table's row count, its header row included, after each step that can change it (each
// atom joined, the equalities, each comparison); the driver uses it to show progress on long
// runs. Requires: 0 <= i < szcount.
void kiertekel(int i, phaserows* rows = nullptr, terv how = terv::join,
               void (*figyelo)(std::int64_t rows) = nullptr);

// While one lives, kiertekel keeps the index that a join makes of a stored relation for the
// later rules that join the same relation on the same columns: a relation that many rules join
// is indexed once, not once a rule. An index goes once no later rule joins its relation, when a
// rule adds rows to the relation, or at once when it would take the indexes kept past `budget`
// bytes. It counts the joins still to come in the rules of sz as they are when it is made; only
// one may live at a time, and not past the stores' contents.
class keptjoins {
 public:
  explicit keptjoins(std::size_t budget);
  ~keptjoins();
  keptjoins(const keptjoins&) = delete;
  keptjoins& operator=(const keptjoins&) = delete;
};

// Right after kiertekel(i) has stored `stored` rows: how many of them the first relation of
// the head's name did not hold before, each counted once. -1 when the memory for counting
// them is not there, so that a report can never end a run that would otherwise succeed.
// Cost: a hash of every row of that relation and a probe table of 16 to 32 bytes per row.
std::int64_t newrows(int i, std::int64_t stored);

// The texts that evaluating the rules of sz asks the pool for: the terms of their heads and
// atoms and the two sides of their other items, entered in the pool if new. Kept beside the
// pool's lookup table, they let the evaluation run without it (pool_idle).
std::vector<cellid> ruletexts();

// The body items of `rule`, ascending, that kiertekel runs inside the join: tests that read
// only columns the atoms bind. Reads the rule's text and marks only; changes nothing.
std::vector<int> joinitems(const szabaly& rule);

// A hint about something that runs without error but most likely not as its writer meant:
// the line it concerns in the input file and the text, without the file's name.
struct warning {
  std::int64_t line = 0;
  std::string text;
};

// The checks behind the warnings. They read the rule texts and the relations' names, column
// counts and places in the file, never a row, so they cost nothing that grows with the data.
class linter {
 public:
  // Notes which rule derives which relation. Requires: the stores are loaded.
  linter();

  // The relations of the input file whose lines held different numbers of cells: the last
  // line sets the column count, so the others lost cells or got empty ones. Requires: no rule
  // has run yet, so that every column count is still the one the loader set.
  std::vector<warning> blocks() const;

  // What rule i will do that its writer most likely did not mean, judged against the stores as
  // they are now: called just before kiertekel(i), it sees exactly the relations that the
  // rule will see. Requires: 0 <= i < szcount.
  std::vector<warning> rule(int i) const;

 private:
  // For each relation name, the rules whose head names it, in file order.
  std::unordered_map<std::string, std::vector<int>> heads;
};

// One line of the per-rule report.
struct ruletime {
  int rule = 0;  // index in sz
  phaserows rows;
  std::int64_t added = 0;  // from newrows
  double ms = 0;
};

// The per-rule report as a plain table, columns aligned, ending with a line for the times of
// the load, the finish stage and the write (what the writing took past the finish, as it
// starts with the first relation sorted), each line ended by '\n'.
std::string report(const std::vector<ruletime>& rules, double loadms, double finishms,
                   double writems);
