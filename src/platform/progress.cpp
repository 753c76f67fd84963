/*
 * Keeps one progress line on standard error, its state held in a single function-local object. The
 * stage and count calls store what to show and then draw, which returns early until the line is
 * due. Wiping erases the line but leaves that state, so a later call can redraw it; clearing also
 * turns the terminal flag off, which stops those calls before they draw.
 */
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/platform.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct line {
  bool terminal = errterminal();
  clock_type::time_point start = clock_type::now();
  clock_type::time_point due = start + std::chrono::seconds(1);
  bool shown = false;
  const char* stage = "";
  int step = 0, steps = 0;
  std::int64_t count = -1;
  const char* unit = "";
  std::size_t width = 0;  // of the line as shown

  void draw() {
    const clock_type::time_point now = clock_type::now();
    if (now < due) return;
    // Moved on before the foreground test, so a background process also repeats that test only
    // every 200 ms.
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

}  // namespace

void progress_stage(const char* stage, int step, int steps) {
  line& l = state();
  if (!l.terminal) return;
  l.stage = stage;
  l.step = step;
  l.steps = steps;
  // -1 hides the count until the new stage reports one; 0 would be shown.
  l.count = -1;
  l.draw();
}

void progress_rows(std::int64_t rows) { state().counts(rows, " rows"); }

void progress_bytes(std::int64_t bytes) { state().counts(bytes >> 20, " MB read"); }

void progress_wipe() {
  line& l = state();
  if (!l.shown) return;
  std::fputs(wipeline(l.width).c_str(), stderr);
  std::fflush(stderr);
  l.shown = false;
}

void progress_clear() {
  state().terminal = false;
  progress_wipe();
}
