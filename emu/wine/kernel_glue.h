// The seam between the Wine-hosted driver's kernel side (driver.cpp: the only file that sees the
// driver kit's headers) and the hosted drivers (host.cpp: the emulated drivers and engine, on
// the C++ run time). Plain types only, since the two sides cannot share headers.
#pragma once

#include <cstdint>

namespace qzwine {

// The devices the driver creates, by index; the names are the products' own and the tests'.
inline constexpr int kDeviceCount = 5;
inline constexpr const char16_t* kDeviceNames[kDeviceCount] = {u"qzwfp", u"QZTDI", u"QZLWF", u"QzEmuControl",
                                                                u"QzEmuEngine"};
// Its requests may wait for the engine: they are always finished later, from a worker.
inline constexpr int kEngineDevice = 4;

// One METHOD_BUFFERED request. `buffer` holds the input and receives the output (they share the
// system buffer); `file` names the caller's handle, `irp` the request for completeRequest.
struct Request {
  int device;
  std::uint32_t code;
  std::uint8_t* buffer;
  std::uint32_t inSize, outSize;
  std::uint32_t processId, threadId;
  std::uint64_t file;
  void* irp;
};

// host.cpp
bool startHost();
void stopHost();
// Requests of every device but the engine's are served at once: false fails the request with the
// Win32 `error`. The engine's are finished through completeRequest.
bool serveRequest(const Request& request, std::uint32_t& bytesReturned, std::uint32_t& error);
// The caller's handle `file` is being closed (or was: Wine sends only the close).
void clientClosed(std::uint64_t file);

// driver.cpp
// Completes a request left pending (`ok` false: with the Win32 `error`).
void completeRequest(void* irp, bool ok, std::uint32_t bytesReturned, std::uint32_t error);
// A reference to the event object `handle` names in process `processId`, or null.
void* referenceEvent(std::uint64_t handle, std::uint32_t processId);
void signalEvent(void* event);
void releaseEvent(void* event);
// A REG_DWORD value of \Registry\Machine\<path>.
bool dwordParameter(const char16_t* path, const char16_t* name, std::uint32_t& value);

}  // namespace qzwine
