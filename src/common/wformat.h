// printf-style formatting into UTF-16 text: the format and %s arguments are UTF-16, %hs and %S
// take 8-bit text, numbers follow the C library's conversions.
#pragma once

#include <cstdarg>
#include <string>

namespace QzCommon {

// False on a malformed format.
bool FormatW(std::u16string& out, const char16_t* format, va_list args);

// 8-bit ANSI text to UTF-16 through the system's code page.
std::u16string AnsiToWide(const std::string& text);

}  // namespace QzCommon
