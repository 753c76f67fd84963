// ddb IN OUT: reads a database file, evaluates every rule once in file order, sorts every
// relation and removes its repeated rows, and writes the whole database to OUT.
#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "dbfile/dbfile.h"
#include "eval/eval.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/startup.h"
#include "relops/relops.h"
#include "store/store.h"

namespace {

int usage() {
  std::fwrite(usagetext, 1, sizeof usagetext - 1, stdout);
  std::fwrite(lineend.data(), 1, lineend.size(), stdout);
  std::fflush(stdout);
  return 0;  // a missing argument is no failure
}

int fail(const char* message, const std::string& path, const std::string& reason) {
  progress_clear();
  std::fprintf(stderr, "%s%s: %s%.*s", message, shownpath(path).c_str(), reason.c_str(),
               static_cast<int>(lineend.size()), lineend.data());
  return 1;
}

// Load, evaluate, finish, write. The output is touched only by the last step, so any failure
// before it leaves an existing output file as it was.
int run(const std::string& in, const std::string& out) {
  std::string reason;
  progress_stage("loading", 0, 0);
  loadwatch = progress_bytes;
  if (!LOAD(in, reason)) return fail(badinput, in, reason);
  // The pool's lookup table is needed again only if a rule brings a text of its own, and it
  // would otherwise sit beside the sort's keys at the run's peak.
  pool_idle();
  figyelo = progress_rows;
  for (int i = 0; i < szcount; ++i) {
    progress_stage("evaluating rule", i + 1, szcount);
    kiertekel(i);
  }
  figyelo = nullptr;
  sortwatch = progress_rows;
  for (int k = 0; k < tablcount; ++k) {
    progress_stage("sorting relation", k + 1, tablcount);
    mytable[k].sort();
    mytable[k].no_duplicate();
  }
  progress_stage("writing", 0, 0);
  if (!fajlba_ir(out, reason)) return fail(badoutput, out, reason);
  progress_clear();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A reader that goes away must show up as a write error with its message, not end the run
  // silently before the pause.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  int rc = 0;
  try {
    const std::vector<std::string> args = startup(argc, argv);
    rc = args.size() < 3 ? usage() : run(args[1], args[2]);
  } catch (const std::bad_alloc&) {
    progress_clear();
    std::fputs(nomemory, stderr);  // neither allocates
    std::fwrite(lineend.data(), 1, lineend.size(), stderr);
    rc = 1;
  }
  szunet();
  return rc;
}
