#include "families_fixture.h"

#include <algorithm>

#include "qzwfpapi.h"

namespace familytest {

using emu::bfe::FilterInfo;
using emu::bfe::Op;

std::string utf8(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

void FamilyTest::SetUp() {
  LibraryTest::SetUp();
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  engine().clearJournal();
  clearLog();
}

std::vector<FilterInfo> FamilyTest::filtersOn(const GUID& layer) { return engine().filters(&layer); }

std::vector<FilterInfo> FamilyTest::named(const std::string& name) {
  std::vector<FilterInfo> out;
  for (FilterInfo& f : engine().filters())
    if (utf8(f.record->displayData.name) == name) out.push_back(std::move(f));
  return out;
}

bool FamilyTest::hasCallout(const GUID& key) {
  auto all = engine().callouts();
  return std::any_of(all.begin(), all.end(), [&](auto& c) { return c.record->calloutKey == key; });
}

std::size_t FamilyTest::countLogged(const std::string& text) const {
  auto messages = logMessages();
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.find(text) != std::string::npos;
  }));
}

UINT64 FamilyTest::addOtherFilter(const GUID& layer, const GUID* provider, const GUID* callout, const char16_t* name) {
  HANDLE h = nullptr;
  EXPECT_EQ(engine().FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h), 0u);
  FWPM_FILTER0 f{};
  f.displayData.name = const_cast<char16_t*>(name);
  f.providerKey = const_cast<GUID*>(provider);
  f.layerKey = layer;
  f.subLayerKey = provider != nullptr ? wfp::VESTRIX_KPL_SUBLAYER_ACL : FWPM_SUBLAYER_UNIVERSAL;
  f.action.type = callout != nullptr ? FWP_ACTION_CALLOUT_TERMINATING : FWP_ACTION_BLOCK;
  if (callout != nullptr) f.action.calloutKey = *callout;
  UINT64 id = 0;
  EXPECT_EQ(engine().FwpmFilterAdd0(h, &f, nullptr, &id), 0u);
  engine().FwpmEngineClose0(h);
  return id;
}

void FamilyTest::deleteCallout(const GUID& key) {
  HANDLE h = nullptr;
  ASSERT_EQ(engine().FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h), 0u);
  ASSERT_EQ(engine().FwpmCalloutDeleteByKey0(h, &key), 0u);
  engine().FwpmEngineClose0(h);
}

std::size_t FamilyTest::sweepEngineCalls(const std::function<void()>& op,
                                         const std::function<void()>& check) {
  engine().clearJournal();
  op();
  std::vector<Op> calls;
  for (auto& e : engine().journal()) calls.push_back(e.op);
  {
    SCOPED_TRACE("no call failing");
    check();
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto nth = static_cast<unsigned>(std::count(calls.begin(), calls.begin() + static_cast<long>(i) + 1, calls[i]));
    const std::string where = "call " + std::to_string(i + 1) + " of " + std::to_string(calls.size()) + " (" +
                              emu::bfe::opName(calls[i]) + ") failing";
    engine().clearFailures();
    engine().failCall(calls[i], nth, FWP_E_INVALID_PARAMETER);
    op();
    engine().clearFailures();
    SCOPED_TRACE(where);
    check();
  }
  return calls.size();
}

std::size_t FamilyTest::sweepAllOrNothing(const std::function<void()>& add,
                                          const std::function<std::size_t()>& filters, std::size_t count,
                                          const std::function<void()>& remove, const std::function<void()>& added) {
  const std::string before = snapshot();
  return sweepEngineCalls(add, [&] {
    if (filters() == 0) {
      EXPECT_EQ(snapshot(), before);
      return;
    }
    if (added) added();
    EXPECT_EQ(filters(), count);
    remove();
    ASSERT_EQ(snapshot(), before);
  });
}

}  // namespace familytest
