// Every constant and record the seam's fwp.h copies from the platform, against the mingw-w64
// SDK's own definitions (winerror.h, ntstatus.h, rpcdce.h, winnt.h, fwptypes.h, fwpmtypes.h).
// mingw-w64 10 lacks some of them: the FWPM_*_FLAG_* and FWPM_TXN_READ_ONLY macros (compared
// as soon as a header defines them) and every FWPM_LAYER_*, FWPM_CONDITION_* and FWPM_SUBLAYER_*
// GUID; the GUIDs are checked against a real engine instead, which Wine does not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "os/fwp.h"
#include "support/wine.h"

namespace {

struct Constant {
  const char* name;
  std::uint32_t value;
};
struct Key {
  const char* name;
  os::GUID key;
};

// Numeric constants the SDK defines, as enumerators or macros.
#define QZ_SDK_CONSTANTS(X)                                                                                       \
  X(SID_MAX_SUB_AUTHORITIES) X(FWP_EMPTY) X(FWP_UINT8) X(FWP_UINT16) X(FWP_UINT32) X(FWP_UINT64) X(FWP_INT8)      \
  X(FWP_INT16) X(FWP_INT32) X(FWP_INT64) X(FWP_FLOAT) X(FWP_DOUBLE) X(FWP_BYTE_ARRAY16_TYPE)                      \
  X(FWP_BYTE_BLOB_TYPE) X(FWP_SID) X(FWP_SECURITY_DESCRIPTOR_TYPE) X(FWP_TOKEN_INFORMATION_TYPE)                  \
  X(FWP_TOKEN_ACCESS_INFORMATION_TYPE) X(FWP_UNICODE_STRING_TYPE) X(FWP_BYTE_ARRAY6_TYPE)                         \
  X(FWP_SINGLE_DATA_TYPE_MAX) X(FWP_V4_ADDR_MASK) X(FWP_V6_ADDR_MASK) X(FWP_RANGE_TYPE) X(FWP_V6_ADDR_SIZE)       \
  X(FWP_MATCH_EQUAL) X(FWP_MATCH_GREATER) X(FWP_MATCH_LESS) X(FWP_MATCH_GREATER_OR_EQUAL)                         \
  X(FWP_MATCH_LESS_OR_EQUAL) X(FWP_MATCH_RANGE) X(FWP_MATCH_FLAGS_ALL_SET) X(FWP_MATCH_FLAGS_ANY_SET)             \
  X(FWP_MATCH_FLAGS_NONE_SET) X(FWP_MATCH_EQUAL_CASE_INSENSITIVE) X(FWP_MATCH_NOT_EQUAL) X(FWP_MATCH_TYPE_MAX)    \
  X(FWP_ACTION_FLAG_TERMINATING) X(FWP_ACTION_FLAG_NON_TERMINATING) X(FWP_ACTION_FLAG_CALLOUT)                    \
  X(FWP_ACTION_BLOCK) X(FWP_ACTION_PERMIT) X(FWP_ACTION_CALLOUT_TERMINATING) X(FWP_ACTION_CALLOUT_INSPECTION)     \
  X(FWP_ACTION_CALLOUT_UNKNOWN) X(FWP_ACTION_CONTINUE) X(FWP_ACTION_NONE) X(FWP_ACTION_NONE_NO_MATCH)             \
  X(FWP_DIRECTION_OUTBOUND) X(FWP_DIRECTION_INBOUND) X(FWP_CONDITION_FLAG_IS_LOOPBACK) X(RPC_C_AUTHN_WINNT)       \
  X(RPC_C_AUTHN_DEFAULT) X(FWP_FILTER_ENUM_FULLY_CONTAINED) X(FWP_FILTER_ENUM_OVERLAPPING)                        \
  X(FWP_FILTER_ENUM_FLAG_BEST_TERMINATING_MATCH) X(FWP_FILTER_ENUM_FLAG_SORTED)                                   \
  X(FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY) X(FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME)                                  \
  X(FWP_FILTER_ENUM_FLAG_INCLUDE_DISABLED) X(FWP_E_CALLOUT_NOT_FOUND) X(FWP_E_CONDITION_NOT_FOUND)                \
  X(FWP_E_FILTER_NOT_FOUND) X(FWP_E_LAYER_NOT_FOUND) X(FWP_E_PROVIDER_NOT_FOUND)                                  \
  X(FWP_E_PROVIDER_CONTEXT_NOT_FOUND) X(FWP_E_SUBLAYER_NOT_FOUND) X(FWP_E_NOT_FOUND) X(FWP_E_ALREADY_EXISTS)      \
  X(FWP_E_IN_USE) X(FWP_E_DYNAMIC_SESSION_IN_PROGRESS) X(FWP_E_WRONG_SESSION) X(FWP_E_NO_TXN_IN_PROGRESS)         \
  X(FWP_E_TXN_IN_PROGRESS) X(FWP_E_TXN_ABORTED) X(FWP_E_SESSION_ABORTED) X(FWP_E_INCOMPATIBLE_TXN)                \
  X(FWP_E_TIMEOUT) X(FWP_E_NET_EVENTS_DISABLED) X(FWP_E_INCOMPATIBLE_LAYER) X(FWP_E_KM_CLIENTS_ONLY)              \
  X(FWP_E_LIFETIME_MISMATCH) X(FWP_E_BUILTIN_OBJECT) X(FWP_E_TOO_MANY_CALLOUTS) X(FWP_E_NULL_POINTER)             \
  X(FWP_E_INVALID_ENUMERATOR) X(FWP_E_INVALID_FLAGS) X(FWP_E_INVALID_NET_MASK) X(FWP_E_INVALID_RANGE)             \
  X(FWP_E_NULL_DISPLAY_NAME) X(FWP_E_INVALID_ACTION_TYPE) X(FWP_E_INVALID_WEIGHT) X(FWP_E_MATCH_TYPE_MISMATCH)    \
  X(FWP_E_TYPE_MISMATCH) X(FWP_E_DUPLICATE_CONDITION) X(FWP_E_INVALID_PARAMETER) X(FWP_E_TOO_MANY_SUBLAYERS)      \
  X(FWP_E_CALLOUT_NOTIFICATION_FAILED) X(STATUS_FWP_TIMEOUT)

// Constants mingw-w64's headers do not define.
#define QZ_NON_SDK_CONSTANTS(X)                                                                                   \
  X(FWPM_FILTER_FLAG_NONE) X(FWPM_FILTER_FLAG_PERSISTENT) X(FWPM_FILTER_FLAG_BOOTTIME)                            \
  X(FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT) X(FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT)                                 \
  X(FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED) X(FWPM_FILTER_FLAG_DISABLED) X(FWPM_FILTER_FLAG_INDEXED)     \
  X(FWPM_SUBLAYER_FLAG_PERSISTENT) X(FWPM_CALLOUT_FLAG_PERSISTENT) X(FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT)     \
  X(FWPM_CALLOUT_FLAG_REGISTERED) X(FWPM_PROVIDER_FLAG_PERSISTENT) X(FWPM_PROVIDER_FLAG_DISABLED)                 \
  X(FWPM_SESSION_FLAG_DYNAMIC) X(FWPM_TXN_READ_ONLY)

#define QZ_LAYER_KEYS(X)                                                                                          \
  X(FWPM_LAYER_ALE_AUTH_CONNECT_V4) X(FWPM_LAYER_ALE_AUTH_CONNECT_V6) X(FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4)       \
  X(FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6) X(FWPM_LAYER_ALE_AUTH_LISTEN_V4) X(FWPM_LAYER_ALE_AUTH_LISTEN_V6)         \
  X(FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4) X(FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6)                               \
  X(FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4) X(FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6) X(FWPM_LAYER_STREAM_V4)             \
  X(FWPM_LAYER_STREAM_V6) X(FWPM_LAYER_DATAGRAM_DATA_V4) X(FWPM_LAYER_DATAGRAM_DATA_V6)                           \
  X(FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4) X(FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6)                                       \
  X(FWPM_LAYER_INBOUND_TRANSPORT_V4_DISCARD) X(FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD)                           \
  X(FWPM_LAYER_INBOUND_TRANSPORT_V4) X(FWPM_LAYER_INBOUND_TRANSPORT_V6) X(FWPM_LAYER_INBOUND_IPPACKET_V4)         \
  X(FWPM_LAYER_INBOUND_IPPACKET_V6) X(FWPM_LAYER_OUTBOUND_IPPACKET_V4) X(FWPM_LAYER_OUTBOUND_IPPACKET_V6)         \
  X(FWPM_LAYER_OUTBOUND_TRANSPORT_V4) X(FWPM_LAYER_OUTBOUND_TRANSPORT_V6) X(FWPM_LAYER_IPFORWARD_V4)              \
  X(FWPM_LAYER_IPFORWARD_V6)

#define QZ_CONDITION_KEYS(X)                                                                                      \
  X(FWPM_CONDITION_IP_PROTOCOL) X(FWPM_CONDITION_IP_LOCAL_ADDRESS) X(FWPM_CONDITION_IP_REMOTE_ADDRESS)            \
  X(FWPM_CONDITION_IP_LOCAL_PORT) X(FWPM_CONDITION_ICMP_TYPE) X(FWPM_CONDITION_IP_REMOTE_PORT)                    \
  X(FWPM_CONDITION_ICMP_CODE) X(FWPM_CONDITION_ALE_APP_ID) X(FWPM_CONDITION_FLAGS) X(FWPM_CONDITION_DIRECTION)        \
  X(FWPM_CONDITION_ALE_USER_ID)

// The seam's values, taken before the SDK's headers make macros of the same names.
#define QZ_OURS(n) {#n, static_cast<std::uint32_t>(os::n)},
const Constant kOurs[] = {QZ_SDK_CONSTANTS(QZ_OURS) QZ_NON_SDK_CONSTANTS(QZ_OURS)};
#undef QZ_OURS

#define QZ_KEY(n) {#n, os::n},
const Key kLayerKeys[] = {QZ_LAYER_KEYS(QZ_KEY)};
const Key kConditionKeys[] = {QZ_CONDITION_KEYS(QZ_KEY)};
#undef QZ_KEY

}  // namespace

#define WIN32_NO_STATUS
#include "os/win32/fwp_sdk.h"
#undef WIN32_NO_STATUS
#include <winternl.h>  // NTSTATUS, for ntstatus.h
#include <ntstatus.h>

namespace {

#define QZ_SDK(n) {#n, static_cast<std::uint32_t>(n)},
const Constant kSdk[] = {
    QZ_SDK_CONSTANTS(QZ_SDK)
#ifdef FWPM_FILTER_FLAG_NONE
    {"FWPM_FILTER_FLAG_NONE", FWPM_FILTER_FLAG_NONE},
#endif
#ifdef FWPM_FILTER_FLAG_PERSISTENT
    {"FWPM_FILTER_FLAG_PERSISTENT", FWPM_FILTER_FLAG_PERSISTENT},
#endif
#ifdef FWPM_FILTER_FLAG_BOOTTIME
    {"FWPM_FILTER_FLAG_BOOTTIME", FWPM_FILTER_FLAG_BOOTTIME},
#endif
#ifdef FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT
    {"FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT", FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT},
#endif
#ifdef FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
    {"FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT", FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT},
#endif
#ifdef FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED
    {"FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED", FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED},
#endif
#ifdef FWPM_FILTER_FLAG_DISABLED
    {"FWPM_FILTER_FLAG_DISABLED", FWPM_FILTER_FLAG_DISABLED},
#endif
#ifdef FWPM_FILTER_FLAG_INDEXED
    {"FWPM_FILTER_FLAG_INDEXED", FWPM_FILTER_FLAG_INDEXED},
#endif
#ifdef FWPM_SUBLAYER_FLAG_PERSISTENT
    {"FWPM_SUBLAYER_FLAG_PERSISTENT", FWPM_SUBLAYER_FLAG_PERSISTENT},
#endif
#ifdef FWPM_CALLOUT_FLAG_PERSISTENT
    {"FWPM_CALLOUT_FLAG_PERSISTENT", FWPM_CALLOUT_FLAG_PERSISTENT},
#endif
#ifdef FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT
    {"FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT", FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT},
#endif
#ifdef FWPM_CALLOUT_FLAG_REGISTERED
    {"FWPM_CALLOUT_FLAG_REGISTERED", FWPM_CALLOUT_FLAG_REGISTERED},
#endif
#ifdef FWPM_PROVIDER_FLAG_PERSISTENT
    {"FWPM_PROVIDER_FLAG_PERSISTENT", FWPM_PROVIDER_FLAG_PERSISTENT},
#endif
#ifdef FWPM_PROVIDER_FLAG_DISABLED
    {"FWPM_PROVIDER_FLAG_DISABLED", FWPM_PROVIDER_FLAG_DISABLED},
#endif
#ifdef FWPM_SESSION_FLAG_DYNAMIC
    {"FWPM_SESSION_FLAG_DYNAMIC", FWPM_SESSION_FLAG_DYNAMIC},
#endif
#ifdef FWPM_TXN_READ_ONLY
    {"FWPM_TXN_READ_ONLY", FWPM_TXN_READ_ONLY},
#endif
};
#undef QZ_SDK

const Constant* ours(const std::string& name) {
  for (const Constant& c : kOurs)
    if (name == c.name) return &c;
  return nullptr;
}

TEST(SdkConstants, EveryValueTheSdkDefinesIsOurs) {
  for (const Constant& sdk : kSdk) {
    const Constant* our = ours(sdk.name);
    ASSERT_NE(our, nullptr) << sdk.name;
    EXPECT_EQ(our->value, sdk.value) << sdk.name << std::hex << ": ours 0x" << our->value << ", SDK 0x" << sdk.value;
  }
}

// What mingw-w64 lacks, as the platform's documentation gives it; a header that gains one of
// these is compared by the case above.
TEST(SdkConstants, ValuesTheSdkLacksAreTheDocumentedOnes) {
  const Constant documented[] = {
      {"FWPM_FILTER_FLAG_NONE", 0x0}, {"FWPM_FILTER_FLAG_PERSISTENT", 0x1}, {"FWPM_FILTER_FLAG_BOOTTIME", 0x2},
      {"FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT", 0x4}, {"FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT", 0x8},
      {"FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED", 0x10}, {"FWPM_FILTER_FLAG_DISABLED", 0x20},
      {"FWPM_FILTER_FLAG_INDEXED", 0x40}, {"FWPM_SUBLAYER_FLAG_PERSISTENT", 0x1},
      {"FWPM_CALLOUT_FLAG_PERSISTENT", 0x00010000}, {"FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT", 0x00020000},
      {"FWPM_CALLOUT_FLAG_REGISTERED", 0x00040000}, {"FWPM_PROVIDER_FLAG_PERSISTENT", 0x1},
      {"FWPM_PROVIDER_FLAG_DISABLED", 0x10}, {"FWPM_SESSION_FLAG_DYNAMIC", 0x1}, {"FWPM_TXN_READ_ONLY", 0x1},
  };
  for (const Constant& d : documented) {
    const Constant* our = ours(d.name);
    ASSERT_NE(our, nullptr) << d.name;
    EXPECT_EQ(our->value, d.value) << d.name;
  }
}

// Every constant fwp.h declares is in a table here, so none goes unchecked.
TEST(SdkConstants, EveryConstantOfTheSeamIsCompared) {
  std::ifstream in(QZ_FWP_HEADER);
  if (!in) GTEST_SKIP() << "the source tree is not reachable from here: " << QZ_FWP_HEADER;
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::set<std::string> compared{"GUID_NULL", "FWPM_SUBLAYER_UNIVERSAL"};
  for (const Constant& c : kOurs) compared.insert(c.name);
  for (const Key& k : kLayerKeys) compared.insert(k.name);
  for (const Key& k : kConditionKeys) compared.insert(k.name);
  const std::regex declaration(R"(inline constexpr \w+ ([A-Z][A-Z0-9_]*) =)");
  std::size_t declared = 0;
  for (std::sregex_iterator i(source.begin(), source.end(), declaration), end; i != end; ++i, ++declared)
    EXPECT_TRUE(compared.count((*i)[1])) << (*i)[1] << " is not compared with the SDK";
  EXPECT_EQ(declared, compared.size());
}

// ---- Records ----

struct Field {
  const char* record;
  const char* field;
  std::size_t ourOffset, sdkOffset, ourSize, sdkSize;
};
#define QZ_FIELD(R, f) {#R, #f, offsetof(::os::R, f), offsetof(::R, f), sizeof(::os::R::f), sizeof(::R::f)},
const Field kFields[] = {QZ_FWP_FIELDS(QZ_FIELD)};
#undef QZ_FIELD

struct Record {
  const char* name;
  std::size_t ourSize, sdkSize, ourAlign, sdkAlign;
};
#define QZ_RECORD(R) {#R, sizeof(::os::R), sizeof(::R), alignof(::os::R), alignof(::R)},
const Record kRecords[] = {QZ_FWP_RECORDS(QZ_RECORD)};
#undef QZ_RECORD

TEST(SdkRecords, EveryRecordHasTheSdksSizeAndAlignment) {
  for (const Record& r : kRecords) {
    EXPECT_EQ(r.ourSize, r.sdkSize) << r.name;
    EXPECT_EQ(r.ourAlign, r.sdkAlign) << r.name;
  }
}

// mingw-w64 declares FWPM_SUBLAYER0::flags as UINT16 where the platform's record has UINT32;
// the padding before providerKey keeps the offsets alike, and the engine reads 32 bits.
TEST(SdkRecords, EveryFieldHasTheSdksOffsetAndSize) {
  for (const Field& f : kFields) {
    EXPECT_EQ(f.ourOffset, f.sdkOffset) << f.record << "::" << f.field;
    if (std::string(f.record) == "FWPM_SUBLAYER0" && std::string(f.field) == "flags") {
      EXPECT_EQ(f.ourSize, 4u);
      EXPECT_EQ(f.sdkSize, 2u) << "mingw-w64 now declares FWPM_SUBLAYER0::flags as the platform does";
      continue;
    }
    EXPECT_EQ(f.ourSize, f.sdkSize) << f.record << "::" << f.field;
  }
}

// ---- Keys, against a real engine ----

TEST(SdkKeys, TheEngineKnowsEveryLayerConditionAndSublayerKey) {
  if (qztest::underWine()) GTEST_SKIP() << "Wine " << qztest::wineVersion() << " has no base filtering engine";
  HANDLE engine = nullptr;
  ASSERT_EQ(::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine), 0u);
  std::vector<os::GUID> fields;  // the condition fields of every layer
  for (const Key& layer : kLayerKeys) {
    ::FWPM_LAYER0* record = nullptr;
    DWORD status = ::FwpmLayerGetByKey0(engine, reinterpret_cast<const ::GUID*>(&layer.key), &record);
    EXPECT_EQ(status, 0u) << layer.name;
    if (status != 0) continue;
    for (UINT32 i = 0; i < record->numFields; ++i) {
      os::GUID key{};
      std::memcpy(&key, record->field[i].fieldKey, sizeof key);
      fields.push_back(key);
    }
    ::FwpmFreeMemory0(reinterpret_cast<void**>(&record));
  }
  for (const Key& condition : kConditionKeys)
    EXPECT_NE(std::find(fields.begin(), fields.end(), condition.key), fields.end()) << condition.name;
  ::FWPM_SUBLAYER0* universal = nullptr;
  EXPECT_EQ(::FwpmSubLayerGetByKey0(engine, reinterpret_cast<const ::GUID*>(&os::FWPM_SUBLAYER_UNIVERSAL), &universal),
            0u);
  if (universal != nullptr) ::FwpmFreeMemory0(reinterpret_cast<void**>(&universal));
  ::FwpmEngineClose0(engine);
}

}  // namespace
