// ddb IN OUT: reads a database file, evaluates every rule once in file order, sorts every
// relation and removes its repeated rows, and writes the whole database to OUT.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbfile/dbfile.h"
#include "eval/eval.h"
#include "eval/finisher.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/startup.h"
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

// Text for standard error, with the platform's line ends.
void say(std::string_view text) {
  while (true) {
    const std::size_t end = text.find('\n');
    std::fwrite(text.data(), 1, std::min(end, text.size()), stderr);
    if (end == std::string_view::npos) return;
    std::fwrite(lineend.data(), 1, lineend.size(), stderr);
    text.remove_prefix(end + 1);
  }
}

// The warnings, shown as each stage meets them, and with --explain the per-rule report at the
// end. A person at a console gets the warnings; scripts, pipes and files get the silent
// standard error they always had, unless they ask. Neither the output file nor the exit code
// depends on any of this, and when nobody looks it costs a few tests per rule.
class explainer {
 public:
  using clock_type = std::chrono::steady_clock;

  explainer(const std::string& inpath, bool wanted)
      : in(inpath), explain(wanted), warn(wanted || (errterminal() && errforeground())) {}

  void loaded() {
    if (explain) loadms = lap();
    if (!warn) return;
    lint.emplace();
    show(lint->blocks());
  }

  // Call around the evaluation of rule i. Its warnings are found just before it runs, against
  // the relations it is about to meet.
  void before(int i) {
    if (warn) show(lint->rule(i));
    if (!explain) return;
    rules.push_back({i, {}, 0, 0});
    lap();
  }
  phaserows* rows() { return explain ? &rules.back().rows : nullptr; }
  void after() {
    if (!explain) return;
    ruletime& r = rules.back();
    r.ms = lap();
    r.added = newrows(r.rule, r.rows.stored);
    lap();  // the count is no part of the rule's time nor of the next stage's
  }

  // The sorting ended at `at`; the writing, which started with its first relation, went on
  // past it.
  void finished(clock_type::time_point at) {
    if (!explain) return;
    finishms = std::chrono::duration<double, std::milli>(at - since).count();
    since = at;
  }

  void written() {
    if (explain) say(report(rules, loadms, finishms, lap()));
  }

 private:
  // Milliseconds since the last lap.
  double lap() {
    const clock_type::time_point now = clock_type::now();
    const double ms = std::chrono::duration<double, std::milli>(now - since).count();
    since = now;
    return ms;
  }

  // In the form editors understand: IN:LINE: warning: TEXT.
  void show(const std::vector<warning>& found) {
    if (found.empty()) return;
    progress_wipe();
    for (const warning& w : found)
      say(shownpath(in) + ":" + std::to_string(w.line) + ": warning: " + w.text + "\n");
  }

  const std::string& in;
  const bool explain, warn;
  std::optional<linter> lint;
  std::vector<ruletime> rules;
  clock_type::time_point since = clock_type::now();
  double loadms = 0, finishms = 0;
};

// Load, evaluate, finish, write; the writing starts with the first relation sorted. An output
// file is replaced only once all of it is written, and an output written where it stands only
// once every relation is final: a failure before the writing leaves an existing output as it
// was.
int run(const std::string& in, const std::string& out, bool explain) {
  std::string reason;
  explainer told(in, explain);
  progress_stage("loading", 0, 0);
  // A relation that no rule names is only sorted, cleared and written: its rows stay text.
  // After each piece of the input the allocator's kept blocks go: the load's lists grow to
  // their size over its first pieces and keep it, and the blocks that their growth left, of
  // sizes that recur from list to list, would stand beside the load's tables to its end.
  const auto piece = [](std::int64_t bytes) {
    progress_bytes(bytes);
    memory_settle();
  };
  if (!LOAD(in, reason, piece, true)) return fail(badinput, in, reason);
  told.loaded();
  // The pool's lookup table serves only texts still to come, and after the load those are the
  // few that the rules name: they are kept beside it, and it goes before the evaluation, whose
  // joins make the run's peak on most rule files.
  pool_idle(ruletexts());
  // The blocks that the load's batches took again and again are kept for reuse: the rules ask
  // for other sizes, and kept they would stand beside the rules' tables and the sort's keys.
  // So would the pages that the heap keeps of the load's small lists, which come and go by the
  // thousand (at a million rows 1.5-2.8 MiB of them, beside selection's sort at its peak).
  memory_settle();
  memory_trim();
  {
    // Indexes kept for later rules trade memory for time: they may take a quarter of the
    // machine's memory at most, and leave the rest to the work that needs it.
    const keptjoins indexes(static_cast<std::size_t>(physicalmemory() / 4));
    for (int i = 0; i < szcount; ++i) {
      progress_stage("evaluating rule", i + 1, szcount);
      told.before(i);
      kiertekel(i, told.rows(), terv::join, progress_rows);
      told.after();
    }
  }
  // A text that the rules' list missed made the evaluation build its part of the table again:
  // no text comes after this, and the table would otherwise sit beside the sort's keys.
  pool_idle();
  // Once every relation is sorted, the allocator's kept blocks serve nothing more: the writer
  // reuses its own texts from table to table. Left kept, they went at the writing's end, pushed
  // out one by one by the writer's last frees on the writing thread, before the output was
  // closed (path at ten million rows: 36-38 ms of unmapping there, 4-6 ms with them handed back
  // here, on the sorting thread while the writing goes on).
  finisher sorts([](int k, int n) { progress_stage("sorting relation", k + 1, n); }, progress_rows,
                 [] {
                   progress_stage("writing", 0, 0);
                   memory_settle();
                 });
  const bool written =
      fajlba_ir(out, reason, [&](int k, std::ptrdiff_t bucket) { sorts.await(k, bucket); });
  // A sort that runs out of memory ends the run as it did before the output was opened.
  if (tablcount > 0) sorts.await(tablcount - 1);
  if (!written) return fail(badoutput, out, reason);
  told.finished(sorts.endtime());
  progress_clear();
  told.written();
  return 0;
}

// Arguments after the two files are ignored, all but this one of ours.
bool explaining(const std::vector<std::string>& args) {
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--explain") return true;
  }
  return false;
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
    rc = args.size() < 3 ? usage() : run(args[1], args[2], explaining(args));
  } catch (const std::bad_alloc&) {
    progress_clear();
    std::fputs(nomemory, stderr);  // neither allocates
    std::fwrite(lineend.data(), 1, lineend.size(), stderr);
    rc = 1;
  }
  szunet();
  return rc;
}
