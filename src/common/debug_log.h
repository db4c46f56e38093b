// The library's debug log: one process-wide QzCommon::DebugLog whose lines go to the debugger bridge.
#pragma once

#include <cstddef>
#include <cstdint>

// mingw-w64's C++ run time formats with its C99 printf, so check formats against that one, not
// the Microsoft run time's. clang has no gnu_printf; its printf checks take C99 formats there.
#if defined(_WIN32) && !defined(__clang__)
#define QZ_PRINTF_ARCHETYPE gnu_printf
#else
#define QZ_PRINTF_ARCHETYPE printf
#endif

namespace QzCommon {

inline constexpr std::uint32_t DBG_LEVEL_TRACE = 1;
inline constexpr std::uint32_t DBG_LEVEL_INFO = 16;
inline constexpr std::uint32_t DBG_LEVEL_ERROR = 256;

// Free functions on the single instance (see debug_log_impl.h for the class).
bool DebugTrace(const char* file, std::uint32_t line, std::uint32_t level, const char* format, ...)
    __attribute__((format(QZ_PRINTF_ARCHETYPE, 4, 5)));
bool DebugTraceW(const char16_t* file, std::uint32_t line, std::uint32_t level, const char16_t* format, ...);
bool DebugDumpMemory(const char* file, std::uint32_t line, const void* data, std::size_t size);

}  // namespace QzCommon

using QzCommon::DBG_LEVEL_ERROR;
using QzCommon::DBG_LEVEL_INFO;
using QzCommon::DBG_LEVEL_TRACE;

#define QZ_WIDEN2(x) u##x
#define QZ_WIDEN(x) QZ_WIDEN2(x)

// Every call site passes its source position.
#define QZ_TRACE(level, ...) ::QzCommon::DebugTrace(__FILE__, __LINE__, (level), __VA_ARGS__)
#define QZ_TRACEW(level, ...) ::QzCommon::DebugTraceW(QZ_WIDEN(__FILE__), __LINE__, (level), __VA_ARGS__)
#define QZ_DUMP(data, size) ::QzCommon::DebugDumpMemory(__FILE__, __LINE__, (data), (size))
