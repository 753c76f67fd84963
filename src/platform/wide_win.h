// Windows only: paths between the program's UTF-8 and the wide API, and text for the messages.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/utf16.h"

inline std::wstring towide(std::string_view bytes) {
  const std::u16string units = toutf16(bytes);
  return std::wstring(units.begin(), units.end());
}

inline std::string fromwide(std::wstring_view wide) {
  return fromutf16(std::u16string(wide.begin(), wide.end()));
}

// In the ANSI code page, which is the one the message texts are written for: a line of a
// message, path and reason included, is then in one code page. What the page cannot show
// becomes its default character, never a look-alike (o for U+0151), which would name another file.
inline std::string ansi(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int len = static_cast<int>(wide.size());
  const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), len, nullptr, 0,
                                       nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), len, out.data(), size, nullptr,
                      nullptr);
  return out;
}
