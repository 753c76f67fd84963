// Cutting clause text into pieces, and telling variables from constants.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Splits a rule line at its first "<-": `head` gets what stands before it, `body` what stands
// after it. Without "<-" the whole line is the head and the body is empty.
void szabalyvago(std::string line, std::string& head, std::string& body);

// Cuts the first item off `body` at the first comma outside parentheses (the depth has no
// floor, so a stray ")" hides the commas after it). `item` gets the text before that comma and
// `body` keeps the text after it; without such a comma the item is the whole body.
void torzsvago(std::string& body, std::string& item);
// The same cut on views: no copy, so cutting a whole line costs time linear in its length.
void torzsvago(std::string_view& body, std::string_view& item);

// Cuts the first token off `text` at the first ",", "(" or ")", which is dropped.
void leszed(std::string& text, std::string& token);
void leszed(std::string_view& text, std::string_view& token);

// An atom such as p(X,'a') or a head such as r(X,Y), cut by leszed: `name` is the first token,
// `args` the tokens after it up to the first empty one. So an empty argument ends the list
// (p(X,,Y) has the one argument X), and so does the ")" that closes it. The views point into
// the text that was cut; nothing is interned, each caller interns what it keeps.
struct atomparts {
  std::string_view name;
  std::vector<std::string_view> args;
};
atomparts atomvago(std::string_view atom);

// Selection's own constant test for an argument: a leading apostrophe, a positive integer
// value or exactly "0". A negative one such as -3 names a column there, although everywhere
// else it is a number.
bool selconstant(std::string_view arg);

// The integer conversion of a term: leading white space, one optional sign, the longest run
// of decimal digits. The value is exact at any length: `digits` holds the run without its
// leading zeros, so zero is an empty run, and nothing wraps or saturates.
struct intval {
  bool negative = false;
  std::string_view digits;

  bool zero() const { return digits.empty(); }
};
intval toint(std::string_view term);
// -1, 0 or 1 as a is less than, equal to or greater than b.
int compare(const intval& a, const intval& b);

// A number: not starting with an apostrophe, and a non-zero integer value or exactly "0".
bool isnumber(std::string_view term);

// True when `term` is a variable: neither a quoted constant (a leading apostrophe) nor a number.
bool valt(std::string term);

// Splits an item at its first "=", "<" or ">" into the left term, the operator ("<", "=", ">",
// "<=", ">=", "<>", or empty when the item has none) and the right term.
void operatormeghatarozas(std::string item, std::string& left, std::string& op, std::string& right);
