// The rule commands: rule sets, macro and GSS rules as text, ACL and Teredo rules as records,
// their deletion by rule, range and set, and reading rules back from the WFP callout driver.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <set>
#include <unordered_set>
#include <vector>

#include "channel/channel.h"
#include "common/debug_log.h"
#include "os/helpers.h"
#include "qzwfpapi.h"
#include "rules/rules.h"
#include "wfp/wfp.h"

namespace rules {

using namespace channel::ioctl;
namespace {

using channel::kDriverWfp;
using channel::kInvalidArgument;


constexpr std::size_t kTextMax = sizeof(QZ_CFW_RULE_REQUEST::text);  // 2304, the NUL included
// A driver that keeps saying more is asked at most this many pages per command; for one rule, at
// most the pages its filters fill (a GSS rule's two families of 65536 filters at most).
constexpr unsigned kMaxPages = 4096;
constexpr unsigned kMaxRulePages = 2 * wfp::kMaxGssFiltersPerFamily / QZ_CFW_FILTER_ID_MAX;

bool disabled() { return (channel::g_DisableFlag & 1) != 0; }
bool isMacroType(std::uint16_t type) { return (type & 3) != 0; }
bool isGssType(std::uint16_t type) { return (type & 8) != 0; }
// Deletions of a Teredo rule (12, bit 3 set) leave the GSS rules and exception rules alone.
bool deletesGss(std::uint16_t type) { return isGssType(type) && type != QZ_CFW_RULE_TYPE_TEREDO; }
// The macros a deletion of `type` takes, as the driver forgets them: type 0 addresses every
// rule, a macro type the macros sharing its bits.
std::uint16_t macroMaskOf(std::uint16_t type) { return type == 0 ? 3 : static_cast<std::uint16_t>(type & 3); }

QZ_CFW_RULE_REQUEST ruleRequest(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type) {
  QZ_CFW_RULE_REQUEST r{};
  r.ruleSet = ruleSet;
  r.ruleIndex = index;
  r.ruleType = type;
  return r;
}

// At most kTextMax - 1 characters; the rest of the field stays NUL.
void copyText(char* field, const char* text) { std::strncpy(field, text, kTextMax - 1); }

std::int32_t sendHelper(std::uint32_t code) {
  QZ_CFW_HELPER_REQUEST helper{};
  std::memcpy(helper.name, "FTP", 3);
  return channel::qzCfwRequestChannel(code, &helper, sizeof helper, nullptr, 0, kDriverWfp);
}

// The 64 KB reply that names filters, zero-filled.
std::unique_ptr<QZ_CFW_FILTER_ID_LIST> newFilterList() {
  return std::unique_ptr<QZ_CFW_FILTER_ID_LIST>(new (std::nothrow) QZ_CFW_FILTER_ID_LIST{});
}

std::int32_t getRuleFilters(const QZ_CFW_RULE_REQUEST& request, QZ_CFW_FILTER_ID_LIST* list) {
  return channel::qzCfwRequestChannel(IOCTRL_CFW_GET_RULE_FILTERS, &request, sizeof request, list, sizeof *list,
                                      kDriverWfp);
}

// Sends a request that names filters and hands each reply to `onPage`, again while the driver
// says more remain. A reply that names no identifier not named before ends the walk as well: the
// filters it names could not be deleted, or the driver does not keep its word.
// 0, or -5 when the driver still says more after `maxPages`.
template <typename OnPage>
std::int32_t forEachPage(std::uint32_t code, const QZ_CFW_RULE_REQUEST& request, OnPage onPage,
                         unsigned maxPages = kMaxPages) {
  auto list = newFilterList();
  if (!list) return channel::kNoMemory;
  std::unordered_set<std::uint64_t> seen;
  for (unsigned page = 0; page < maxPages; ++page) {
    std::memset(list.get(), 0, sizeof *list);
    std::int32_t status = channel::qzCfwRequestChannel(code, &request, sizeof request, list.get(), sizeof *list,
                                                       kDriverWfp);
    onPage(status, *list);
    if (list->more == 0) return 0;
    bool progress = false;
    for (std::uint64_t id : list->ids) {
      if (id == 0) break;
      progress |= seen.insert(id).second;
    }
    if (!progress) {
      QZ_TRACE(DBG_LEVEL_ERROR, "[forEachPage] the driver names no further filter, more flag ignored");
      return 0;
    }
  }
  QZ_TRACE(DBG_LEVEL_ERROR, "[forEachPage] the driver still names filters after %u pages", maxPages);
  return channel::kIoFailed;
}

void deleteFilter(std::uint64_t id, bool driverForgot) {
  if (wfp::DeleteFilterById(id) == wfp::FilterDeletion::Failed) {
    if (driverForgot) g_UndeletedFilterIds.insert(id);
    return;
  }
  g_UndeletedFilterIds.erase(id);
}

void retryUndeletedFilters() {
  const std::set<std::uint64_t> ids = g_UndeletedFilterIds;
  for (std::uint64_t id : ids) deleteFilter(id, true);
}

// Steps 1 and 2 of _rule_filter_delete: the listed filters, one by one.
void deleteListedFilters(const QZ_CFW_FILTER_ID_LIST& list, bool driverForgot) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[_rule_filter_delete] filterCnt: %u", static_cast<unsigned>(list.count));
  for (std::uint32_t i = 0; i < QZ_CFW_FILTER_ID_MAX && list.ids[i] != 0; ++i) {
    const std::uint64_t id = list.ids[i];
    QZ_TRACE(DBG_LEVEL_TRACE, "[_rule_filter_delete] processing filterID: %llu", static_cast<unsigned long long>(id));
    if (i >= list.count)
      QZ_TRACE(DBG_LEVEL_TRACE, "[_rule_filter_delete] total filters over filterCnt! current:%llu",
               static_cast<unsigned long long>(i));
    deleteFilter(id, driverForgot);
  }
}

// The four shared interception filters go with the last GSS flow-established filter.
void removeStreamFiltersIfUnused() {
  if (wfp::isGSSFlowEstablishedFilterExist() == 0) wfp::DeleteGssStreamFilters();
}

// _rule_filter_delete for a reply to a request on `scope`: the macros go only when the driver
// answered, so that the process keeps exactly the macros the driver keeps. A reply to a range or
// set deletion names rules the driver has forgotten (driverForgot).
std::int32_t ruleFilterDelete(std::uint16_t type, std::int32_t status, const QZ_CFW_FILTER_ID_LIST& list,
                              const RuleScope& scope, bool driverForgot = true) {
  deleteListedFilters(list, driverForgot);
  if (deletesGss(type) || type == 0) removeStreamFiltersIfUnused();
  if (std::uint16_t mask = macroMaskOf(type); mask != 0 && status == 0) DeleteMacros(mask, scope);
  return 0;
}

// ---- qzCfwAddRule ----

std::int32_t addMacro(QZ_CFW_RULE_REQUEST& request, const char* text, std::uint16_t type) {
  copyText(request.text, text);
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRule] GSS Rule type is QZ_CFW_RULE_TYPE_MACRO_GSS\n");
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRule] IOCTRL_CFW_ADD_RULE to qzwfp.sys for GSS MACRO");
  std::int32_t status =
      channel::qzCfwRequestChannel(IOCTRL_CFW_ADD_RULE, &request, sizeof request, nullptr, 0, kDriverWfp);
  if (status != 0) {
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRule] add macro to driver fail \n");
    return status;
  }
  // The driver holds the definition; a local parse error changes nothing.
  ParseMacroDefinition(text, type, request.ruleSet, request.ruleIndex);
  return 0;
}

// Exception rules take the indexes 1 to the limit, scan rules those above it.
std::int32_t checkGssIndex(std::uint16_t index, bool isException) {
  if (isException) {
    if (g_GssExcptRuleFilterId.count(index) != 0) {
      QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRule] rule index = %d already exists in g_GssExcptRuleFilterId", index);
      return QZ_CFW_RULE_EXISTS;
    }
    // Index 0 addresses every exception rule in deletions: a rule stored there could never go.
    if (index == 0 || index > channel::g_GssExceptLimit) return QZ_CFW_RULE_INDEX_RANGE;
  } else if (index <= channel::g_GssExceptLimit) {
    return QZ_CFW_RULE_INDEX_RANGE;
  }
  return 0;
}

// The rule's one line: the parser stops at a CR or LF, so the record, the driver and the
// exception store get the text up to there and no more. False when another line follows, which
// would be neither installed nor refused (and would come back as a rule of its own on loading a
// saved exception pattern).
bool oneLine(const char* text, std::string& line) {
  const std::size_t length = std::strcspn(text, "\r\n");
  line.assign(text, length);
  return text[length + std::strspn(text + length, "\r\n")] == '\0';
}

std::int32_t addGssRule(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type, const char* fullText) {
  std::string line;
  if (!oneLine(fullText, line)) {
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRule] Failed to parse GSS rule in ParseGSScanRule()");
    return QZ_CFW_RULE_SYNTAX_ERROR;
  }
  const char* text = line.c_str();
  QZ_CFW_GSS_REQUEST request{};
  QZ_CFW_GSS_RULE rule{};  // parsed aside: the record is packed
  std::uint32_t isException = 0;
  std::int32_t parsed = ParseGSScanRule(text, &rule, &isException);
  if (parsed != kGssRuleValid) {
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRule] Failed to parse GSS rule in ParseGSScanRule()");
    return parsed == kGssRuleInvalid ? QZ_CFW_RULE_SYNTAX_ERROR : parsed;
  }
  std::memcpy(&request.rule, &rule, sizeof rule);
  request.ruleSet = ruleSet;
  request.ruleIndex = index;
  request.ruleType = type;
  if (std::int32_t status = checkGssIndex(index, isException != 0)) return status;
  copyText(request.text, text);
  if (wfp::GssFilterCount(rule, isException != 0) > wfp::kMaxGssFiltersPerFamily) {
    QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwAddRule] GSS rule (%d) expands to more than %llu filters", index,
             static_cast<unsigned long long>(wfp::kMaxGssFiltersPerFamily));
    return QZ_CFW_E_TOO_BIG;
  }
  if (isException == 0) {
    std::int32_t status =
        channel::qzCfwRequestChannel(IOCTRL_CFW_CHECK_GSS_RULE, &request, sizeof request, nullptr, 0, kDriverWfp);
    if (status != 0) {
      QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRule] qzWfpCheckGssRule failed, ret = %x", static_cast<unsigned>(status));
      return status;
    }
  }
  if (!wfp::ConvertAndAdd2WFPGSS(&request, isException)) {
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRule] Failed to add GSS rule in ConvertAndAdd2WFPGSS()\n");
    return QZ_CFW_GSS_CONVERT_FAILED;
  }
  wfp::QzWfpGssAddStreamFilters();
  return 0;
}

// ---- qzCfwAddRuleEx ----

// 0xC0000C21 when the driver names filters of the rule already; the request's status is not used.
std::int32_t refuseExisting(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t recordType) {
  auto list = newFilterList();
  if (!list) return channel::kNoMemory;
  getRuleFilters(ruleRequest(ruleSet, index, recordType), list.get());
  return list->count != 0 ? QZ_CFW_RULE_EXISTS : 0;
}

void ruleConverted(std::uint16_t ruleSet, std::uint16_t index) {
  g_RuleSetDeclPending = false;
  if (ruleSet == QZ_CFW_RULE_SET_EMERGENCY && index == 1) wfp::_clearSession();
}

std::size_t wideLength(const std::uint16_t* s, std::size_t max) {
  std::size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

// The rule's application path with its drive replaced by the drive's device name, into the NT
// path field; -22 when the drive part is too long or the result does not fit the field.
std::int32_t fillNtPath(QZ_CFW_TEREDO_REQUEST& request) {
  const std::uint16_t* path = request.rule.appPath;
  const std::size_t length = wideLength(path, QZ_CFW_ACL_PATH_CHARS);
  std::u16string pathText(path, path + length);
  std::size_t slash = pathText.find(u'\\');
  if (slash == std::u16string::npos) return 0;
  if (slash * 2 >= 522) {
    QZ_TRACEW(DBG_LEVEL_ERROR, u"[qzCfwAddRuleEx] Invalid app path in rule. Can not convert it to NT name. [%s]",
              pathText.c_str());
    return kInvalidArgument;
  }
  std::u16string drive = pathText.substr(0, slash);
  char16_t device[260] = {};
  if (os::files().QueryDosDeviceW(drive.c_str(), device, 260) == 0) {
    const os::DWORD error = os::kernel().GetLastError();
    std::printf("GetLastError = %d\n", static_cast<int>(error));
    QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwAddRuleEx] QueryDosDeviceW error.  [Err:%d]\n", static_cast<int>(error));
    return 0;
  }
  std::u16string nt(device, wideLength(reinterpret_cast<const std::uint16_t*>(device), 260));
  nt += pathText.substr(slash);
  if (nt.size() >= QZ_CFW_NT_PATH_CHARS) {
    QZ_TRACEW(DBG_LEVEL_ERROR, u"[qzCfwAddRuleEx] NT name of the app path exceeds %d characters. [%s]",
              QZ_CFW_NT_PATH_CHARS - 1, pathText.c_str());
    return kInvalidArgument;
  }
  std::copy(nt.begin(), nt.end(), request.ntPath);
  QZ_TRACEW(DBG_LEVEL_TRACE, u"[qzCfwAddRuleEx] Converted NT name: [%s]\n", nt.c_str());
  return 0;
}

std::int32_t addAclRule(std::uint16_t ruleSet, std::uint16_t index, const QZ_CFW_ACL_RULE& rule) {
  if (std::int32_t status = refuseExisting(ruleSet, index, QZ_CFW_RULE_TYPE_ACL)) return status;
  std::vector<std::uint64_t> filterIds;  // the driver, not the library, keeps the rule's filters
  auto input = std::make_unique<wfp::ConversionInput>();
  *input = {ruleSet, index, QZ_CFW_RULE_TYPE_ACL, {}, &filterIds};
  std::memcpy(&input->rule.acl, &rule, sizeof rule);
  if (!wfp::ConvertAndAdd2WFP(*input)) return kInvalidArgument;
  ruleConverted(ruleSet, index);
  return 0;
}

std::int32_t addTeredoRule(std::uint16_t ruleSet, std::uint16_t index, const QZ_CFW_TEREDO_RULE& rule) {
  if (std::int32_t status = refuseExisting(ruleSet, index, QZ_CFW_RULE_TYPE_TEREDO)) return status;
  std::vector<std::uint64_t> filterIds;
  auto input = std::make_unique<wfp::ConversionInput>();
  *input = {ruleSet, index, QZ_CFW_RULE_TYPE_TEREDO, {}, &filterIds};
  std::memcpy(&input->rule.teredo, &rule, sizeof rule);
  auto request = std::make_unique<QZ_CFW_TEREDO_REQUEST>();
  os::UINT8 ok = 0;
  wfp::ConvertAndAdd2WFP(*input, request.get(), &ok);
  if (ok == 0) return kInvalidArgument;
  ruleConverted(ruleSet, index);
  std::memcpy(&request->rule, &rule, sizeof rule);
  if (rule.driverFlag != 1) return 0;  // the rule lives only as filters
  request->one = 1;
  std::int32_t status = fillNtPath(*request);
  if (status == 0) {
    std::memcpy(&request->rule, &input->rule.teredo, sizeof rule);
    request->ruleSet = ruleSet;
    request->ruleIndex = index;
    status = channel::qzCfwRequestChannel(IOCTRL_CFW_ADD_TEREDO_RULE, request.get(), sizeof *request, nullptr, 0,
                                          kDriverWfp);
    if (status != 0)
      QZ_TRACE(DBG_LEVEL_ERROR,
               "[qzCfwAddRuleEx] Error when add Teredo rule to driver. [Error:%d], [rSet: %d; rId : %d]", status,
               ruleSet, index);
  }
  // A rule the driver did not take is no rule: its filters go again.
  if (status != 0)
    for (std::uint64_t id : filterIds) wfp::DeleteWfpFilterById(id);
  return status;
}

// ---- qzCfwDelRule ----

void deleteGssExceptions(std::uint16_t index) {
  const std::uint16_t limit = channel::g_GssExceptLimit;
  if (index == 0) {
    for (std::uint32_t i = 1; i <= limit; ++i) _gss_except_rule_filter_delete(static_cast<std::uint16_t>(i),
                                                                             static_cast<std::uint16_t>(i));
  } else if (index <= limit) {
    _gss_except_rule_filter_delete(index, index);
  }
  removeStreamFiltersIfUnused();
}

// A macro has no filters the driver could hear deleted: it forgets the macro only when asked to
// delete the rule's range. The driver's status, so that a macro it keeps is not reported gone.
std::int32_t deleteMacroRule(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type) {
  QZ_CFW_RULE_REQUEST request = ruleRequest(ruleSet, 0, type);
  request.rangeStart = request.rangeEnd = index;
  std::int32_t result = 0;
  forEachPage(IOCTRL_CFW_DEL_RULE_RANGE, request, [&](std::int32_t status, const QZ_CFW_FILTER_ID_LIST& list) {
    ruleFilterDelete(type, status, list, {ruleSet, index, index});
    if (status != 0) result = status;
  });
  return result;
}

bool isWindows7() {
  os::OSVERSIONINFOEXA ex{};
  ex.dwOSVersionInfoSize = sizeof ex;
  os::OSVERSIONINFOA basic{};
  basic.dwOSVersionInfoSize = sizeof basic;
  os::DWORD major = 0, minor = 0;
  if (os::system().GetVersionExA(reinterpret_cast<os::OSVERSIONINFOA*>(&ex))) {
    major = ex.dwMajorVersion;
    minor = ex.dwMinorVersion;
  } else if (os::system().GetVersionExA(&basic)) {
    major = basic.dwMajorVersion;
    minor = basic.dwMinorVersion;
  }
  return major == 6 && minor == 1;
}

// The driver's own copy of a Teredo rule, which it keeps only on Windows 7.
std::int32_t deleteDriverTeredoRule(const QZ_CFW_RULE_REQUEST& request) {
  if (!isWindows7()) {
    QZ_TRACE(DBG_LEVEL_ERROR, "Teredo not ot support before Win7");
    return 0;
  }
  std::uint8_t state[8] = {};
  std::int32_t status =
      channel::qzCfwRequestChannel(IOCTRL_CFW_GET_TEREDO_STATE, nullptr, 0, state, sizeof state, kDriverWfp);
  if (status == 0 && state[0] == 1 && state[1] == 0 && state[2] == 0 && state[3] == 0)
    status = channel::qzCfwRequestChannel(IOCTRL_CFW_DEL_TEREDO_RULE, &request, sizeof request, nullptr, 0, kDriverWfp);
  return status;
}

}  // namespace
}  // namespace rules

using namespace rules;

extern "C" QZ_API std::int32_t QZ_CALL _rule_filter_delete(std::uint16_t type, const QZ_CFW_FILTER_ID_LIST* list) {
  if (list == nullptr) return kInvalidArgument;
  deleteListedFilters(*list, false);
  if (isGssType(type)) removeStreamFiltersIfUnused();
  if (type == 0) DeleteMacros(QZ_CFW_RULE_TYPE_MACRO);
  else if (isMacroType(type)) DeleteMacros(static_cast<std::uint16_t>(type & 3));
  return 0;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAddRuleSet(std::uint16_t ruleSet, std::uint16_t type) {
  if (disabled()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRuleSet] ruleset:%d", ruleSet);
  if (ruleSet == 0 || type == QZ_CFW_RULE_TYPE_GSS || type == QZ_CFW_RULE_TYPE_MACRO ||
      type == QZ_CFW_RULE_TYPE_MACRO_GSS)
    return kInvalidArgument;
  if (!g_RuleSetDeclPending) {
    g_RuleSetOrder.clear();
    g_RuleSetDeclPending = true;
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRuleSet] clear ruleset values. count=%d", static_cast<int>(g_RuleSetOrder.size()));
  }
  g_RuleSetOrder.push_back(ruleSet);
  return 0;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAddRule(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type,
                                                    const char* text, void*, std::uint32_t) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRule] enter");
  if (text == nullptr) return kInvalidArgument;
  if (strnlen(text, kTextMax) >= kTextMax) return QZ_CFW_E_TEXT_TOO_LONG;
  QZ_CFW_RULE_REQUEST request = ruleRequest(ruleSet, index, type);
  if (isMacroType(type)) return addMacro(request, text, type);

  auto list = newFilterList();
  if (!list) return channel::kNoMemory;
  std::int32_t status = getRuleFilters(request, list.get());
  if (status != 0 && status != QZ_CFW_RULE_NO_FILTERS) {
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRule] get WFP filter info by rule index fail \n");
    return status;
  }
  if (list->count != 0) return QZ_CFW_RULE_EXISTS;
  if (!isGssType(type)) return status;
  return addGssRule(ruleSet, index, type, text);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAddRuleEx(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type,
                                                      const void* rule) {
  if (disabled() || g_DisableAcl) return 0;
  if (rule == nullptr) return kInvalidArgument;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRuleEx] rset_index=%d, index=%d, type=%d", ruleSet, index, type);
  if (os::ReadRegDword(os::hkeyLocalMachine(), channel::kPfwKey, "DisableACL", 0) == 1) {
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRuleEx] DisableACL = 1, no convert and add ACL rules");
    g_DisableAcl = true;
    return 0;
  }
  if (g_RuleSetDeclPending) {
    std::int32_t helper = sendHelper(IOCTRL_CFW_ENABLE_HELPER);
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAddRuleEx] create FTP helper filters, IOCTRL_CFW_ENABLE_HELPER return %d", helper);
  }
  // The records are packed: copies, not casts, of the caller's bytes.
  if (type == QZ_CFW_ADD_RULE_EX_ACL) {
    auto acl = std::make_unique<QZ_CFW_ACL_RULE>();
    std::memcpy(acl.get(), rule, sizeof *acl);
    return addAclRule(ruleSet, index, *acl);
  }
  if (type == QZ_CFW_ADD_RULE_EX_TEREDO) {
    auto teredo = std::make_unique<QZ_CFW_TEREDO_RULE>();
    std::memcpy(teredo.get(), rule, sizeof *teredo);
    return addTeredoRule(ruleSet, index, *teredo);
  }
  return kInvalidArgument;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwDelRuleSet(std::uint16_t ruleSet, std::uint16_t type) {
  if (disabled()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwDelRuleSet] ptype=%d, ruleset=%d", type, ruleSet);
  if (type == QZ_CFW_RULE_TYPE_GSS || type == QZ_CFW_RULE_TYPE_MACRO || type == QZ_CFW_RULE_TYPE_MACRO_GSS)
    return kInvalidArgument;
  // Asked again while more remain: a set can have more filters than one reply names.
  retryUndeletedFilters();
  const RuleScope scope{ruleSet, 0, 0xFFFF};
  forEachPage(IOCTRL_CFW_DEL_RULE_SET, ruleRequest(ruleSet, 0, type),
              [&](std::int32_t status, const QZ_CFW_FILTER_ID_LIST& list) { ruleFilterDelete(type, status, list, scope); });
  if (ruleSet == 0 && (type == 0 || type == QZ_CFW_RULE_TYPE_ACL)) {
    std::int32_t helper = sendHelper(IOCTRL_CFW_DISABLE_HELPER);
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwDelRuleSet] remove FTP helper filters, IOCTRL_CFW_DISABLE_HELPER return %d",
             helper);
  }
  return 0;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwDelRule(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwDelRule] ptype=%d, ruleset=%d, rule=%d", type, ruleSet, index);
  retryUndeletedFilters();
  // A failure that the result reports even when the Teredo step sets it.
  std::int32_t failure = 0;
  if (ruleSet == QZ_CFW_RULE_SET_EMERGENCY && index == 1 && !wfp::DeleteEmergencyLockFilters())
    failure = channel::kIoFailed;
  if (deletesGss(type)) deleteGssExceptions(index);
  const QZ_CFW_RULE_REQUEST request = ruleRequest(ruleSet, index, type);
  std::int32_t result = 0;
  if (isMacroType(type)) {
    result = deleteMacroRule(ruleSet, index, type);
  } else {
    const RuleScope scope{ruleSet, index, index};
    auto onPage = [&](std::int32_t status, const QZ_CFW_FILTER_ID_LIST& list) {
      result = ruleFilterDelete(type, status, list, scope, false);  // the driver still names them
    };
    if (std::int32_t walk = forEachPage(IOCTRL_CFW_GET_RULE_FILTERS, request, onPage, kMaxRulePages)) failure = walk;
  }
  if (type == QZ_CFW_RULE_TYPE_TEREDO) result = deleteDriverTeredoRule(request);
  if (ruleSet == 0 && index == 0 && (type & 0xFFFB) == 0) {
    std::int32_t helper = sendHelper(IOCTRL_CFW_DISABLE_HELPER);
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwDelRule] remove FTP helper filters, IOCTRL_CFW_DISABLE_HELPER return %d", helper);
  }
  return failure != 0 ? failure : result;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwDelRuleRange(std::uint16_t ruleSet, std::uint16_t start,
                                                         std::uint16_t end) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwDelRuleRange] ruleset=%d, start=%d, end=%d", ruleSet, start, end);
  if (disabled()) return 0;
  retryUndeletedFilters();
  QZ_CFW_RULE_REQUEST request = ruleRequest(ruleSet, 0, 0);
  request.rangeStart = start;
  request.rangeEnd = end;
  const RuleScope scope{ruleSet, start, end};
  forEachPage(IOCTRL_CFW_DEL_RULE_RANGE, request, [&](std::int32_t status, const QZ_CFW_FILTER_ID_LIST& list) {
    ruleFilterDelete(0, status, list, scope);
  });
  return 0;
}

std::int32_t rules::DeleteRuleRange(std::uint16_t ruleSet, std::uint16_t start, std::uint16_t end, std::uint16_t type) {
  retryUndeletedFilters();
  const std::uint16_t limit = channel::g_GssExceptLimit;
  if (type == QZ_CFW_RULE_TYPE_GSS && start != 0 && start <= limit && start <= end) {
    std::int32_t status = _gss_except_rule_filter_delete(start, end < limit ? end : limit);
    removeStreamFiltersIfUnused();
    QZ_TRACEW(DBG_LEVEL_INFO, u"[qzCfwInternalDelRuleRangeEx] _gss_except_rule_filter_delete() Ret = %d, 0x%x", status,
              static_cast<unsigned>(status));
  }
  QZ_CFW_RULE_REQUEST request = ruleRequest(ruleSet, 0, type);
  request.rangeStart = start;
  request.rangeEnd = end;
  std::int32_t failure = 0;
  const RuleScope scope{ruleSet, start, end};
  auto onPage = [&](std::int32_t status, const QZ_CFW_FILTER_ID_LIST& list) {
    if (status != 0) {
      QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwInternalDelRuleRangeEx]  qzCfwRequestChannel() return error %d [0x%x]", status,
               static_cast<unsigned>(status));
      if (failure == 0) failure = status;
    }
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwInternalDelRuleRangeEx]  filters to delete Cnt = %d", static_cast<int>(list.count));
    ruleFilterDelete(type, status, list, scope);
  };
  std::int32_t walk = forEachPage(IOCTRL_CFW_DEL_RULE_RANGE, request, onPage);
  return failure != 0 ? failure : walk;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwInternalDelRuleRangeEx(std::uint16_t ruleSet, std::uint16_t start,
                                                                   std::uint16_t end, std::uint16_t type) {
  DeleteRuleRange(ruleSet, start, end, type);  // its failures are logged, not reported
  const std::int32_t result = 0;
  QZ_TRACEW(DBG_LEVEL_INFO, u"[qzCfwInternalDelRuleRangeEx] Ret = %d, 0x%x", result, static_cast<unsigned>(result));
  return result;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwDelRuleRangeEx(std::uint16_t ruleSet, std::uint16_t start,
                                                           std::uint16_t end, std::uint32_t type) {
  if (disabled()) return 0;
  if (type != QZ_CFW_RULE_TYPE_ACL && type != QZ_CFW_RULE_TYPE_GSS) return QZ_CFW_E_RANGE_RULE_TYPE;
  return qzCfwInternalDelRuleRangeEx(ruleSet, start, end, static_cast<std::uint16_t>(type));
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwShowRule(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type,
                                                     std::uint32_t* cursor, QZ_CFW_RULE_REQUEST** out) {
  if (disabled()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwShowRule] rule(%d-%d)", ruleSet, index);
  if (cursor == nullptr || out == nullptr) return kInvalidArgument;
  QZ_CFW_RULE_REQUEST request = ruleRequest(ruleSet, index, type);
  if (*cursor == 0) {
    if (ruleSet == 0) *cursor = index == 0 ? 0xFFFFFFFFu : 0xFFFF0000u;
    else if (index == 0) *cursor = 0x0000FFFFu;
  }
  request.cursor = *cursor;
  std::int32_t status = channel::qzCfwRequestChannel(IOCTRL_CFW_SHOW_RULE, &request, sizeof request, *out,
                                                     sizeof(QZ_CFW_RULE_REQUEST), kDriverWfp);
  if (*out != nullptr) (*out)->text[kTextMax - 1] = '\0';
  return status;
}
