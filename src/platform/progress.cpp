/*
 * Shows one status line on standard error while the program works. The progress functions share a
 * single record behind one mutex; a new stage or count is stored first and drawn only when a
 * redraw is due. No timer redraws the line, so a value held back waits for a later call.
 */
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/platform.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct line {
  bool terminal = errterminal();
  clock_type::time_point start = clock_type::now();
  // Counted from the first progress call, which makes the record: work that ends within a second
  // shows no line.
  clock_type::time_point due = start + std::chrono::seconds(1);
  bool shown = false;
  // Kept as a pointer and read again at later draws, so the text must stay valid.
  const char* stage = "";
  int step = 0, steps = 0;
  std::int64_t count = -1;
  const char* unit = "";
  std::size_t width = 0;  // of the line as shown

  void draw() {
    const clock_type::time_point now = clock_type::now();
    if (now < due) return;
    // Moved on before the foreground check, so a job in the background also asks at most once in
    // 200 ms.
    due = now + std::chrono::milliseconds(200);
    if (!errforeground()) return;
    std::string text = stage;
    if (steps > 0) text += " " + std::to_string(step) + " of " + std::to_string(steps);
    if (count >= 0) text += ", " + std::to_string(count) + unit;
    std::fputs((wipeline(width) + text).c_str(), stderr);
    width = text.size();
    std::fflush(stderr);
    shown = true;
  }

  void wipe() {
    if (!shown) return;
    std::fputs(wipeline(width).c_str(), stderr);
    std::fflush(stderr);
    shown = false;
  }

  void counts(std::int64_t n, const char* what) {
    if (!terminal) return;
    count = n;
    unit = what;
    draw();
  }
};

line& state() {
  static line l;
  return l;
}

// The sorting of the last relations reports its stages while the first ones are written, and
// the writing to a terminal turns the line off: one caller at a time.
std::mutex& guard() {
  static std::mutex m;
  return m;
}

}  // namespace

void progress_stage(const char* stage, int step, int steps) {
  const std::lock_guard<std::mutex> hold(guard());
  line& l = state();
  if (!l.terminal) return;
  l.stage = stage;
  l.step = step;
  l.steps = steps;
  l.count = -1;
  l.draw();
}

void progress_rows(std::int64_t rows) {
  const std::lock_guard<std::mutex> hold(guard());
  state().counts(rows, " rows");
}

void progress_bytes(std::int64_t bytes) {
  const std::lock_guard<std::mutex> hold(guard());
  // The shift rounds down: 5,000,000 bytes show as 4 MB.
  state().counts(bytes >> 20, " MB read");
}

void progress_wipe() {
  const std::lock_guard<std::mutex> hold(guard());
  state().wipe();
}

void progress_clear() {
  const std::lock_guard<std::mutex> hold(guard());
  line& l = state();
  // Later stages and counts now return early, whereas after progress_wipe the next draw brings the
  // line back.
  l.terminal = false;
  l.wipe();
}
