// The terminal the progress line is drawn on: standard error.
#pragma once

#include <cstddef>
#include <string>

// Whether standard error is a terminal (on Windows: a console), where a line can be redrawn
// in place. Asked once, before the first wipeline.
bool errterminal();

// Whether the process may draw on that terminal now. Cost: one system call.
bool errforeground();

// The text that takes the cursor back to the start of a line showing `width` characters and
// blanks that line.
std::string wipeline(std::size_t width);
