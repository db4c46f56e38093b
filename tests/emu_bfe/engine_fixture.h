// A fresh emulated engine per test and builders for the records the tests add.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "emu/bfe/engine.h"

namespace bfetest {

using namespace os;
using emu::bfe::Engine;
using emu::bfe::Op;

// A GUID that differs by n; tag keeps families of keys apart.
inline GUID key(UINT32 n, UINT16 tag = 0x7e57) { return GUID{n, tag, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}}; }

inline char16_t* name(const char16_t* text) { return const_cast<char16_t*>(text); }

inline FWPM_PROVIDER0 provider(const GUID& k, UINT32 flags = 0) {
  FWPM_PROVIDER0 p{};
  p.providerKey = k;
  p.displayData.name = name(u"provider");
  p.flags = flags;
  return p;
}

inline FWPM_SUBLAYER0 sublayer(const GUID& k, UINT16 weight = 1, const GUID* providerKey = nullptr, UINT32 flags = 0) {
  FWPM_SUBLAYER0 s{};
  s.subLayerKey = k;
  s.displayData.name = name(u"sublayer");
  s.weight = weight;
  s.providerKey = const_cast<GUID*>(providerKey);
  s.flags = flags;
  return s;
}

inline FWPM_CALLOUT0 callout(const GUID& k, const GUID& layer, UINT32 flags = 0, const GUID* providerKey = nullptr) {
  FWPM_CALLOUT0 c{};
  c.calloutKey = k;
  c.displayData.name = name(u"callout");
  c.applicableLayer = layer;
  c.flags = flags;
  c.providerKey = const_cast<GUID*>(providerKey);
  return c;
}

inline FWPM_FILTER0 filter(const GUID& layer, FWP_ACTION_TYPE action = FWP_ACTION_BLOCK) {
  FWPM_FILTER0 f{};
  f.displayData.name = name(u"filter");
  f.layerKey = layer;
  f.action.type = action;
  return f;
}

inline FWPM_FILTER0 calloutFilter(const GUID& layer, const GUID& calloutKey) {
  FWPM_FILTER0 f = filter(layer, FWP_ACTION_CALLOUT_TERMINATING);
  f.action.calloutKey = calloutKey;
  return f;
}

// A client of one engine: opens sessions (closed again at the end) and reads results back.
struct Client {
  explicit Client(Engine& e) : engine(e) {}
  ~Client() {
    for (HANDLE h : sessions) engine.FwpmEngineClose0(h);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  HANDLE open(UINT32 flags = 0, UINT32 waitMs = 0) {
    FWPM_SESSION0 s{};
    s.flags = flags;
    s.txnWaitTimeoutInMSec = waitMs;
    HANDLE h = nullptr;
    EXPECT_EQ(engine.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h), 0u);
    sessions.push_back(h);
    return h;
  }

  UINT64 addFilter(HANDLE h, const FWPM_FILTER0& f) {
    UINT64 id = 0;
    EXPECT_EQ(engine.FwpmFilterAdd0(h, &f, nullptr, &id), 0u);
    return id;
  }

  // Every filter an enumeration with this template returns, read in pages of `page` entries.
  std::vector<UINT64> enumerate(HANDLE h, const FWPM_FILTER_ENUM_TEMPLATE0* t, UINT32 page = 0xFFFFFFFF) {
    std::vector<UINT64> ids;
    HANDLE e = nullptr;
    EXPECT_EQ(engine.FwpmFilterCreateEnumHandle0(h, t, &e), 0u);
    for (;;) {
      FWPM_FILTER0** entries = nullptr;
      UINT32 n = 0;
      EXPECT_EQ(engine.FwpmFilterEnum0(h, e, page, &entries, &n), 0u);
      EXPECT_LE(n, page);
      for (UINT32 i = 0; i < n; ++i) ids.push_back(entries[i]->filterId);
      engine.FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
      if (n == 0 || n < page) break;
    }
    EXPECT_EQ(engine.FwpmFilterDestroyEnumHandle0(h, e), 0u);
    return ids;
  }

  bool hasProvider(const GUID& k) const {
    for (auto& p : engine.providers())
      if (p.record->providerKey == k) return true;
    return false;
  }
  bool hasSublayer(const GUID& k) const {
    for (auto& s : engine.sublayers())
      if (s.record->subLayerKey == k) return true;
    return false;
  }
  bool hasCallout(const GUID& k) const {
    for (auto& c : engine.callouts())
      if (c.record->calloutKey == k) return true;
    return false;
  }
  bool hasFilter(UINT64 id) const { return engine.filter(id).has_value(); }

  Engine& engine;
  std::vector<HANDLE> sessions;
};

class EngineTest : public ::testing::Test {
 protected:
  ~EngineTest() override {
    // Every block handed out to a test was freed again.
    EXPECT_EQ(engine.counters().outstandingAllocations, 0u);
  }

  Engine engine;
  Client c{engine};
};

}  // namespace bfetest
