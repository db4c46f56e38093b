// A native fwpuclnt.dll for the end-to-end tests under Wine only (Wine's own refuses every
// engine session): each Fwpm* call the library makes goes, as a request of engine_wire.h, to the
// emulated engine that the Wine-hosted driver runs. The exports are defined against mingw-w64's
// fwpmu.h, so a signature that differs from the SDK's does not compile; the seam's records have
// the SDK's layouts (os/win32/fwp_sdk.h), so they are packed as the seam's types.
#include "emu/wine/engine_wire.h"
#include "os/win32/fwp_sdk.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace {

using qzwine::engine::Call;
using qzwine::engine::Op;
using qzwine::engine::Result;

// Stands for a device call that succeeded with a reply that can't be used: too short for a Result,
// or records that gave no block.
constexpr DWORD kErrorGenFailure = 31;

std::atomic<long> g_blocks{0};  // blocks handed out and not yet freed
std::once_flag g_opened;
HANDLE g_device = INVALID_HANDLE_VALUE;

// The first call opens the device, and threads arriving meanwhile wait for it. Every later request
// goes through the same handle, so all sessions of the process belong to one client handle on the
// driver's side. A failed open is not tried again.
HANDLE device() {
  std::call_once(g_opened, [] {
    g_device = CreateFileA(qzwine::engine::kEnginePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  });
  return g_device;
}

// Passed to inflate. It must use the same heap as FwpmFreeMemory0, and it counts successful
// allocations alone so that the decrement there balances.
void* allocateBlock(std::size_t bytes) {
  void* block = HeapAlloc(GetProcessHeap(), 0, bytes);
  if (block) ++g_blocks;
  return block;
}

// A null record becomes an empty string, so the request then carries just its Call. The cast
// relies on both types having the same layout; the assertion catches a difference in size.
template <class Seam, class Sdk>
std::string record(const Sdk* r) {
  static_assert(sizeof(Seam) == sizeof(Sdk));
  return r ? qzwine::engine::flattenRecord(*reinterpret_cast<const Seam*>(r)) : std::string();
}

// One call: the Result, and the records returned behind it in `records`.
DWORD request(Op op, Call call, const std::string& in, Result& result, std::string* records = nullptr) {
  HANDLE h = device();
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  // The fixed Call comes first, so the flattened record always starts at byte 40.
  std::string input(reinterpret_cast<const char*>(&call), sizeof call);
  input += in;
  std::string output(qzwine::engine::kReplyCapacity, '\0');
  DWORD bytes = 0;
  // Without an OVERLAPPED the thread blocks here until the driver completes the request, which may
  // be as long as another session's transaction lasts.
  if (!DeviceIoControl(h, qzwine::engine::requestCode(op), input.data(), static_cast<DWORD>(input.size()),
                       output.data(), static_cast<DWORD>(output.size()), &bytes, nullptr))
    return GetLastError();
  // Guards both the copy of the Result and the subtraction below, which would wrap for a shorter
  // reply. A reply of 56 bytes leaves 40 bytes of records.
  if (bytes < sizeof result) return kErrorGenFailure;
  std::memcpy(&result, output.data(), sizeof result);
  if (records) records->assign(output.data() + sizeof result, bytes - sizeof result);
  // The engine's own status. Failures of the device call have already returned above with `result`
  // untouched, which is why callers start it at zero.
  return result.status;
}

std::uint64_t value(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }
HANDLE handle(std::uint64_t v) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(v)); }

Call on(HANDLE engine) { return Call{value(engine), 0, 0, {}}; }
Call on(HANDLE engine, const GUID* key) {
  Call c = on(engine);
  // A null key is sent as zeros rather than refused here, which leaves the verdict to the engine.
  if (key) std::memcpy(&c.key, key, sizeof c.key);
  return c;
}

// For calls whose whole answer is a status; the value in the Result is dropped.
DWORD simple(Op op, Call c, const std::string& in = {}) {
  Result r{};
  return request(op, c, in, r);
}

// A call that returns one record, in a block of this DLL's that FwpmFreeMemory0 frees.
template <class T>
DWORD getRecord(Op op, Call c, T** out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  Result r{};
  std::string records;
  if (DWORD status = request(op, c, {}, r, &records)) return status;
  *out = static_cast<T*>(qzwine::engine::inflate(records, allocateBlock));
  // inflate gives null for malformed records and for a failed allocation alike. Turning that into
  // an error means a return of 0 always comes with a block.
  return *out ? 0 : kErrorGenFailure;
}

}  // namespace

extern "C" {

// The server name, authentication service and identity are not sent; just the session record is,
// when there is one. The Call stays zero because no engine handle exists yet, and the new one
// comes back in the Result's value.
DWORD WINAPI FwpmEngineOpen0(const wchar_t*, UINT32, SEC_WINNT_AUTH_IDENTITY_W*, const FWPM_SESSION0* session,
                             HANDLE* engineHandle) {
  if (engineHandle == nullptr) return ERROR_INVALID_PARAMETER;
  Result r{};
  DWORD status = request(Op::EngineOpen, Call{}, record<os::FWPM_SESSION0>(session), r);
  *engineHandle = status == 0 ? handle(r.value) : nullptr;
  return status;
}

DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle) { return simple(Op::EngineClose, on(engineHandle)); }

DWORD WINAPI FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  Call c = on(engineHandle);
  c.number = flags;
  return simple(Op::TransactionBegin, c);
}
DWORD WINAPI FwpmTransactionCommit0(HANDLE engineHandle) { return simple(Op::TransactionCommit, on(engineHandle)); }
DWORD WINAPI FwpmTransactionAbort0(HANDLE engineHandle) { return simple(Op::TransactionAbort, on(engineHandle)); }

// The security descriptor is dropped, here and in the other Add calls.
DWORD WINAPI FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR) {
  return simple(Op::ProviderAdd, on(engineHandle), record<os::FWPM_PROVIDER0>(provider));
}
DWORD WINAPI FwpmProviderGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_PROVIDER0** provider) {
  return getRecord(Op::ProviderGetByKey, on(engineHandle, key), provider);
}
DWORD WINAPI FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  return simple(Op::ProviderDeleteByKey, on(engineHandle, key));
}

DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR) {
  return simple(Op::SubLayerAdd, on(engineHandle), record<os::FWPM_SUBLAYER0>(subLayer));
}
DWORD WINAPI FwpmSubLayerGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_SUBLAYER0** subLayer) {
  return getRecord(Op::SubLayerGetByKey, on(engineHandle, key), subLayer);
}
DWORD WINAPI FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  return simple(Op::SubLayerDeleteByKey, on(engineHandle, key));
}

DWORD WINAPI FwpmCalloutAdd0(HANDLE engineHandle, const FWPM_CALLOUT0* callout, PSECURITY_DESCRIPTOR, UINT32* id) {
  Result r{};
  DWORD status = request(Op::CalloutAdd, on(engineHandle), record<os::FWPM_CALLOUT0>(callout), r);
  // The id is optional and is written on success alone. The wire carries 64 bits, narrowed here to
  // the 32 that callout ids have; filter ids keep the full width.
  if (status == 0 && id) *id = static_cast<UINT32>(r.value);
  return status;
}
DWORD WINAPI FwpmCalloutGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_CALLOUT0** callout) {
  return getRecord(Op::CalloutGetByKey, on(engineHandle, key), callout);
}
DWORD WINAPI FwpmCalloutDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  return simple(Op::CalloutDeleteByKey, on(engineHandle, key));
}

DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR, UINT64* id) {
  Result r{};
  DWORD status = request(Op::FilterAdd, on(engineHandle), record<os::FWPM_FILTER0>(filter), r);
  if (status == 0 && id) *id = r.value;
  return status;
}
DWORD WINAPI FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  Call c = on(engineHandle);
  c.number = id;
  return simple(Op::FilterDeleteById, c);
}
DWORD WINAPI FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  return simple(Op::FilterDeleteByKey, on(engineHandle, key));
}
DWORD WINAPI FwpmFilterGetById0(HANDLE engineHandle, UINT64 id, FWPM_FILTER0** filter) {
  Call c = on(engineHandle);
  // The id travels in `number`, the field that holds the flags of a transaction and the requested
  // count of an enumeration.
  c.number = id;
  return getRecord(Op::FilterGetById, c, filter);
}
DWORD WINAPI FwpmFilterGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_FILTER0** filter) {
  return getRecord(Op::FilterGetByKey, on(engineHandle, key), filter);
}

DWORD WINAPI FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate,
                                         HANDLE* enumHandle) {
  if (enumHandle == nullptr) return ERROR_INVALID_PARAMETER;
  Result r{};
  // A null template is sent as no record at all.
  DWORD status = request(Op::FilterCreateEnumHandle, on(engineHandle),
                         record<os::FWPM_FILTER_ENUM_TEMPLATE0>(enumTemplate), r);
  *enumHandle = status == 0 ? handle(r.value) : nullptr;
  return status;
}
DWORD WINAPI FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                             FWPM_FILTER0*** entries, UINT32* numEntriesReturned) {
  // Both outputs are needed: without the count a caller could not tell how many pointers the array
  // holds. They are cleared before the request, so every later failure leaves a null array and a
  // count of zero.
  if (entries == nullptr || numEntriesReturned == nullptr) return ERROR_INVALID_PARAMETER;
  *entries = nullptr;
  *numEntriesReturned = 0;
  Call c = on(engineHandle);
  c.handle = value(enumHandle);
  // An upper limit: fewer entries may come back, so the caller must go by the returned count.
  c.number = numEntriesRequested;
  Result r{};
  std::string records;
  if (DWORD status = request(Op::FilterEnum, c, {}, r, &records)) return status;
  // No entries is a success without a block. It has to end here, since inflate refuses an empty
  // block and the call would report a failure.
  if (r.value == 0) return 0;
  *entries = static_cast<FWPM_FILTER0**>(qzwine::engine::inflate(records, allocateBlock));
  // The array and the filters it points to share one block, so a single FwpmFreeMemory0 on the
  // array frees them all. The count is set once that block exists.
  if (*entries == nullptr) return kErrorGenFailure;
  *numEntriesReturned = static_cast<UINT32>(r.value);
  return 0;
}
DWORD WINAPI FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  Call c = on(engineHandle);
  c.handle = value(enumHandle);
  return simple(Op::FilterDestroyEnumHandle, c);
}

void WINAPI FwpmFreeMemory0(void** p) {
  if (p == nullptr || *p == nullptr) return;
  // Needs the start of a block as handed out; a single filter taken from an enumeration's array
  // lies inside one and can't be freed alone. The caller's pointer is nulled afterwards, so a
  // second call with the same variable does nothing and the count drops once.
  HeapFree(GetProcessHeap(), 0, *p);
  --g_blocks;
  *p = nullptr;
}

// For the tests: the blocks this DLL handed out that were not freed with FwpmFreeMemory0.
long WINAPI QzEmuUnfreedBlocks() { return g_blocks.load(); }

}  // extern "C"
