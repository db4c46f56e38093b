// Character classes of the rule text. Only the space is white space; a line ends at NUL, LF or CR.
#pragma once

namespace rules::text {

inline bool isEnd(char c) { return c == '\0' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isWord(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.' || c == '_';
}
inline bool isKeywordChar(char c) { return isWord(c) || c == '!' || c == '%'; }
inline bool isEventNameChar(char c) { return isWord(c) || c == ' '; }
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
