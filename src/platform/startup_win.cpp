#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h needs the types that windows.h declares.
#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <new>

#include "platform/startup.h"
#include "platform/wide_win.h"

namespace {

struct localfree {
  void operator()(LPWSTR* words) const { LocalFree(words); }
};

}  // namespace

// From the wide command line, not from argv: the narrow argv has passed through the ANSI code
// page, which cannot hold every name.
std::vector<std::string> startup(int, char**) {
  // In text mode the runtime would write each LF as CR LF, and our own CR LF as CR CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  const std::unique_ptr<LPWSTR, localfree> words(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!words) throw std::bad_alloc();  // it fails only when it cannot allocate
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    args.push_back(fromwide(words.get()[i]));
  return args;
}

std::string shownpath(const std::string& path) { return ansi(towide(path)); }
