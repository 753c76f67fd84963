// Row counts for the per-rule report. Private to the evaluator.
#pragma once

#include <cstdint>

#include "store/store.h"

inline std::int64_t datarows(const tablazat& t) { return t.rowcount > 0 ? t.rowcount - 1 : 0; }

// How many distinct rows among data rows 1 .. fresh of `rel` no later data row equals: after a
// result has been merged in front of a relation's old rows, the rows it brought that the
// relation did not hold. Cost: one hash of each row, and a set as large as the relation.
std::int64_t newrows(const tablazat& rel, std::int64_t fresh);
