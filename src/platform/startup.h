// What the start of a run needs from the platform: its arguments, and standard streams that
// pass the program's bytes through unchanged.
#pragma once

#include <string>
#include <vector>

// Returns the arguments, the program's name first. On Windows they come from the wide command
// line, as UTF-8 (utf16.h), so that a file name outside the ANSI code page reaches the program,
// and standard output and error are switched to binary, so that the messages' bytes and line
// ends go out as written. Elsewhere: argv as given, and nothing else changes.
std::vector<std::string> startup(int argc, char** argv);

// A path as a message shows it: on Windows in the ANSI code page, like the message texts;
// elsewhere as given.
std::string shownpath(const std::string& path);
