// The library's own record of GSS exception rules: the filters each produced, so that it can be
// deleted again, and its text, so that the exception pattern can be written back.
#include "common/debug_log.h"
#include "rules/rules.h"
#include "wfp/wfp.h"

namespace rules {

std::map<std::uint16_t, std::vector<std::uint64_t>> g_GssExcptRuleFilterId;
std::map<std::uint16_t, std::string> g_GssExcptRuleStr;
std::set<std::uint64_t> g_UndeletedFilterIds;

namespace {

// Deletes a stored rule's filters in one transaction. Returns the identifiers the engine may
// still hold: all of them when the session did not open or the commit failed, else those whose
// deletion failed for another reason than the filter being gone already.
std::vector<std::uint64_t> deleteFilters(const std::vector<std::uint64_t>& ids) {
  wfp::EngineSession session;
  if (!session.open()) return ids;
  std::vector<std::uint64_t> left;
  for (std::uint64_t id : ids) {
    os::DWORD status = os::engine().FwpmFilterDeleteById0(session.handle(), id);
    if (status == 0) continue;
    QZ_TRACE(DBG_LEVEL_ERROR, "del filter (ID=%llu) failed, FwpmFilterDeleteById0() return %d (0x%x)\n",
             static_cast<unsigned long long>(id), static_cast<int>(status), static_cast<unsigned>(status));
    if (status != os::FWP_E_FILTER_NOT_FOUND) left.push_back(id);
  }
  if (session.end() != 0) return ids;  // a failed commit deleted nothing
  return left;
}

}  // namespace

void InsertGssExceptRule(std::uint16_t index, const std::vector<std::uint64_t>& filterIds, const char* text) {
  if (g_GssExcptRuleFilterId.emplace(index, filterIds).second)
    QZ_TRACE(DBG_LEVEL_TRACE, "The exception rule (%d) was inserted in g_GssExcptRuleFilterId successfully.", index);
  else
    QZ_TRACE(DBG_LEVEL_ERROR, "Key number (%d) already exists in g_GssExcptRuleFilterId", index);
  if (g_GssExcptRuleStr.emplace(index, text).second)
    QZ_TRACE(DBG_LEVEL_TRACE, "The exception rule (%d) was inserted in g_GssExcptRuleStr successfully.", index);
  else
    QZ_TRACE(DBG_LEVEL_ERROR, "Key number (%d) already exists in g_GssExcptRuleStr", index);
}

// A rule whose filters could not all be deleted stays stored with the identifiers still in the
// engine: its permit filters would otherwise go on exempting traffic with nothing left to delete
// them by, and the index could be taken by a second rule.
std::int32_t _gss_except_rule_filter_delete(std::uint16_t first, std::uint16_t last) {
  if (first > last) return 0;
  for (std::uint32_t index = first; index <= last; ++index) {
    auto it = g_GssExcptRuleFilterId.find(static_cast<std::uint16_t>(index));
    if (it == g_GssExcptRuleFilterId.end()) {
      QZ_TRACE(DBG_LEVEL_ERROR, "[_gss_except_rule_filter_delete] There is no gss except rule (index=%d) existing",
               static_cast<int>(index));
    } else {
      std::vector<std::uint64_t> left = deleteFilters(std::vector<std::uint64_t>(it->second));
      if (!left.empty()) {
        QZ_TRACE(DBG_LEVEL_ERROR,
                 "[_gss_except_rule_filter_delete] gss except rule (index=%d) kept, %u filters could not be deleted",
                 static_cast<int>(index), static_cast<unsigned>(left.size()));
        it->second = std::move(left);
        continue;
      }
    }
    g_GssExcptRuleFilterId.erase(static_cast<std::uint16_t>(index));
    g_GssExcptRuleStr.erase(static_cast<std::uint16_t>(index));
    QZ_TRACE(DBG_LEVEL_TRACE, "[_gss_except_rule_filter_delete] Delete gss except rule (index=%d) successfully",
             static_cast<int>(index));
  }
  return 0;
}

}  // namespace rules
