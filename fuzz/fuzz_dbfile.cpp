// The loader and the writer on arbitrary bytes.
//
// Two properties are checked. First, what the loader stores must equal what a plain model of
// the format makes of the same bytes: a list of lines, cut the obvious way. Second, the
// writer's text must read back as what was written. That holds only for stores without the
// spots that the format cannot carry, and those do occur in loaded stores, so the check is
// exact rather than "the second text is a fixed point": a last data row ending in an empty
// cell loses one column per round, so "\np(a,b)\n,,,\n" is written four times before the text
// settles, and a row of one empty cell turns into a block end and the line after it into the
// first line of a block.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dbfile/dbfile.h"
#include "store/store.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "fuzz_dbfile: %s\n--- text (%zu bytes) ---\n", what, text.size());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputs("\n---\n", stderr);
  std::abort();
}

struct modelrule {
  std::string head;
  std::vector<std::string> items;
};

struct modelrelation {
  std::string name;
  std::vector<std::vector<std::string>> rows;  // the header row first, each as cut
  std::size_t cols = 0;
};

struct model {
  std::vector<modelrule> rules;
  std::vector<modelrelation> relations;
};

// Every "," "(" and ")" ends a token; one at the very end adds no empty token.
std::vector<std::string> tokens(std::string_view line) {
  std::vector<std::string> out;
  while (!line.empty()) {
    const std::size_t at = line.find_first_of(",()");
    out.emplace_back(line.substr(0, at));
    line = at == std::string_view::npos ? std::string_view() : line.substr(at + 1);
  }
  return out;
}

// Items end at a comma where the parentheses since the item's start balance; an empty body
// still gives one empty item.
std::vector<std::string> items(std::string_view body) {
  std::vector<std::string> out;
  do {
    long depth = 0;
    std::size_t at = 0;
    for (; at < body.size(); ++at) {
      if (body[at] == '(') ++depth;
      if (body[at] == ')') --depth;
      if (body[at] == ',' && depth == 0) break;
    }
    out.emplace_back(body.substr(0, at));
    body = at == body.size() ? std::string_view() : body.substr(at + 1);
  } while (!body.empty());
  return out;
}

model modelload(std::string_view data) {
  std::vector<std::string_view> lines;
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    if (end == std::string_view::npos) {
      // The end of the text ends the last line as a line end would, carriage return and all.
      if (data.back() == '\r') data.remove_suffix(1);
      lines.push_back(data);
      break;
    }
    std::string_view line = data.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    data.remove_prefix(end + 1);
  }
  model m;
  std::size_t at = 0;
  for (; at < lines.size() && !lines[at].empty(); ++at) {
    const std::size_t arrow = lines[at].find("<-");
    if (arrow == std::string_view::npos) {
      m.rules.push_back({std::string(lines[at]), {""}});
    } else {
      m.rules.push_back(
          {std::string(lines[at].substr(0, arrow)), items(lines[at].substr(arrow + 2))});
    }
  }
  ++at;  // the empty line that ends the rules
  while (at < lines.size()) {
    modelrelation rel;
    std::vector<std::string> first = tokens(lines[at++]);
    if (!first.empty()) {
      rel.name = first.front();
      first.erase(first.begin());
    }
    rel.rows.push_back(std::move(first));
    while (at < lines.size() && !lines[at].empty())
      rel.rows.push_back(tokens(lines[at++]));
    ++at;  // the block's empty line, or past the end
    rel.cols = rel.rows.back().size();
    m.relations.push_back(std::move(rel));
  }
  return m;
}

void checkmodel(std::string_view data) {
  const model m = modelload(data);
  if (static_cast<std::size_t>(szcount) != m.rules.size() || sz.size() != m.rules.size()) {
    fail("rule count differs from the model", data);
  }
  for (std::size_t k = 0; k < m.rules.size(); ++k) {
    const szabaly& rule = sz[k];
    if (rule.head != m.rules[k].head) fail("rule head differs from the model", data);
    if (static_cast<std::size_t>(rule.bodycount) != m.rules[k].items.size() ||
        rule.body.size() < m.rules[k].items.size()) {
      fail("rule body count differs from the model", data);
    }
    for (std::size_t i = 0; i < m.rules[k].items.size(); ++i) {
      if (rule.body[i].text != m.rules[k].items[i]) fail("body item differs from the model", data);
      if (rule.body[i].used) fail("a loaded body item is marked used", data);
    }
  }
  if (static_cast<std::size_t>(tablcount) != m.relations.size() ||
      mytable.size() != m.relations.size()) {
    fail("relation count differs from the model", data);
  }
  for (std::size_t k = 0; k < m.relations.size(); ++k) {
    const tablazat& t = mytable[k];
    const modelrelation& want = m.relations[k];
    if (t.name != want.name) fail("relation name differs from the model", data);
    if (static_cast<std::size_t>(t.rowcount) != want.rows.size() ||
        static_cast<std::size_t>(t.colcount) != want.cols) {
      fail("relation counts differ from the model", data);
    }
    if (t.cell.size() != want.rows.size() * want.cols) fail("grid size is not rows x cols", data);
    for (std::size_t r = 0; r < want.rows.size(); ++r) {
      for (std::size_t c = 0; c < want.cols; ++c) {
        const std::string_view cell =
            c < want.rows[r].size() ? std::string_view(want.rows[r][c]) : std::string_view();
        if (textof(t.at(static_cast<std::int64_t>(r), static_cast<std::int64_t>(c))) != cell) {
          fail("cell differs from the model", data);
        }
      }
    }
  }
}

bool endscr(std::string_view s) { return !s.empty() && s.back() == '\r'; }

// True when the stores, which the loader made, hold something that writing and reading back
// changes: a line end after a carriage return drops it; a rule's empty last item becomes a
// trailing comma, which adds no item; an empty data line ends the block; and the last data
// line sets the column count, which a trailing comma makes one smaller. A header line always
// ends with ")", and loaded texts hold no separator, so nothing else can change.
bool lossy() {
  for (int k = 0; k < szcount; ++k) {
    const szabaly& rule = sz[k];
    const std::string& last = rule.body[static_cast<std::size_t>(rule.bodycount) - 1].text;
    if (endscr(last) || (rule.bodycount > 1 && last.empty())) return true;
  }
  for (int k = 0; k < tablcount; ++k) {
    const tablazat& t = mytable[k];
    for (std::int64_t r = 1; r < t.rowcount; ++r) {
      if (t.colcount == 0) return true;
      const std::string_view lastcell = textof(t.at(r, t.colcount - 1));
      if (endscr(lastcell)) return true;
      if (lastcell.empty() && (t.colcount == 1 || r == t.rowcount - 1)) return true;
    }
  }
  return false;
}

void reset() {
  store_clear();
  pool_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string data(reinterpret_cast<const char*>(bytes), size);
  reset();
  loadtext(data);
  checkmodel(data);
  bool keeps = !lossy();
  std::string out1;
  writetext(out1);

  reset();
  loadtext(out1);
  checkmodel(out1);
  std::string out2;
  writetext(out2);
  if (keeps && out2 != out1) fail("written text of lossless stores did not read back", out1);

  // A few rounds more: every text on the way must keep the same promise, until it settles.
  std::string cur = std::move(out2), next;
  keeps = !lossy();
  for (int round = 0; round < 4 && cur != out1; ++round) {
    reset();
    loadtext(cur);
    checkmodel(cur);
    next.clear();
    writetext(next);
    if (keeps && next != cur) fail("written text of lossless stores did not read back", cur);
    keeps = !lossy();
    out1 = std::move(cur);
    cur = std::move(next);
  }
  reset();
  return 0;
}
