// Where the program keeps the C library's allocator (Windows, the sanitizer and fuzzing builds),
// it keeps no blocks of its own to hand back.
#include "platform/platform.h"

void memory_settle() {}
void memory_trim() {}
