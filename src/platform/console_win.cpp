#include <windows.h>

#include <cstdlib>

#include "platform/console.h"

namespace {

HANDLE err = INVALID_HANDLE_VALUE;
DWORD saved = 0;
bool sequences = false;

// The console's mode belongs to the console, not to us: it outlives the run.
void restore() { SetConsoleMode(err, saved); }

}  // namespace

bool errterminal() {
  err = GetStdHandle(STD_ERROR_HANDLE);
  if (GetConsoleMode(err, &saved) == 0) return false;
  if ((saved & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
    sequences = true;
  } else if (SetConsoleMode(err, saved | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
    sequences = true;
    std::atexit(restore);
  }
  return true;
}

// A console has no background jobs that the line could disturb.
bool errforeground() { return true; }

// An older console shows the escape sequence as text: there the line is overwritten with
// blanks instead.
std::string wipeline(std::size_t width) {
  if (sequences) return "\r\x1b[K";
  return "\r" + std::string(width, ' ') + "\r";
}
