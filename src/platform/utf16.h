// Between the UTF-8 that paths hold inside the program and the UTF-16 of the Windows API.
// Windows names are sequences of 16-bit units that need not be valid UTF-16: a surrogate may
// stand alone. Such a unit is kept as the three bytes UTF-8 would give its code point (the
// extension known as WTF-8), so that every name makes the round trip unchanged.
#pragma once

#include <string>
#include <string_view>

// UTF-16 units to bytes. Never fails: every unit sequence has its form.
std::string fromutf16(std::u16string_view units);

// Bytes to UTF-16 units; the inverse of fromutf16. A byte that starts no well-formed sequence
// becomes U+FFFD, as these bytes come from no file name.
std::u16string toutf16(std::string_view bytes);
