// Character classes of the rule text. Only the space is white space; a line ends at NUL, LF or CR.
#pragma once

namespace rules::text {

// One table of the classes, so that a class test is one load whatever the character.
enum Class : unsigned char { kEnd = 1, kDigit = 2, kWord = 4, kKeyword = 8, kEventName = 16 };
struct ClassTable {
  unsigned char of[256] = {};
  constexpr ClassTable() {
    for (int c = 0; c < 256; ++c) {
      const bool digit = c >= '0' && c <= '9';
      const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit || c == '-' || c == '.' || c == '_';
      of[c] = static_cast<unsigned char>((c == '\0' || c == '\n' || c == '\r' ? kEnd : 0) | (digit ? kDigit : 0) |
                                         (word ? kWord | kKeyword | kEventName : 0) |
                                         (c == '!' || c == '%' ? kKeyword : 0) | (c == ' ' ? kEventName : 0));
    }
  }
};
inline constexpr ClassTable kClasses{};
inline bool is(char c, Class k) { return (kClasses.of[static_cast<unsigned char>(c)] & k) != 0; }

inline bool isEnd(char c) { return is(c, kEnd); }
inline bool isDigit(char c) { return is(c, kDigit); }
inline bool isWord(char c) { return is(c, kWord); }
inline bool isKeywordChar(char c) { return is(c, kKeyword); }
inline bool isEventNameChar(char c) { return is(c, kEventName); }
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline const char* skipSpaces(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

// Length of the run of characters of a class starting at p, at most `limit`.
template <typename Pred>
int runLength(const char* p, int limit, Pred pred) {
  int n = 0;
  while (n < limit && pred(p[n])) ++n;
  return n;
}

}  // namespace rules::text
