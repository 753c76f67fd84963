/*
 * Checks the cutting, classifying and comparing functions against tables of inputs and expected
 * results. Each table is walked by a loop whose failure messages show the input concerned. For the
 * cutters, both the piece handed out and the text left behind are compared, since the next call
 * starts from that remainder. The tests share no state and can run in any order.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(text, SzabalyvagoSplitsAtTheFirstArrow) {
  struct Case {
    std::string line, head, body;
  };
  // In "a<<-b" the arrow is found at index 2, so the first "<" stays with the head.
  const Case cases[] = {
      {"p(X,Y)<-q(X),r(Y)", "p(X,Y)", "q(X),r(Y)"},
      {"a<b<-c", "a<b", "c"},
      {"a<<-b", "a<", "b"},
      {"x<-y<-z", "x", "y<-z"},
      {"p(a)", "p(a)", ""},
      {"<-q(X)", "", "q(X)"},
      {"p<", "p<", ""},
      {"", "", ""},
      {"p(X) <- q(X)", "p(X) ", " q(X)"},
  };
  for (const Case& c : cases) {
    // The preset text exposes an output that is not overwritten: for "p(a)" the body has to come
    // back empty, not as "old".
    std::string head = "old", body = "old";
    const std::string line = c.line;
    szabalyvago(line, head, body);
    EXPECT_EQ(head, c.head) << "line: " << c.line;
    EXPECT_EQ(body, c.body) << "line: " << c.line;
    // The function moves from its parameter, which is its own copy, so the caller's line must come
    // through intact.
    EXPECT_EQ(line, c.line);
  }
}

TEST(text, TorzsvagoCutsAtTheFirstCommaOutsideParentheses) {
  struct Case {
    std::string body, item, rest;
  };
  // The second and third rows take the remainder of the row before as input, as a caller's loop
  // would. In "q(X,r(Y),s" the depth reaches 2 and falls back only to 1, so neither comma cuts. In
  // "a),b,c" it stays at -1 with the same result.
  const Case cases[] = {
      {"q(X,Y),r(Y),X<5", "q(X,Y)", "r(Y),X<5"},
      {"r(Y),X<5", "r(Y)", "X<5"},
      {"X<5", "X<5", ""},
      {"a,,b", "a", ",b"},
      {",b", "", "b"},
      {"a),b,c", "a),b,c", ""},
      {"a)(b,c", "a)(b", "c"},
      {"q(X,r(Y),s", "q(X,r(Y),s", ""},
      {"", "", ""},
      {"X='a,b'", "X='a", "b'"},
  };
  for (const Case& c : cases) {
    std::string body = c.body, item = "old";
    torzsvago(body, item);
    EXPECT_EQ(item, c.item) << "body: " << c.body;
    EXPECT_EQ(body, c.rest) << "body: " << c.body;
    // The string form wraps the view form, so running both on one input also checks how the
    // wrapper erases the consumed front.
    std::string_view view = c.body, piece;
    torzsvago(view, piece);
    EXPECT_EQ(piece, c.item) << "view of: " << c.body;
    EXPECT_EQ(view, c.rest) << "view of: " << c.body;
  }
}

TEST(text, LeszedHandsOutOneTokenPerCall) {
  struct Case {
    std::string in, token, rest;
  };
  // The first four rows follow "name(a,b)" until nothing is left. "()" gives an empty token while
  // ")" still remains, so an empty token alone does not mean that the text is used up.
  const Case cases[] = {
      {"name(a,b)", "name", "a,b)"},
      {"a,b)", "a", "b)"},
      {"b)", "b", ""},
      {"", "", ""},
      {"a,b", "a", "b"},
      {"()", "", ")"},
      {")", "", ""},
      {"p(a),q(b)", "p", "a),q(b)"},
      {"a),q(b)", "a", ",q(b)"},
      {",q(b)", "", "q(b)"},
      {"plain", "plain", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.in, token = "old";
    leszed(text, token);
    EXPECT_EQ(token, c.token) << "in: " << c.in;
    EXPECT_EQ(text, c.rest) << "in: " << c.in;
  }
  // Called again and again, it hands the tokens out one by one, then empty ones.
  std::string text = "name(a,b)", token;
  std::vector<std::string> got;
  // Three calls use up the text; the last two run on an empty string and must keep giving empty
  // tokens.
  for (int i = 0; i < 5; ++i) {
    leszed(text, token);
    got.push_back(token);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"name", "a", "b", "", ""}));
  EXPECT_EQ(text, "");
}

TEST(text, AtomvagoEndsTheArgumentsAtTheFirstEmptyOne) {
  struct Case {
    std::string atom, name;
    std::vector<std::string> args;
  };
  // Parentheses only separate tokens here and are not matched. In "p(a,q(b),c)" the ")" after b is
  // followed directly by a comma, which makes an empty token, so c is never reached. In "p(a,b)x"
  // no empty token comes before x, so x counts as an argument.
  const Case cases[] = {
      {"p(X,'a')", "p", {"X", "'a'"}},
      {"p(X,,Y)", "p", {"X"}},
      {"p(,X)", "p", {}},
      {"p()", "p", {}},
      {"r", "r", {}},
      {"", "", {}},
      {"(X)", "", {"X"}},
      {"p( X ,Y)", "p", {" X ", "Y"}},
      {"p(a)(b)", "p", {"a"}},
      {"p(a,b)x", "p", {"a", "b", "x"}},
      {"p(a,q(b),c)", "p", {"a", "q", "b"}},
  };
  for (const Case& c : cases) {
    const atomparts parts = atomvago(c.atom);
    EXPECT_EQ(parts.name, c.name) << "atom: " << c.atom;
    // The arguments are views into the case's own string, which outlives them; they are copied
    // into strings to match the expected type.
    EXPECT_EQ(std::vector<std::string>(parts.args.begin(), parts.args.end()), c.args)
        << "atom: " << c.atom;
  }
}

TEST(text, SelconstantTakesNegativeNumbersForColumns) {
  struct Case {
    std::string arg;
    bool constant;
  };
  // "007" has the value 7 and passes, while "00" and "-0" convert to zero without being spelled
  // "0" and fail.
  const Case cases[] = {{"'a", true},  {"0", true},   {"5", true},  {"+5", true}, {"007", true},
                        {"-3", false}, {"00", false}, {"X", false}, {"", false},  {"-0", false}};
  for (const Case& c : cases)
    EXPECT_EQ(selconstant(c.arg), c.constant) << "arg: [" << c.arg << "]";
}

TEST(text, EveryTermHasExactlyOneClass) {
  struct Case {
    std::string term;
    bool variable;
  };
  // Conversion stops at the first character that is not a digit: "3.7" reads as 3 and is a number,
  // but "0.5" and "0x1F" read as zero and so are variables.
  const Case cases[] = {
      {"'abc'", false},
      {"'x", false},
      {"'5'", false},
      {"5", false},
      {"-3", false},
      {"+5", false},
      {"007", false},
      {"5x", false},
      {"3.7", false},
      {" 7", false},
      {"0", false},
      {"00", true},
      {"-0", true},
      {"0.5", true},
      {"0x1F", true},
      {"X", true},
      {"x5", true},
      {"", true},
      {"\t\n-12", false},
      {"+", true},
      {"99999999999999999999", false},
      {"00000000000000000000", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valt(c.term), c.variable) << "term: [" << c.term << "]";
    // A quoted term such as "'5'" is neither a variable nor a number; for the others the two
    // answers must be opposite.
    EXPECT_EQ(isnumber(c.term), !c.variable && (c.term.empty() || c.term[0] != '\''))
        << "term: [" << c.term << "]";
  }
}

TEST(text, IntegerConversionIsExactAtAnyLength) {
  struct Case {
    std::string a, b;
    int order;
  };
  // The order is the expected result for a against b. For "-5" and "-30" the shorter run gives -1,
  // which the shared minus sign turns into 1. "abc" equals "0" because both have an empty digit
  // run.
  const Case cases[] = {
      {"9", "10", -1},
      {"-5", "3", -1},
      {"-5", "-30", 1},
      {"007", "7", 0},
      {"12abc", "12", 0},
      {"abc", "0", 0},
      {"-0", "0", 0},
      {" +4", "4", 0},
      {"2147483648", "2147483647", 1},     // past the 32-bit range: no wrap
      {"-2147483649", "-2147483648", -1},  // and no clamp
      {"99999999999999999999", "99999999999999999998", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare(toint(c.a), toint(c.b)), c.order) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, and equal values must give 0 both ways.
    EXPECT_EQ(compare(toint(c.b), toint(c.a)), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(text, OperatormeghatarozasReadsAtMostTwoOperatorCharacters) {
  struct Case {
    std::string item, left, op, right;
  };
  // Only "<=", "<>" and ">=" are read as pairs. In "X=<5" the operator is "=" and "<" opens the
  // right term, and "X<>=5" leaves "=5" on the right.
  const Case cases[] = {
      {"X<5", "X", "<", "5"},       {"X<=3", "X", "<=", "3"},
      {"X<>'a'", "X", "<>", "'a'"}, {"X>=3", "X", ">=", "3"},
      {"X>3", "X", ">", "3"},       {"X=Y", "X", "=", "Y"},
      {"X='c'", "X", "=", "'c'"},   {"X=<5", "X", "=", "<5"},
      {"X=>5", "X", "=", ">5"},     {"X==5", "X", "=", "=5"},
      {"X<<5", "X", "<", "<5"},     {"X><5", "X", ">", "<5"},
      {"X>>5", "X", ">", ">5"},     {"X<>=5", "X", "<>", "=5"},
      {"X<", "X", "<", ""},         {"<5", "", "<", "5"},
      {"X", "X", "", ""},           {"", "", "", ""},
      {"X < 5", "X ", "<", " 5"},   {"'a<b'<X", "'a", "<", "b'<X"},
      {"X>", "X", ">", ""},
  };
  for (const Case& c : cases) {
    // For an item without an operator, op and right must be cleared, which the preset text makes
    // visible.
    std::string left = "old", op = "old", right = "old";
    operatormeghatarozas(c.item, left, op, right);
    EXPECT_EQ(left, c.left) << "item: " << c.item;
    EXPECT_EQ(op, c.op) << "item: " << c.item;
    EXPECT_EQ(right, c.right) << "item: " << c.item;
  }
}
