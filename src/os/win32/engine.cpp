// The filter engine: each call goes to fwpuclnt as it is. The seam's records have the SDK's
// layouts (fwp_sdk.h proves it field by field), so they cross as the SDK's types both ways,
// and what the engine hands out is freed by FwpmFreeMemory0 only.
#include "os/win32/fwp_sdk.h"

#include "os/win32/backend.h"
#include "os/win32/convert.h"

namespace os::win32 {
namespace {

// A seam record as the SDK's record of the same name; only for the records of fwp_sdk.h.
template <class Sdk, class Seam>
const Sdk* sdk(const Seam* p) {
  static_assert(sizeof(Sdk) == sizeof(Seam));
  return reinterpret_cast<const Sdk*>(p);
}

// An out-parameter the engine fills with a block of its own, seen as the seam's record.
template <class Sdk, class Seam>
Sdk** sdkOut(Seam** p) {
  static_assert(sizeof(Sdk) == sizeof(Seam));
  return reinterpret_cast<Sdk**>(p);
}

class Win32FilterEngine final : public os::FilterEngine {
 public:
  DWORD FwpmEngineOpen0(const char16_t* serverName, UINT32 authnService, os::SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                        const os::FWPM_SESSION0* session, HANDLE* engineHandle) override {
    return ::FwpmEngineOpen0(wide(serverName), authnService,
                             reinterpret_cast<::SEC_WINNT_AUTH_IDENTITY_W*>(authIdentity),
                             sdk<::FWPM_SESSION0>(session), engineHandle);
  }
  DWORD FwpmEngineClose0(HANDLE engineHandle) override { return ::FwpmEngineClose0(engineHandle); }

  DWORD FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) override {
    return ::FwpmTransactionBegin0(engineHandle, flags);
  }
  DWORD FwpmTransactionCommit0(HANDLE engineHandle) override { return ::FwpmTransactionCommit0(engineHandle); }
  DWORD FwpmTransactionAbort0(HANDLE engineHandle) override { return ::FwpmTransactionAbort0(engineHandle); }

  DWORD FwpmProviderAdd0(HANDLE engineHandle, const os::FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR sd) override {
    return ::FwpmProviderAdd0(engineHandle, sdk<::FWPM_PROVIDER0>(provider), sd);
  }
  DWORD FwpmProviderGetByKey0(HANDLE engineHandle, const os::GUID* key, os::FWPM_PROVIDER0** provider) override {
    return ::FwpmProviderGetByKey0(engineHandle, sdk<::GUID>(key), sdkOut<::FWPM_PROVIDER0>(provider));
  }
  DWORD FwpmProviderDeleteByKey0(HANDLE engineHandle, const os::GUID* key) override {
    return ::FwpmProviderDeleteByKey0(engineHandle, sdk<::GUID>(key));
  }

  DWORD FwpmSubLayerAdd0(HANDLE engineHandle, const os::FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR sd) override {
    return ::FwpmSubLayerAdd0(engineHandle, sdk<::FWPM_SUBLAYER0>(subLayer), sd);
  }
  DWORD FwpmSubLayerGetByKey0(HANDLE engineHandle, const os::GUID* key, os::FWPM_SUBLAYER0** subLayer) override {
    return ::FwpmSubLayerGetByKey0(engineHandle, sdk<::GUID>(key), sdkOut<::FWPM_SUBLAYER0>(subLayer));
  }
  DWORD FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const os::GUID* key) override {
    return ::FwpmSubLayerDeleteByKey0(engineHandle, sdk<::GUID>(key));
  }

  DWORD FwpmCalloutAdd0(HANDLE engineHandle, const os::FWPM_CALLOUT0* callout, PSECURITY_DESCRIPTOR sd,
                        UINT32* id) override {
    return ::FwpmCalloutAdd0(engineHandle, sdk<::FWPM_CALLOUT0>(callout), sd, id);
  }
  DWORD FwpmCalloutGetByKey0(HANDLE engineHandle, const os::GUID* key, os::FWPM_CALLOUT0** callout) override {
    return ::FwpmCalloutGetByKey0(engineHandle, sdk<::GUID>(key), sdkOut<::FWPM_CALLOUT0>(callout));
  }
  DWORD FwpmCalloutDeleteByKey0(HANDLE engineHandle, const os::GUID* key) override {
    return ::FwpmCalloutDeleteByKey0(engineHandle, sdk<::GUID>(key));
  }

  DWORD FwpmFilterAdd0(HANDLE engineHandle, const os::FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd,
                       UINT64* id) override {
    return ::FwpmFilterAdd0(engineHandle, sdk<::FWPM_FILTER0>(filter), sd, id);
  }
  DWORD FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) override {
    return ::FwpmFilterDeleteById0(engineHandle, id);
  }
  DWORD FwpmFilterDeleteByKey0(HANDLE engineHandle, const os::GUID* key) override {
    return ::FwpmFilterDeleteByKey0(engineHandle, sdk<::GUID>(key));
  }
  DWORD FwpmFilterGetById0(HANDLE engineHandle, UINT64 id, os::FWPM_FILTER0** filter) override {
    return ::FwpmFilterGetById0(engineHandle, id, sdkOut<::FWPM_FILTER0>(filter));
  }
  DWORD FwpmFilterGetByKey0(HANDLE engineHandle, const os::GUID* key, os::FWPM_FILTER0** filter) override {
    return ::FwpmFilterGetByKey0(engineHandle, sdk<::GUID>(key), sdkOut<::FWPM_FILTER0>(filter));
  }

  DWORD FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const os::FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate,
                                    HANDLE* enumHandle) override {
    return ::FwpmFilterCreateEnumHandle0(engineHandle, sdk<::FWPM_FILTER_ENUM_TEMPLATE0>(enumTemplate), enumHandle);
  }
  // The engine's page is an array of pointers to its records: the pointers pass unchanged.
  DWORD FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                        os::FWPM_FILTER0*** entries, UINT32* numEntriesReturned) override {
    return ::FwpmFilterEnum0(engineHandle, enumHandle, numEntriesRequested,
                             reinterpret_cast<::FWPM_FILTER0***>(entries), numEntriesReturned);
  }
  DWORD FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) override {
    return ::FwpmFilterDestroyEnumHandle0(engineHandle, enumHandle);
  }

  void FwpmFreeMemory0(void** p) override { ::FwpmFreeMemory0(p); }
};

}  // namespace

os::FilterEngine& engine() {
  static Win32FilterEngine instance;
  return instance;
}

}  // namespace os::win32
