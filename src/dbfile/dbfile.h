// The database file: its loader and its writer.
#pragma once

#include <string>
#include <string_view>

// Reads the database file at `path` and appends its rules to sz and its relations to mytable.
// Returns false with the system's reason in `reason` when the file cannot be opened or read;
// the stores may then hold part of it. A carriage return just before a line end is dropped.
bool LOAD(std::string path, std::string& reason);

// The same reading, from database text held in memory.
void loadtext(std::string_view data);

// Writes both stores to `path` in the database file format. A regular file (or a new one) is
// replaced whole: the text goes to a temporary file beside it, which is synced and renamed
// over the path, so a failure leaves the old file as it was and no temporary behind. A
// symbolic link is followed. A standard stream (/dev/stdout, /dev/fd/N) and an existing file
// that is not regular (a pipe, a device) are written directly. Returns false with the
// system's reason in `reason` on any failure to create or write.
bool fajlba_ir(std::string path, std::string& reason);

// Appends the stores, in the database file format, to `out`.
void writetext(std::string& out);
