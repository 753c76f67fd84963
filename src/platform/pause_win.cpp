#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

// Only a console can deliver the key that ends the wait. _isatty is true for NUL as well, and a
// script or a pipeline must neither be held nor find the prompt in its standard output.
void szunet() {
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) == 0) return;
  std::fflush(nullptr);  // what is written before the prompt shows before it
  std::system("PAUSE");
}
