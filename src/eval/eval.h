// The evaluation of one rule, from its atoms to the stored result.
#pragma once

#include <cstdint>

// Evaluates rule i of sz against mytable: joins its relational atoms, binds and tests its
// equalities, filters by its comparisons, projects onto the head and merges the result into
// every relation of the head's name, or appends a new relation. Sets the used marks of the
// items it consumes. Requires: 0 <= i < szcount.
void kiertekel(int i);

// Called, when set, with the work table's row count as the evaluation goes on; the driver
// uses it to show progress on long runs.
extern void (*figyelo)(std::int64_t rows);
