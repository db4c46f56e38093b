// What the tests of the filter families share: a machine whose library has registered its
// objects, views of the engine, filters of other parties, and the fault sweep that fails each
// engine call of an operation in turn.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "emu/bfe/snapshot.h"
#include "qzwfp_keys.h"
#include "support/fixture.h"

namespace familytest {

using namespace os;

std::string utf8(const char16_t* s);

class FamilyTest : public qztest::LibraryTest {
 protected:
  void SetUp() override;

  emu::bfe::Engine& engine() { return machine().bfe(); }
  std::string snapshot() { return emu::bfe::snapshot(engine()); }

  // The filters of a layer, or those whose display name is `name`.
  std::vector<emu::bfe::FilterInfo> filtersOn(const GUID& layer);
  std::vector<emu::bfe::FilterInfo> named(const std::string& name);
  bool hasCallout(const GUID& key);
  std::size_t countLogged(const std::string& text) const;

  // A filter another party adds in a session of its own: a block filter of the provider when
  // `callout` is nullptr, else a callout filter (the universal sublayer when `provider` is nullptr).
  UINT64 addOtherFilter(const GUID& layer, const GUID* provider, const GUID* callout,
                        const char16_t* name = u"someone else's filter");
  void deleteCallout(const GUID& key);

  // Runs `op` once to learn its engine calls, then once per call with that call (and only
  // that one) failing with FWP_E_INVALID_PARAMETER. `check` runs after every run, the clean one
  // first, and must leave the engine as the run found it. Returns the number of calls.
  std::size_t sweepEngineCalls(const std::function<void()>& op,
                               const std::function<void()>& check);
  // sweepEngineCalls of an operation that adds all `count` filters `filters` counts or none:
  // with none the engine is as before, else `added` (when given) checks the run and `remove`
  // takes the engine back to how it was.
  std::size_t sweepAllOrNothing(const std::function<void()>& add, const std::function<std::size_t()>& filters,
                                std::size_t count, const std::function<void()>& remove,
                                const std::function<void()>& added = {});
};

}  // namespace familytest
