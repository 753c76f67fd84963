/*
 * Converts between UTF-16 units and UTF-8 bytes, letting lone surrogates through as three-byte
 * forms. One direction joins surrogate pairs into a code point before encoding it; the other
 * decodes and checks one sequence at a time, then splits code points from 0x10000 up into pairs
 * again.
 */
#include "platform/utf16.h"

#include <cstdint>

namespace {

bool high(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void put(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string fromutf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (high(cp) && i + 1 < units.size() && low(units[i + 1])) {
      // Each half carries ten bits: D83D DE42 gives 0x10000 + (0x3D << 10) + 0x242 = 0x1F642.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    put(out, cp);
  }
  return out;
}

std::u16string toutf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // C0 and C1 could only begin overlong forms, and F5 upwards only values past U+10FFFF, so they
    // get length 0, as do stray continuation bytes.
    const std::size_t len = lead < 0x80                    ? 1
                            : lead >= 0xC2 && lead <= 0xDF ? 2
                            : lead >= 0xE0 && lead <= 0xEF ? 3
                            : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                           : 0;
    char32_t cp = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
    // The length test comes first, so the loop never reads past the end.
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      ok = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms and code points past U+10FFFF are no sequence any unit could give.
    const char32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (!ok || (len > 1 && cp < least) || cp > 0x10FFFF) {
      out.push_back(u'\xFFFD');
      // Skips one byte, not len, so the bytes after a bad lead are tried afresh: E2 7A 7A gives
      // U+FFFD, z, z.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}
