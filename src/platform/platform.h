// The console: the pause at the end of every run, and the progress line of long runs; and the
// machine's memory.
#pragma once

#include <cstddef>
#include <cstdint>

// Waits for one key press when standard input is a terminal and the process is in its
// foreground: the prompt goes to standard error, the key is read without echo and without
// Enter, and the terminal's settings are restored afterwards, also when a signal ends the wait.
// Stopped during the wait, it restores them first, and sets them again when continued in the
// foreground; continued in the background, it returns. Returns at once, printing nothing, when
// standard input is not a terminal or the process is a background job. On Windows it hands
// "PAUSE" to the command processor instead, and only when standard input is a console.
void szunet();

// The progress line: shown on standard error only when it is a terminal, the process is in its
// foreground, and the run has lasted over a second; rewritten in place at most a few times a
// second. Each call costs a clock read, and a drawing only when the line is due. Any thread may
// call these; one call goes at a time.
// The stage, with its step when `steps` > 0: "evaluating rule 3 of 40". Drops the count.
void progress_stage(const char* stage, int step, int steps);
// The count after the stage: ", 1200 rows", or the megabytes read, ", 35 MB read".
void progress_rows(std::int64_t rows);
void progress_bytes(std::int64_t bytes);
// Wipes the line if it is shown, and keeps it off for the rest of the run: called before any
// other text goes to the terminal.
void progress_clear();
// Wipes the line if it is shown, for a whole line of other text; it comes back, below that
// text, when it is next due.
void progress_wipe();

// The machine's physical memory in bytes; 0 when the system does not tell.
std::uint64_t physicalmemory();

// Hands back to the system the memory of the whole pages inside [p, p + bytes), whose contents
// the caller will not read again: they read as zeros if touched again. For a buffer whose
// contents are copied elsewhere before it is freed, so that the copy and the buffer are never
// held whole at once. Does nothing on Windows, where the pages stay until the buffer is freed.
void memory_discard(void* p, std::size_t bytes);

// Hands back to the system the large blocks that the program's allocator keeps for reuse, and
// starts anew to learn which sizes recur: for the end of a stage of the run whose sizes the next
// stages will not ask for. Does nothing where the program keeps the C library's allocator.
void memory_settle();

// Hands back to the system the free pages inside the C library's heap, which keeps them for
// its next small blocks: for the end of a stage that made and dropped many small blocks. Costs a
// walk of the heap's free blocks. Does nothing where the program keeps the C library's
// allocator, as memory_settle.
void memory_trim();
