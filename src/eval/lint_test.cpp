// The checks behind the warnings, on whole rule files run as the driver runs them: each rule
// checked just before it is evaluated. The golden cases show each warning in a real run; this
// table holds the rules that must not warn, and the rules for suggesting a name.
#include <gtest/gtest.h>

#include <string>

#include "dbfile/dbfile.h"
#include "eval/eval.h"
#include "store/store.h"

namespace {

// Every warning of a run of `db`, one "LINE: TEXT" per line.
std::string warnings(const std::string& db) {
  store_clear();
  pool_reset();
  loadtext(db);
  const linter lint;
  std::string found;
  auto add = [&found](const std::vector<warning>& ws) {
    for (const warning& w : ws)
      found += std::to_string(w.line) + ": " + w.text + "\n";
  };
  add(lint.blocks());
  for (int i = 0; i < szcount; ++i) {
    add(lint.rule(i));
    kiertekel(i);
  }
  return found;
}

TEST(eval, NoWarningWhereTheRuleDoesWhatItSays) {
  const std::string cases[] = {
      // An equality may use what a later one binds, a comparison what an equality binds.
      "pair(A,B)<-person(A),B=C,C=A\n\nperson(n)\n1\n\n",
      "big(X)<-Y>5,p(X),Y=X\n\np(a)\n1\n\n",
      // Both sides bound: the equality is a test.
      "same(X)<-p(X,Y),X=Y,Y='a'\n\np(a,b)\n1,2\n\n",
      // A head constant that an atom names as a column.
      "k('a',X)<-p('a',X)\n\np(a,b)\n1,2\n\n",
      // Derived by an earlier rule, read by a later one; reading a relation's own head.
      "q(X)<-p(X,Y)\nr(X)<-q(X)\np(X,Y)<-p(Y,X)\n\np(a,b)\n1,2\n\n",
      // Fewer arguments than columns keep the first ones.
      "r(X)<-p(X)\n\np(a,b)\n1,2\n\n",
      // Blanks inside a quoted constant, and around a number, whose value they do not change.
      "r(X)<-p(X,Y),Y='a b',X> 10 \n\np(a,b)\n1,2\n\n",
      // A relation without data rows exists all the same.
      "r(X)<-p(X)\n\np(a)\n\n",
      // An empty body, and an empty item from a doubled comma.
      "r<-\ns(X)<-p(X),,p(X)\n\np(a)\n1\n\n",
      // Lines of one width, the first line's column names included.
      "\np(a,b)\n1,2\n3,4\n\nq\n\n",
  };
  for (const std::string& db : cases) {
    EXPECT_EQ(warnings(db), "") << "db: " << db;
  }
}

TEST(eval, WarningsFollowTheRunOrder) {
  struct Case {
    std::string db, want;
  };
  const Case cases[] = {
      // Missing before the rule that derives it, there after it.
      {"r(X)<-s(X)\ns(X)<-p(X)\nt(X)<-s(X)\n\np(a)\n1\n\n",
       "1: relation 's' does not exist yet, so 's(X)' gives no rows: the rule on line 2 derives "
       "it, but every rule runs once, in file order\n"},
      // A union changes a relation's column count for the rules after it.
      {"p(X)<-p(X,Y)\nq(X)<-p(X,Y)\n\np(a,b)\n1,2\n\n",
       "2: 'p(X,Y)' has 2 arguments, but relation 'p' has 1 column, so its last argument reads "
       "as the empty text\n"},
      // One warning for a name's blanks in a rule, however often it stands there.
      {"r(X, Y)<-p(X, Y),p( Y,X)\n\np(a,b)\n1,2\n\n",
       "1: ' Y' begins with a blank, and blanks are part of names\n"},
      {"r(X)<-p(X,-3)\n\np(a,b)\n1,2\n\n",
       "1: in 'p(X,-3)', '-3' is a variable, not a number: in an atom only 0 and positive "
       "numbers are constants, so it matches any cell\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(warnings(c.db), c.want) << "db: " << c.db;
  }
}

TEST(eval, SuggestsANameThatDiffersByBlanksCaseOrOneCharacter) {
  struct Case {
    // A swap of two neighbours changes two characters. `meant` is empty when nothing is near.
    std::string atom, relation, meant;
  };
  const Case cases[] = {
      {"Parent", "parent", "parent"},
      {"PARENT", "parent", "parent"},
      {"par ent", "parent", "parent"},
      {"V", "v", "v"},
      {"parents", "parent", "parent"},
      {"paren", "parent", "parent"},
      {"parant", "parent", "parent"},
      {"pra", "par", ""},
      {"prnt", "parent", ""},
      {"parnet", "parent", ""},
      {"x", "y", ""},
      {"ab", "ac", ""},
      {"ab", "abc", ""},
      {"q", "qq", ""},
      {" parent", "parent", "parent"},
      {"parent ", "Parent", "Parent"},
  };
  for (const Case& c : cases) {
    const std::string found = warnings("r(X)<-" + c.atom + "(X)\n\n" + c.relation + "(a)\n1\n\n");
    std::string want = "1: there is no relation '" + c.atom;
    want += c.atom.front() == ' ' || c.atom.back() == ' ' ? "' (blanks are part of names)" : "'";
    want += ", so '" + c.atom + "(X)' gives no rows";
    if (!c.meant.empty()) want += "; did you mean '" + c.meant + "'?";
    EXPECT_EQ(found, want + "\n") << "atom " << c.atom << ", relation " << c.relation;
  }
  // Columns too, from an atom or from an equality: the name differs from the column's by case.
  for (const std::string rule : {"r(X)<-p(X,Price),price>3", "r(X)<-p(X,P),Price=P,price>3"}) {
    EXPECT_EQ(warnings(rule + "\n\np(a,b)\n1,5\n\n"),
              "1: 'price' names no column, so 'price>3' reads it as the empty text; did you mean "
              "'Price'?\n")
        << rule;
  }
}

}  // namespace
