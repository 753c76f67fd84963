/*
 * Cuts rule text into ever smaller pieces and classifies the terms that remain. A rule line is
 * split into head and body, items are cut off the front of the body, and an atom is broken into
 * name and arguments by repeated token cuts. The item and token cutters consume their first
 * argument, leaving the rest there for the next call. The number tests all rest on one integer
 * conversion, whose normal form also makes comparison possible without arithmetic. No state is
 * kept between calls, and views handed out point into the caller's text, which must outlive them.
 */
#include "text/text.h"

void szabalyvago(std::string line, std::string& head, std::string& body) {
  const std::size_t at = line.find("<-");
  if (at == std::string::npos) {
    head = std::move(line);
    body.clear();
    return;
  }
  // The body is copied out before the line is shortened, because resize drops that text.
  body = line.substr(at + 2);
  line.resize(at);
  head = std::move(line);
}

void torzsvago(std::string_view& body, std::string_view& item) {
  long depth = 0;
  for (std::size_t at = 0; at < body.size(); ++at) {
    const char ch = body[at];
    if (ch == '(') {
      ++depth;
    } else if (ch == ')') {
      // In "a)(b,c" the depth goes to -1 and back to 0, so the comma at index 4 still cuts.
      --depth;
    } else if (ch == ',' && depth == 0) {
      item = body.substr(0, at);
      body.remove_prefix(at + 1);
      return;
    }
  }
  item = body;
  body = {};
}

namespace {

// The string form of a cut: runs the view form, then takes the piece off the front of `text`.
// The piece is copied out first, since it points into `text`.
void cutfront(std::string& text, std::string& piece,
              void (*cut)(std::string_view&, std::string_view&)) {
  std::string_view rest = text, found;
  cut(rest, found);
  std::string copy(found);
  // What is left is always a tail of the text, so the difference in size counts the piece and its
  // separator: "a,b)" leaves "b)", and 4 - 2 = 2 characters go. Without a separator the rest is
  // empty and the whole text goes.
  text.erase(0, text.size() - rest.size());
  piece = std::move(copy);
}

}  // namespace

// The parameter type of cutfront selects the view overload here, so this does not call itself.
void torzsvago(std::string& body, std::string& item) { cutfront(body, item, torzsvago); }

void leszed(std::string_view& text, std::string_view& token) {
  // A plain loop: find_first_of searches its set with a call per byte of the text, and
  // this runs over every byte of every relation line.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p != end; ++p) {
    if (*p == ',' || *p == '(' || *p == ')') {
      token = std::string_view(begin, static_cast<std::size_t>(p - begin));
      text.remove_prefix(static_cast<std::size_t>(p - begin) + 1);
      return;
    }
  }
  token = text;
  text = {};
}

void leszed(std::string& text, std::string& token) { cutfront(text, token, leszed); }

atomparts atomvago(std::string_view atom) {
  atomparts parts;
  leszed(atom, parts.name);
  std::string_view token;
  while (true) {
    leszed(atom, token);
    // Used-up text yields empty tokens too, so the loop ends even when no ")" closes the atom.
    if (token.empty()) return parts;
    parts.args.push_back(token);
  }
}

intval toint(std::string_view term) {
  std::size_t at = 0;
  while (at < term.size() && (term[at] == ' ' || (term[at] >= '\t' && term[at] <= '\r')))
    ++at;
  intval v;
  if (at < term.size() && (term[at] == '+' || term[at] == '-')) {
    v.negative = term[at] == '-';
    ++at;
  }
  while (at < term.size() && term[at] == '0')
    ++at;
  const std::size_t start = at;
  while (at < term.size() && term[at] >= '0' && term[at] <= '9')
    ++at;
  v.digits = term.substr(start, at - start);
  if (v.digits.empty()) v.negative = false;  // -0 is zero
  return v;
}

// Relies on the digits having no leading zeros: the longer run is then the larger magnitude, and
// runs of equal length compare as text.
int compare(const intval& a, const intval& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int magnitude = 0;
  if (a.digits.size() != b.digits.size()) {
    magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
  } else {
    const int c = a.digits.compare(b.digits);
    magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return a.negative ? -magnitude : magnitude;
}

bool isnumber(std::string_view term) {
  if (!term.empty() && term.front() == '\'') return false;
  // Text without digits also converts to zero, so a real zero is recognised only by its exact
  // spelling.
  return !toint(term).zero() || term == "0";
}

bool selconstant(std::string_view arg) {
  if (!arg.empty() && arg.front() == '\'') return true;
  const intval v = toint(arg);
  return (!v.zero() && !v.negative) || arg == "0";
}

bool valt(std::string term) {
  // Tested first because isnumber is false for quoted terms too, and negating it alone would make
  // them variables.
  if (!term.empty() && term.front() == '\'') return false;
  return !isnumber(term);
}

void operatormeghatarozas(std::string item, std::string& left, std::string& op,
                          std::string& right) {
  const std::size_t at = item.find_first_of("=<>");
  if (at == std::string::npos) {
    left = std::move(item);
    op.clear();
    right.clear();
    return;
  }
  std::size_t len = 1;
  // The NUL stands in when the operator ends the item, so "X<" gets a one-character operator.
  const char next = at + 1 < item.size() ? item[at + 1] : '\0';
  if (item[at] == '<' && (next == '=' || next == '>')) len = 2;
  if (item[at] == '>' && next == '=') len = 2;
  op = item.substr(at, len);
  right = item.substr(at + len);
  item.resize(at);
  left = std::move(item);
}
