// ACL and Teredo rule records come from the service: no record may crash the conversion, make it
// read past a field, leave a transaction open or give filters that break the rule's own limits.
// Inputs shorter than 1000 bytes are ACL records (zero-padded to 996), longer ones Teredo records.
#include <algorithm>
#include <cstring>
#include <vector>

#include "emu/machine.h"
#include "entry/entry.h"
#include "fuzz_common.h"
#include "qzwfp_keys.h"
#include "qzwfpapi.h"
#include "rules/rules.h"
#include "wfp/wfp.h"

namespace {

constexpr std::size_t kMaxMainFilters = 2 * 2 * 2 * 16 * 16;

emu::Machine& machine() {
  static emu::Machine* m = [] {
    auto* created = new emu::Machine();
    created->installProduct();
    created->install();
    created->fs().mapDrive('S', created->folder() / "S");
    entry::attach();
    qzfuzz::check(qzCfwChannelInitialize() == 0);
    rules::g_RuleSetOrder = {0, 1, 2, 7, 0x100};
    return created;
  }();
  return *m;
}

void removeFilters(emu::bfe::Engine& engine, const std::vector<os::UINT64>& ids) {
  os::HANDLE h = nullptr;
  qzfuzz::check(engine.FwpmEngineOpen0(nullptr, os::RPC_C_AUTHN_WINNT, nullptr, nullptr, &h) == 0);
  qzfuzz::check(engine.FwpmTransactionBegin0(h, 0) == 0);
  for (os::UINT64 id : ids) qzfuzz::check(engine.FwpmFilterDeleteById0(h, id) == 0);
  qzfuzz::check(engine.FwpmTransactionCommit0(h) == 0);
  engine.FwpmEngineClose0(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  emu::bfe::Engine& engine = machine().bfe();
  const std::size_t filtersBefore = engine.filterCount();
  const std::size_t sessionsBefore = engine.counters().openSessions;

  std::vector<os::UINT64> ids;
  wfp::ConversionInput input{};
  input.ruleSet = size >= 2 ? static_cast<os::UINT16>(data[0] % 3) : 0;
  input.ruleIndex = 17;
  input.filterIds = &ids;
  const bool teredo = size >= sizeof(QZ_CFW_TEREDO_RULE);
  bool ok = false;
  if (teredo) {
    input.recordType = QZ_CFW_RULE_TYPE_TEREDO;
    std::memcpy(&input.rule.teredo, data, sizeof(QZ_CFW_TEREDO_RULE));
    QZ_CFW_TEREDO_REQUEST request{};
    os::UINT8 inbound = 0xEE;
    wfp::ConvertAndAdd2WFP(input, &request, &inbound);
    qzfuzz::check(inbound <= 1);
    qzfuzz::check(request.hasApp <= 1 && request.hasPath <= 1 && request.pathWithoutHash <= 1);
    qzfuzz::check(inbound == 0 || !ids.empty());
    ok = true;
  } else {
    input.recordType = QZ_CFW_RULE_TYPE_ACL;
    std::memcpy(&input.rule.acl, data, std::min(size, sizeof(QZ_CFW_ACL_RULE)));
    ok = wfp::ConvertAndAdd2WFP(input);
  }

  qzfuzz::check(engine.writeLockOwner() == nullptr);
  qzfuzz::check(engine.counters().openSessions == sessionsBefore);
  qzfuzz::check(engine.filterCount() == filtersBefore + ids.size());
  qzfuzz::check(ok || ids.empty());
  std::size_t mainFilters = 0;
  for (os::UINT64 id : ids) {
    auto f = engine.filter(id);
    qzfuzz::check(f.has_value());
    const os::FWPM_FILTER0& r = *f->record;
    qzfuzz::check(r.providerData.size == sizeof(QZ_CFW_FILTER_CONTEXT));
    qzfuzz::check(r.subLayerKey == wfp::VESTRIX_KPL_SUBLAYER_ACL);
    qzfuzz::check(r.numFilterConditions <= 2);
    QZ_CFW_FILTER_CONTEXT context;
    std::memcpy(&context, r.providerData.data, sizeof context);
    qzfuzz::check(context.ruleIndex == 17 && context.ruleSet == input.ruleSet);
    std::uint16_t path[QZ_CFW_ACL_PATH_CHARS];
    std::memcpy(path, r.providerData.data + offsetof(QZ_CFW_FILTER_CONTEXT, appPath), sizeof path);
    qzfuzz::check(std::find(path, path + QZ_CFW_ACL_PATH_CHARS, 0) != path + QZ_CFW_ACL_PATH_CHARS);
    mainFilters += r.layerKey != os::FWPM_LAYER_ALE_AUTH_LISTEN_V4 && r.layerKey != os::FWPM_LAYER_ALE_AUTH_LISTEN_V6;
  }
  qzfuzz::check(mainFilters <= kMaxMainFilters);
  if (!ids.empty()) removeFilters(engine, ids);
  return 0;
}
