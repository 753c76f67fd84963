#include <unistd.h>

#include "platform/console.h"

bool errterminal() { return isatty(STDERR_FILENO) != 0; }

// A background job's line would land in the middle of the shell's, and with `stty tostop` the
// write would stop the job.
bool errforeground() { return tcgetpgrp(STDERR_FILENO) == getpgrp(); }

std::string wipeline(std::size_t) { return "\r\x1b[K"; }  // to the line's start, then wipe it
