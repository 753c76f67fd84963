// The database file: its loader and its writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Reads the database file at `path` and appends its rules to sz and its relations to mytable.
// Returns false with the system's reason in `reason` when the file cannot be opened or read;
// the stores may then hold part of it. A carriage return just before a line end, or at the
// very end of the file, is dropped. `figyelo`, when given, is called after each piece read
// (loadpiece of its size at most) with the bytes read so far; the driver shows it as progress. With
// `astext`, a relation that no rule names keeps its data rows as text (store/plain.h), unless its
// lines do not all hold as many cells as its first: then it is loaded as any other.
bool LOAD(std::string path, std::string& reason, void (*figyelo)(std::int64_t bytes) = nullptr,
          bool astext = false);

// The bytes LOAD reads at a time from a file of `size` bytes (-1: not known): enough for every
// thread to cut a part of its own, and a megabyte at the least.
std::size_t loadpiece(std::int64_t size = -1);

// The most text whose lines the threads cut at once, from a larger piece: within 4 GiB, as the
// tokens' places in it take 32 bits. Tests lower it.
extern std::size_t loadbulkbytes;

// The same reading, from database text held in memory.
void loadtext(std::string_view data, bool astext = false);

// Writes both stores to `path` in the database file format, created or replaced as writefile
// (platform/files.h) does it: a regular file (or a new one) is replaced whole through a
// temporary file beside it, so a failure leaves the old file as it was and no temporary
// behind; streams and devices are written directly. Returns false with the system's reason
// in `reason` on any failure to create or write.
//
// `ready`, when given, is called with a relation's number before that relation is written and
// returns once it may be, so that the relations after it can still be sorted meanwhile: with
// bucket -1, once all of it is final; for a relation kept as text, with bucket b before its
// buckets are counted (b = 0) and before each round of its buckets, once its buckets 0 .. b are
// final and the rest stay in their places (relops::sortplain). An output written where it
// stands (a stream, a device, a file without a temporary) shows every byte as it goes, and
// there nothing is written before `ready` has returned for the whole last relation. What
// `ready` throws ends the writing as a failure to format would, the temporary removed, and goes
// on to the caller.
bool fajlba_ir(std::string path, std::string& reason,
               const std::function<void(int relation, std::ptrdiff_t bucket)>& ready = nullptr);

// Appends the stores, in the database file format, to `out`.
void writetext(std::string& out);
