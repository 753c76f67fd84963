#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string numbers(const std::u16string& units) {
  std::string out;
  for (const char16_t u : units)
    out += std::to_string(static_cast<unsigned>(u)) + " ";
  return out;
}

// Each pair both ways: a Windows name becomes these bytes, and the bytes become the name again.
TEST(platform, Utf16NamesMakeTheRoundTripThroughBytes) {
  struct Case {
    std::u16string units;
    std::string bytes;
  };
  const Case cases[] = {
      {u"", ""},
      {u"sub\\out.db", "sub\\out.db"},
      {u"t\u0151.db", "t\xC5\x91.db"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\U0001F642", "\xF0\x9F\x99\x82"},            // a surrogate pair is one code point
      {u"\xD83Dz", "\xED\xA0\xBDz"},                  // a high surrogate alone
      {u"z\xD83D", "z\xED\xA0\xBD"},                  // ... at the end
      {u"\xDE42", "\xED\xB9\x82"},                    // a low surrogate alone
      {u"\xDE42\xD83D", "\xED\xB9\x82\xED\xA0\xBD"},  // a pair in the wrong order is two
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fromutf16(c.units), c.bytes) << numbers(c.units);
    EXPECT_EQ(toutf16(c.bytes), c.units) << numbers(c.units);
  }
}

TEST(platform, Utf16BytesOfNoSequenceBecomeReplacements) {
  struct Case {
    std::string bytes;
    std::u16string units;
  };
  const Case cases[] = {
      {"\xFFz", u"\uFFFDz"},
      {"\xC0\x80", u"\uFFFD\uFFFD"},                      // an overlong NUL
      {"a\xE2\x82", u"a\uFFFD\uFFFD"},                    // cut short at the end
      {"\xE2zz", u"\uFFFDzz"},                            // cut short by a plain byte
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const Case& c : cases)
    EXPECT_EQ(toutf16(c.bytes), c.units) << c.bytes;
}

}  // namespace
