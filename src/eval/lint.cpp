// The checks behind the warnings. Nothing in a rule file is an error, so every slip gives an
// empty or short relation in silence; these checks walk a rule through the phases of its
// evaluation with the column names that the work table would get, and say where the rule's
// text and the relations it meets disagree. They never read a row.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "eval/eval.h"
#include "store/store.h"
#include "text/text.h"

namespace {

bool isblank(char ch) { return ch == ' ' || ch == '\t'; }

// Names are compared byte for byte, so a blank at either end makes another name: p(X, Y)
// names its second column ' Y'.
bool edgeblank(std::string_view name) {
  return !name.empty() && (isblank(name.front()) || isblank(name.back()));
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

std::string folded(std::string_view name) {
  std::string key;
  for (const char ch : name) {
    if (isblank(ch)) continue;
    key += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  return key;
}

// True when one text is the other with one character added, removed or replaced.
bool onechar(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  std::size_t same = 0;
  while (same < a.size() && a[same] == b[same])
    ++same;
  if (a.size() == b.size()) return same < a.size() && a.substr(same + 1) == b.substr(same + 1);
  return a.substr(same) == b.substr(same + 1);
}

// The name that `name` was most likely meant to be: the first of `names` that differs from it
// only by blanks or case, or else the first that differs by one character. The last test
// needs three characters on both sides, since short variables such as X and Y are all one
// character apart.
std::optional<std::string_view> near(std::string_view name,
                                     const std::vector<std::string_view>& names) {
  const std::string key = folded(name);
  for (const std::string_view n : names) {
    if (n != name && folded(n) == key) return n;
  }
  for (const std::string_view n : names) {
    if (std::min(n.size(), name.size()) >= 3 && onechar(n, name)) return n;
  }
  return std::nullopt;
}

std::string didyoumean(std::string_view name, const std::vector<std::string_view>& names) {
  const std::optional<std::string_view> meant = near(name, names);
  return meant ? "; did you mean " + quoted(*meant) + "?" : "";
}

std::string counted(std::int64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

bool isatom(std::string_view item) { return !item.empty() && item.back() == ')'; }

// A variable that looks like a number: 00, -0, 0.5. Only 0 itself and terms of a non-zero
// integer value are numbers.
bool numberlike(std::string_view term) {
  if (!term.empty() && (term.front() == '+' || term.front() == '-')) term.remove_prefix(1);
  return !term.empty() && term.front() >= '0' && term.front() <= '9';
}

// One rule, walked through the phases in the order the evaluation runs them.
class check {
 public:
  check(int i, const std::unordered_map<std::string, std::vector<int>>& derivers)
      : index(i), rule(sz[i]), heads(derivers), head(atomvago(rule.head).name) {}

  std::vector<warning> run() {
    blanks(head);
    for (int j = 0; j < rule.bodycount; ++j) {
      if (isatom(rule.body[j].text)) atom(rule.body[j].text);
    }
    std::vector<bool> bound(static_cast<std::size_t>(rule.bodycount), false);
    equalities(bound);
    for (int j = 0; j < rule.bodycount; ++j) {
      if (!bound[static_cast<std::size_t>(j)] && !isatom(rule.body[j].text)) {
        comparison(rule.body[j].text);
      }
    }
    for (const std::string_view term : atomvago(rule.head).args) {
      if (has(term)) {
        blanks(term);
      } else {
        say("head term " + quoted(term) + note(term) +
            " names no column of the body, so relation " + quoted(head) + " gets no column for it" +
            didyoumean(term, columnviews()));
      }
    }
    return std::move(found);
  }

 private:
  void say(std::string text) { found.push_back({rule.line, std::move(text)}); }

  std::vector<std::string_view> columnviews() const { return {columns.begin(), columns.end()}; }

  bool has(std::string_view name) const { return names.count(std::string(name)) != 0; }

  void bind(std::string_view name) {
    if (names.insert(std::string(name)).second) columns.emplace_back(name);
  }

  // What a name that names nothing may hide; said once per name.
  std::string note(std::string_view name) {
    if (edgeblank(name)) {
      said.insert(std::string(name));
      return " (blanks are part of names)";
    }
    return numberlike(name) ? " (a name, not a number)" : "";
  }

  void blanks(std::string_view name) {
    if (!edgeblank(name) || !said.insert(std::string(name)).second) return;
    const bool front = isblank(name.front()), back = isblank(name.back());
    const bool all = std::all_of(name.begin(), name.end(), isblank);
    say(quoted(name) +
        (all             ? " is all blanks"
         : front && back ? " begins and ends with a blank"
         : front         ? " begins with a blank"
                         : " ends with a blank") +
        ", and blanks are part of names");
  }

  void atom(std::string_view item) {
    const auto [name, args] = atomvago(item);
    const int k = tableID(std::string(name));
    if (k < 0) {
      missing(name, item);
    } else {
      blanks(name);
      const tablazat& t = mytable[k];
      const auto count = static_cast<std::int64_t>(args.size());
      if (count > t.colcount) {
        const bool constant = std::any_of(args.begin() + t.colcount, args.end(), selconstant);
        const std::int64_t extra = count - t.colcount;
        say(quoted(item) + " has " + counted(count, "argument") + ", but relation " + quoted(name) +
            " has " + counted(t.colcount, "column") + ", so " +
            (constant ? "no row matches it"
             : extra == 1
                 ? "its last argument reads as the empty text"
                 : "its last " + std::to_string(extra) + " arguments read as empty texts"));
      }
    }
    for (const std::string_view arg : args) {
      blanks(arg);
      if (isnumber(arg) && !selconstant(arg)) {
        say("in " + quoted(item) + ", " + quoted(arg) +
            " is a variable, not a number: in an atom only 0 and positive numbers are "
            "constants, so it matches any cell");
      }
      bind(arg);
    }
  }

  // The first rule after this one whose head names `name`, or null.
  const szabaly* laterrule(std::string_view name) const {
    const auto rules = heads.find(std::string(name));
    if (rules == heads.end()) return nullptr;
    const auto next = std::upper_bound(rules->second.begin(), rules->second.end(), index);
    return next == rules->second.end() ? nullptr : &sz[*next];
  }

  void missing(std::string_view name, std::string_view item) {
    std::string text;
    if (name == head) {
      text = "relation " + quoted(name) + note(name) + " does not exist yet, so " + quoted(item) +
             " gives no rows: this rule derives it, but stores its rows only after it has run";
    } else if (const szabaly* later = laterrule(name)) {
      text = "relation " + quoted(name) + note(name) + " does not exist yet, so " + quoted(item) +
             " gives no rows: the rule on line " + std::to_string(later->line) +
             " derives it, but every rule runs once, in file order";
    } else {
      text = "there is no relation " + quoted(name) + note(name) + ", so " + quoted(item) +
             " gives no rows";
    }
    std::vector<std::string_view> relations;
    for (int k = 0; k < tablcount; ++k)
      relations.push_back(mytable[k].name);
    say(text + didyoumean(name, relations));
  }

  // Binds in passes, as the evaluation does, so that an equality may use what a later one
  // binds. Marks the bound ones; the rest go on to the comparisons.
  void equalities(std::vector<bool>& bound) {
    std::string left, op, right;
    for (bool more = true; more;) {
      more = false;
      for (int j = 0; j < rule.bodycount; ++j) {
        const std::string& item = rule.body[j].text;
        if (bound[static_cast<std::size_t>(j)] || isatom(item)) continue;
        operatormeghatarozas(item, left, op, right);
        if (op != "=" || (valt(right) && !has(right))) continue;
        blanks(left);
        blanks(right);
        bind(left);
        bound[static_cast<std::size_t>(j)] = true;
        more = true;
      }
    }
  }

  void comparison(const std::string& item) {
    std::string left, op, right;
    operatormeghatarozas(item, left, op, right);
    if (op.empty()) {
      // An empty item is what an empty body or a doubled comma leaves; it does nothing either,
      // but nobody wrote it to do something.
      if (!item.empty()) {
        say(quoted(item) +
            " is neither an atom (it does not end in ')') nor an equality or comparison, "
            "so it changes nothing");
      }
      return;
    }
    if (op == "=") {
      say("nothing binds " + quoted(right) + note(right) + ", so " + quoted(item) + " compares " +
          quoted(left) + " with the empty text" + didyoumean(right, columnviews()));
      return;
    }
    for (const std::string& term : {left, right}) {
      if (!valt(term)) {
        // A number's blanks do not change its value.
        if (!isnumber(term)) blanks(term);
      } else if (has(term)) {
        blanks(term);
      } else {
        say(quoted(term) + note(term) + " names no column, so " + quoted(item) +
            " reads it as the empty text" + didyoumean(term, columnviews()));
      }
    }
  }

  const int index;
  const szabaly& rule;
  const std::unordered_map<std::string, std::vector<int>>& heads;
  const std::string_view head;
  // The work table's column names so far, in the order they came, and as a set. Owned: an
  // equality's left term is cut into a string of its own.
  std::vector<std::string> columns;
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> said;  // names whose blanks have been pointed out
  std::vector<warning> found;
};

}  // namespace

linter::linter() {
  for (int i = 0; i < szcount; ++i)
    heads[std::string(atomvago(sz[i].head).name)].push_back(i);
}

std::vector<warning> linter::blocks() const {
  std::vector<warning> found;
  for (int k = 0; k < tablcount; ++k) {
    const tablazat& t = mytable[k];
    if (t.line == 0 || t.fewest == t.most) continue;
    const bool lose = t.most > t.colcount, pad = t.fewest < t.colcount;
    const char* effect = lose && pad ? "longer lines lose cells and shorter ones get empty cells"
                         : lose      ? "longer lines lose cells"
                                     : "shorter lines get empty cells";
    found.push_back({t.line, "the lines of relation " + quoted(t.name) + " hold " +
                                 std::to_string(t.fewest) + " to " + std::to_string(t.most) +
                                 " cells (column names included), and the last line sets the "
                                 "column count to " +
                                 std::to_string(t.colcount) + ", so " + effect});
  }
  return found;
}

std::vector<warning> linter::rule(int i) const { return check(i, heads).run(); }
