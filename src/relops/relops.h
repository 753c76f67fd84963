// Operations on whole tables: selection, product, joins, the comparison filter, union,
// ordering and duplicate removal. The methods of tablazat are declared in store/store.h and
// defined here; this header adds the free functions.
#pragma once

#include <cstdint>
#include <vector>

#include "store/store.h"

// The cartesian product: a's columns then b's, a's rows outer, b's rows inner. Neither input
// changes. Requires: both tables have a header row.
tablazat szorzas(tablazat& a, tablazat& b);

// Exactly what szorzas(a, b) followed by egyszerusit() gives, same rows in the same order,
// but found by hashing on the column names the two tables share, so the rows that the filter
// would drop are never built. Cost: linear in the rows of a, b and the result.
tablazat osszekapcsol(const tablazat& a, const tablazat& b);

// The same join keeping only some columns: `keep` lists, in the order wanted, positions in
// the joined header (a's columns first, then b's). The rows, their order and the filter are
// those of the whole join; the dropped columns are never built.
// Requires: every entry lies in 0 .. a.colcount + b.colcount - 1.
tablazat osszekapcsol(const tablazat& a, const tablazat& b, const std::vector<std::int64_t>& keep);

// Called, when set, once every few thousand row keys that tablazat::sort reads, with how many
// it has read in this sort: each data row once, and again for each further 8 bytes of its key
// that must be read to place it. The driver shows it as progress.
extern void (*sortwatch)(std::int64_t rows);
