#include "common/wformat.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "os/os.h"

namespace QzCommon {

std::u16string AnsiToWide(const std::string& text) {
  if (text.empty()) return {};
  int n = os::system().MultiByteToWideChar(0, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  os::system().MultiByteToWideChar(0, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

namespace {

std::u16string widenAscii(const char* s) {
  std::u16string r;
  for (; *s; ++s) r.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return r;
}

// One number through the C library's formatter, as wide as its field asks: a field wider
// than the longest message is cut there, which still makes the message too long to write.
constexpr std::size_t kLongestField = 4096;

template <class T>
void appendFormatted(std::u16string& out, const std::string& format, T value) {
  int n = std::snprintf(nullptr, 0, format.c_str(), value);
  if (n <= 0) return;
  std::vector<char> text(std::min(static_cast<std::size_t>(n), kLongestField) + 1);
  std::snprintf(text.data(), text.size(), format.c_str(), value);
  out += widenAscii(text.data());
}

void pad(std::u16string& out, const std::u16string& text, int width, bool left) {
  std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  if (!left && text.size() < w) out.append(w - text.size(), u' ');
  out += text;
  if (left && text.size() < w) out.append(w - text.size(), u' ');
}

}  // namespace

bool FormatW(std::u16string& out, const char16_t* f, va_list args) {
  va_list ap;
  va_copy(ap, args);
  out.clear();
  bool ok = true;
  while (*f && ok) {
    if (*f != u'%') {
      out.push_back(*f++);
      continue;
    }
    const char16_t* start = f++;
    if (*f == u'%') {
      out.push_back(u'%');
      ++f;
      continue;
    }
    std::string flags = "%";
    bool left = false;
    while (*f && std::strchr("-+ #0", static_cast<char>(*f)) && *f < 0x80) {
      left |= *f == u'-';
      flags.push_back(static_cast<char>(*f++));
    }
    int width = -1, precision = -1;
    if (*f == u'*') {
      width = va_arg(ap, int);
      if (width < 0) {
        left = true;
        width = -width;
      }
      ++f;
    } else {
      for (width = 0; *f >= u'0' && *f <= u'9'; ++f) width = width * 10 + (*f - u'0');
      if (width == 0) width = -1;
    }
    if (*f == u'.') {
      ++f;
      if (*f == u'*') {
        precision = va_arg(ap, int);
        ++f;
      } else {
        for (precision = 0; *f >= u'0' && *f <= u'9'; ++f) precision = precision * 10 + (*f - u'0');
      }
    }
    // Length: h, hh, l, ll, z, I64, w.
    enum { None, Short, Char, Long, LongLong, Size, Wide } length = None;
    if (*f == u'h') {
      length = Short;
      if (*++f == u'h') length = Char, ++f;
    } else if (*f == u'l') {
      length = Long;
      if (*++f == u'l') length = LongLong, ++f;
    } else if (*f == u'z') {
      length = Size, ++f;
    } else if (f[0] == u'I' && f[1] == u'6' && f[2] == u'4') {
      length = LongLong, f += 3;
    } else if (*f == u'w') {
      length = Wide, ++f;
    }
    char16_t conv = *f ? *f++ : u'\0';
    std::string numFormat = flags;
    if (width >= 0) numFormat += std::to_string(width);
    if (precision >= 0) numFormat += "." + std::to_string(precision);
    switch (conv) {
      case u'd':
      case u'i': {
        long long v = length == LongLong ? va_arg(ap, long long)
                      : length == Long   ? va_arg(ap, long)
                      : length == Size   ? static_cast<long long>(va_arg(ap, std::size_t))
                                         : va_arg(ap, int);
        if (length == Short) v = static_cast<short>(v);
        if (length == Char) v = static_cast<signed char>(v);
        appendFormatted(out, numFormat + "lld", v);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        unsigned long long v = length == LongLong ? va_arg(ap, unsigned long long)
                               : length == Long   ? va_arg(ap, unsigned long)
                               : length == Size   ? va_arg(ap, std::size_t)
                                                  : va_arg(ap, unsigned);
        if (length == Short) v = static_cast<unsigned short>(v);
        if (length == Char) v = static_cast<unsigned char>(v);
        appendFormatted(out, numFormat + "ll" + static_cast<char>(conv), v);
        break;
      }
      case u'p':
        // As Windows prints a pointer: 16 upper-case hex digits, no prefix.
        appendFormatted(out, "%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(va_arg(ap, void*))));
        break;
      case u'c': {
        int c = va_arg(ap, int);
        pad(out, std::u16string(1, static_cast<char16_t>(length == Short ? static_cast<unsigned char>(c) : c)), width, left);
        break;
      }
      case u's':
      case u'S': {
        std::u16string text;
        bool narrowArg = (conv == u's' && length == Short) || (conv == u'S' && length != Long && length != Wide);
        if (narrowArg) {
          const char* s = va_arg(ap, const char*);
          text = s ? AnsiToWide(s) : u"(null)";
        } else {
          const char16_t* s = va_arg(ap, const char16_t*);
          text = s ? std::u16string(s) : u"(null)";
        }
        if (precision >= 0 && text.size() > static_cast<std::size_t>(precision)) text.resize(static_cast<std::size_t>(precision));
        pad(out, text, width, left);
        break;
      }
      default:
        (void)start;
        ok = false;
    }
  }
  va_end(ap);
  return ok;
}

}  // namespace QzCommon
