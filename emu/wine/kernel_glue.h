// The seam between the Wine-hosted driver's kernel side (driver.cpp: the only file that sees the
// driver kit's headers) and the hosted drivers (host.cpp: the emulated drivers and engine, on
// the C++ run time). Plain types only, since the two sides cannot share headers.
#pragma once

#include <cstdint>

namespace qzwine {

// The devices the driver creates, by index; the names are the products' own and the tests'.
inline constexpr int kDeviceCount = 4;
inline constexpr const char16_t* kDeviceNames[kDeviceCount] = {u"qzwfp", u"QZTDI", u"QZLWF", u"QzEmuControl"};
inline constexpr int kControlDevice = 3;

// host.cpp
bool startHost();
void stopHost();
// One METHOD_BUFFERED request to a device. `buffer` holds the input and receives the output
// (they share the system buffer). false: the request fails with the Win32 `error`.
bool serveRequest(int device, std::uint32_t code, std::uint8_t* buffer, std::uint32_t inSize, std::uint32_t outSize,
                  std::uint32_t processId, std::uint32_t threadId, std::uint32_t& bytesReturned, std::uint32_t& error);

// driver.cpp
// A reference to the event object `handle` names in process `processId`, or null.
void* referenceEvent(std::uint64_t handle, std::uint32_t processId);
void signalEvent(void* event);
void releaseEvent(void* event);
// A REG_DWORD value of \Registry\Machine\<path>.
bool dwordParameter(const char16_t* path, const char16_t* name, std::uint32_t& value);

}  // namespace qzwine
