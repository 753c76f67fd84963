#include <chrono>
#include <cstdio>
#include <string>

#include "platform/platform.h"

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#else
#include <unistd.h>
#endif

namespace {

using clock_type = std::chrono::steady_clock;

struct line {
  bool terminal = isatty(2) != 0;
  clock_type::time_point start = clock_type::now();
  clock_type::time_point due = start + std::chrono::seconds(1);
  bool shown = false;
  const char* stage = "";
  int rule = 0, rules = 0;
  std::int64_t rows = -1;

  void draw() {
    const clock_type::time_point now = clock_type::now();
    if (now < due) return;
    due = now + std::chrono::milliseconds(200);
    std::string text = "\r\x1b[K";  // back to the line's start, then wipe it
    text += stage;
    if (rules > 0) text += " rule " + std::to_string(rule) + " of " + std::to_string(rules);
    if (rows >= 0) text += ", " + std::to_string(rows) + " rows";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    shown = true;
  }
};

line& state() {
  static line l;
  return l;
}

}  // namespace

void progress_stage(const char* stage, int rule, int rules) {
  line& l = state();
  if (!l.terminal) return;
  l.stage = stage;
  l.rule = rule;
  l.rules = rules;
  l.rows = -1;
  l.draw();
}

void progress_rows(std::int64_t rows) {
  line& l = state();
  if (!l.terminal) return;
  l.rows = rows;
  l.draw();
}

void progress_clear() {
  line& l = state();
  if (!l.shown) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  l.shown = false;
}
