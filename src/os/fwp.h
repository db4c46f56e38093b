// The filter-engine part of the seam: the Fwpm* management calls the library makes, 1:1, on
// portable mirrors of the platform's records. The records keep the platform's field order, so
// that on 64-bit Windows they have its sizes and offsets (checked below); wide text is char16_t.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

#include "os/os.h"

namespace os {

using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using INT8 = std::int8_t;
using INT16 = std::int16_t;
using INT32 = std::int32_t;
using INT64 = std::int64_t;
using ULONG = std::uint32_t;
using PSECURITY_DESCRIPTOR = void*;
struct SEC_WINNT_AUTH_IDENTITY_W;  // never built by the library: it passes no identity

struct GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
  friend constexpr bool operator==(const GUID&, const GUID&) = default;
  friend constexpr auto operator<=>(const GUID&, const GUID&) = default;
};
static_assert(sizeof(GUID) == 16);

inline constexpr GUID GUID_NULL = {};
constexpr bool IsZeroGuid(const GUID& g) { return g == GUID_NULL; }

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];  // SubAuthorityCount entries
};
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
// Bytes of a SID with n sub-authorities.
constexpr std::size_t SidLength(BYTE n) { return 8 + 4 * std::size_t{n}; }

struct SID_AND_ATTRIBUTES {
  SID* Sid;
  DWORD Attributes;
};

// ---- Data types and values (fwptypes) ----

using FWP_DATA_TYPE = UINT32;
inline constexpr FWP_DATA_TYPE FWP_EMPTY = 0;
inline constexpr FWP_DATA_TYPE FWP_UINT8 = 1;
inline constexpr FWP_DATA_TYPE FWP_UINT16 = 2;
inline constexpr FWP_DATA_TYPE FWP_UINT32 = 3;
inline constexpr FWP_DATA_TYPE FWP_UINT64 = 4;
inline constexpr FWP_DATA_TYPE FWP_INT8 = 5;
inline constexpr FWP_DATA_TYPE FWP_INT16 = 6;
inline constexpr FWP_DATA_TYPE FWP_INT32 = 7;
inline constexpr FWP_DATA_TYPE FWP_INT64 = 8;
inline constexpr FWP_DATA_TYPE FWP_FLOAT = 9;
inline constexpr FWP_DATA_TYPE FWP_DOUBLE = 10;
inline constexpr FWP_DATA_TYPE FWP_BYTE_ARRAY16_TYPE = 11;
inline constexpr FWP_DATA_TYPE FWP_BYTE_BLOB_TYPE = 12;
inline constexpr FWP_DATA_TYPE FWP_SID = 13;
inline constexpr FWP_DATA_TYPE FWP_SECURITY_DESCRIPTOR_TYPE = 14;
inline constexpr FWP_DATA_TYPE FWP_TOKEN_INFORMATION_TYPE = 15;
inline constexpr FWP_DATA_TYPE FWP_TOKEN_ACCESS_INFORMATION_TYPE = 16;
inline constexpr FWP_DATA_TYPE FWP_UNICODE_STRING_TYPE = 17;
inline constexpr FWP_DATA_TYPE FWP_BYTE_ARRAY6_TYPE = 18;
inline constexpr FWP_DATA_TYPE FWP_SINGLE_DATA_TYPE_MAX = 0xff;
inline constexpr FWP_DATA_TYPE FWP_V4_ADDR_MASK = 0x100;
inline constexpr FWP_DATA_TYPE FWP_V6_ADDR_MASK = 0x101;
inline constexpr FWP_DATA_TYPE FWP_RANGE_TYPE = 0x102;

struct FWP_BYTE_ARRAY16 {
  UINT8 byteArray16[16];
};
struct FWP_BYTE_ARRAY6 {
  UINT8 byteArray6[6];
};
struct FWP_BYTE_BLOB {
  UINT32 size;
  UINT8* data;
};
struct FWP_TOKEN_INFORMATION {
  ULONG sidCount;
  SID_AND_ATTRIBUTES* sids;
  ULONG restrictedSidCount;
  SID_AND_ATTRIBUTES* restrictedSids;
};
struct FWP_V4_ADDR_AND_MASK {
  UINT32 addr;  // host order
  UINT32 mask;
};
inline constexpr UINT8 FWP_V6_ADDR_SIZE = 16;
struct FWP_V6_ADDR_AND_MASK {
  UINT8 addr[FWP_V6_ADDR_SIZE];
  UINT8 prefixLength;
};

struct FWP_VALUE0 {
  FWP_DATA_TYPE type;
  union {
    UINT8 uint8;
    UINT16 uint16;
    UINT32 uint32;
    UINT64* uint64;
    INT8 int8;
    INT16 int16;
    INT32 int32;
    INT64* int64;
    float float32;
    double* double64;
    FWP_BYTE_ARRAY16* byteArray16;
    FWP_BYTE_BLOB* byteBlob;
    SID* sid;
    FWP_BYTE_BLOB* sd;
    FWP_TOKEN_INFORMATION* tokenInformation;
    FWP_BYTE_BLOB* tokenAccessInformation;
    char16_t* unicodeString;
    FWP_BYTE_ARRAY6* byteArray6;
  };
};

struct FWP_RANGE0 {
  FWP_VALUE0 valueLow;
  FWP_VALUE0 valueHigh;
};

struct FWP_CONDITION_VALUE0 {
  FWP_DATA_TYPE type;
  union {
    UINT8 uint8;
    UINT16 uint16;
    UINT32 uint32;
    UINT64* uint64;
    INT8 int8;
    INT16 int16;
    INT32 int32;
    INT64* int64;
    float float32;
    double* double64;
    FWP_BYTE_ARRAY16* byteArray16;
    FWP_BYTE_BLOB* byteBlob;
    SID* sid;
    FWP_BYTE_BLOB* sd;
    FWP_TOKEN_INFORMATION* tokenInformation;
    FWP_BYTE_BLOB* tokenAccessInformation;
    char16_t* unicodeString;
    FWP_BYTE_ARRAY6* byteArray6;
    FWP_V4_ADDR_AND_MASK* v4AddrMask;
    FWP_V6_ADDR_AND_MASK* v6AddrMask;
    FWP_RANGE0* rangeValue;
  };
};

using FWP_MATCH_TYPE = UINT32;
inline constexpr FWP_MATCH_TYPE FWP_MATCH_EQUAL = 0;
inline constexpr FWP_MATCH_TYPE FWP_MATCH_GREATER = 1;
inline constexpr FWP_MATCH_TYPE FWP_MATCH_LESS = 2;
inline constexpr FWP_MATCH_TYPE FWP_MATCH_GREATER_OR_EQUAL = 3;
inline constexpr FWP_MATCH_TYPE FWP_MATCH_LESS_OR_EQUAL = 4;
inline constexpr FWP_MATCH_TYPE FWP_MATCH_RANGE = 5;
inline constexpr FWP_MATCH_TYPE FWP_MATCH_FLAGS_ALL_SET = 6;
inline constexpr FWP_MATCH_TYPE FWP_MATCH_FLAGS_ANY_SET = 7;
inline constexpr FWP_MATCH_TYPE FWP_MATCH_FLAGS_NONE_SET = 8;
inline constexpr FWP_MATCH_TYPE FWP_MATCH_EQUAL_CASE_INSENSITIVE = 9;
inline constexpr FWP_MATCH_TYPE FWP_MATCH_NOT_EQUAL = 10;
inline constexpr FWP_MATCH_TYPE FWP_MATCH_TYPE_MAX = 11;

using FWP_ACTION_TYPE = UINT32;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_FLAG_TERMINATING = 0x00001000;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_FLAG_NON_TERMINATING = 0x00002000;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_FLAG_CALLOUT = 0x00004000;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_BLOCK = 0x1 | FWP_ACTION_FLAG_TERMINATING;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_PERMIT = 0x2 | FWP_ACTION_FLAG_TERMINATING;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_CALLOUT_TERMINATING =
    0x3 | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_TERMINATING;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_CALLOUT_INSPECTION =
    0x4 | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_NON_TERMINATING;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_CALLOUT_UNKNOWN = 0x5 | FWP_ACTION_FLAG_CALLOUT;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_CONTINUE = 0x6 | FWP_ACTION_FLAG_NON_TERMINATING;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_NONE = 0x7;
inline constexpr FWP_ACTION_TYPE FWP_ACTION_NONE_NO_MATCH = 0x8;
static_assert(FWP_ACTION_BLOCK == 0x1001 && FWP_ACTION_PERMIT == 0x1002 &&
              FWP_ACTION_CALLOUT_TERMINATING == 0x5003 && FWP_ACTION_CALLOUT_INSPECTION == 0x6004 &&
              FWP_ACTION_CALLOUT_UNKNOWN == 0x4005 && FWP_ACTION_CONTINUE == 0x2006);

using FWP_DIRECTION = UINT32;
inline constexpr FWP_DIRECTION FWP_DIRECTION_OUTBOUND = 0;
inline constexpr FWP_DIRECTION FWP_DIRECTION_INBOUND = 1;
inline constexpr UINT32 FWP_CONDITION_FLAG_IS_LOOPBACK = 0x00000001;

inline constexpr UINT32 RPC_C_AUTHN_WINNT = 10;
inline constexpr UINT32 RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;

// ---- Management records (fwpmtypes) ----

struct FWPM_DISPLAY_DATA0 {
  char16_t* name;
  char16_t* description;
};

struct FWPM_ACTION0 {
  FWP_ACTION_TYPE type;
  union {
    GUID filterType;
    GUID calloutKey;
  };
};

struct FWPM_FILTER_CONDITION0 {
  GUID fieldKey;
  FWP_MATCH_TYPE matchType;
  FWP_CONDITION_VALUE0 conditionValue;
};

inline constexpr UINT32 FWPM_FILTER_FLAG_NONE = 0x00000000;
inline constexpr UINT32 FWPM_FILTER_FLAG_PERSISTENT = 0x00000001;
inline constexpr UINT32 FWPM_FILTER_FLAG_BOOTTIME = 0x00000002;
inline constexpr UINT32 FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT = 0x00000004;
inline constexpr UINT32 FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT = 0x00000008;
inline constexpr UINT32 FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED = 0x00000010;
inline constexpr UINT32 FWPM_FILTER_FLAG_DISABLED = 0x00000020;
inline constexpr UINT32 FWPM_FILTER_FLAG_INDEXED = 0x00000040;

struct FWPM_FILTER0 {
  GUID filterKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  GUID layerKey;
  GUID subLayerKey;
  FWP_VALUE0 weight;
  UINT32 numFilterConditions;
  FWPM_FILTER_CONDITION0* filterCondition;
  FWPM_ACTION0 action;
  union {
    UINT64 rawContext;
    GUID providerContextKey;
  };
  GUID* reserved;
  UINT64 filterId;
  FWP_VALUE0 effectiveWeight;
};

inline constexpr UINT32 FWPM_SUBLAYER_FLAG_PERSISTENT = 0x00000001;

struct FWPM_SUBLAYER0 {
  GUID subLayerKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  UINT16 weight;
};

inline constexpr UINT32 FWPM_CALLOUT_FLAG_PERSISTENT = 0x00010000;
inline constexpr UINT32 FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT = 0x00020000;
inline constexpr UINT32 FWPM_CALLOUT_FLAG_REGISTERED = 0x00040000;

struct FWPM_CALLOUT0 {
  GUID calloutKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  GUID applicableLayer;
  UINT32 calloutId;
};

inline constexpr UINT32 FWPM_PROVIDER_FLAG_PERSISTENT = 0x00000001;
inline constexpr UINT32 FWPM_PROVIDER_FLAG_DISABLED = 0x00000010;

struct FWPM_PROVIDER0 {
  GUID providerKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  FWP_BYTE_BLOB providerData;
  char16_t* serviceName;
};

inline constexpr UINT32 FWPM_SESSION_FLAG_DYNAMIC = 0x00000001;

struct FWPM_SESSION0 {
  GUID sessionKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  UINT32 txnWaitTimeoutInMSec;
  DWORD processId;
  SID* sid;
  char16_t* username;
  BOOL kernelMode;
};

using FWP_FILTER_ENUM_TYPE = UINT32;
inline constexpr FWP_FILTER_ENUM_TYPE FWP_FILTER_ENUM_FULLY_CONTAINED = 0;
inline constexpr FWP_FILTER_ENUM_TYPE FWP_FILTER_ENUM_OVERLAPPING = 1;
inline constexpr UINT32 FWP_FILTER_ENUM_FLAG_BEST_TERMINATING_MATCH = 0x00000001;
inline constexpr UINT32 FWP_FILTER_ENUM_FLAG_SORTED = 0x00000002;
inline constexpr UINT32 FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY = 0x00000004;
inline constexpr UINT32 FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME = 0x00000008;
inline constexpr UINT32 FWP_FILTER_ENUM_FLAG_INCLUDE_DISABLED = 0x00000010;

struct FWPM_PROVIDER_CONTEXT_ENUM_TEMPLATE0;  // never used by the library

struct FWPM_FILTER_ENUM_TEMPLATE0 {
  GUID* providerKey;
  GUID layerKey;
  FWP_FILTER_ENUM_TYPE enumType;
  UINT32 flags;
  FWPM_PROVIDER_CONTEXT_ENUM_TEMPLATE0* providerContextTemplate;
  UINT32 numFilterConditions;
  FWPM_FILTER_CONDITION0* filterCondition;
  UINT32 actionMask;
  GUID* calloutKey;
};

inline constexpr UINT32 FWPM_TXN_READ_ONLY = 0x00000001;

// ---- Keys ----

inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_LISTEN_V4 = {0x88bb5dad, 0x76d7, 0x4227, {0x9c, 0x71, 0xdf, 0x0a, 0x3e, 0xd7, 0xbe, 0x7e}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_LISTEN_V6 = {0x7ac9de24, 0x17dd, 0x4814, {0xb4, 0xbd, 0xa9, 0xfb, 0xc9, 0x5a, 0x32, 0x1b}};
inline constexpr GUID FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4 = {0x1247d66d, 0x0b60, 0x4a15, {0x8d, 0x44, 0x71, 0x55, 0xd0, 0xf5, 0x3a, 0x0c}};
inline constexpr GUID FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6 = {0x55a650e1, 0x5f0a, 0x4eca, {0xa6, 0x53, 0x88, 0xf5, 0x3b, 0x26, 0xaa, 0x8c}};
inline constexpr GUID FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4 = {0xaf80470a, 0x5596, 0x4c13, {0x99, 0x92, 0x53, 0x9e, 0x6f, 0xe5, 0x79, 0x67}};
inline constexpr GUID FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6 = {0x7021d2b3, 0xdfa4, 0x406e, {0xaf, 0xeb, 0x6a, 0xfa, 0xf7, 0xe7, 0x0e, 0xfd}};
inline constexpr GUID FWPM_LAYER_STREAM_V4 = {0x3b89653c, 0xc170, 0x49e4, {0xb1, 0xcd, 0xe0, 0xee, 0xee, 0xe1, 0x9a, 0x3e}};
inline constexpr GUID FWPM_LAYER_STREAM_V6 = {0x47c9137a, 0x7ec4, 0x46b3, {0xb6, 0xe4, 0x48, 0xe9, 0x26, 0xb1, 0xed, 0xa4}};
inline constexpr GUID FWPM_LAYER_DATAGRAM_DATA_V4 = {0x3d08bf4e, 0x45f6, 0x4930, {0xa9, 0x22, 0x41, 0x70, 0x98, 0xe2, 0x00, 0x27}};
inline constexpr GUID FWPM_LAYER_DATAGRAM_DATA_V6 = {0xfa45fe2f, 0x3cba, 0x4427, {0x87, 0xfc, 0x57, 0xb9, 0xa4, 0xb1, 0x0d, 0x00}};
inline constexpr GUID FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4 = {0x41390100, 0x564c, 0x4b32, {0xbc, 0x1d, 0x71, 0x80, 0x48, 0x35, 0x4d, 0x7c}};
inline constexpr GUID FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6 = {0x7fb03b60, 0x7b8d, 0x4dfa, {0xba, 0xdd, 0x98, 0x01, 0x76, 0xfc, 0x4e, 0x12}};
inline constexpr GUID FWPM_LAYER_INBOUND_TRANSPORT_V4_DISCARD = {0xac4a9833, 0xf69d, 0x4648, {0xb2, 0x61, 0x6d, 0xc8, 0x48, 0x35, 0xef, 0x39}};
inline constexpr GUID FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD = {0x2a6ff955, 0x3b2b, 0x49d2, {0x98, 0x48, 0xad, 0x9d, 0x72, 0xdc, 0xaa, 0xb7}};
inline constexpr GUID FWPM_LAYER_INBOUND_TRANSPORT_V4 = {0x5926dfc8, 0xe3cf, 0x4426, {0xa2, 0x83, 0xdc, 0x39, 0x3f, 0x5d, 0x0f, 0x9d}};
inline constexpr GUID FWPM_LAYER_INBOUND_TRANSPORT_V6 = {0x634a869f, 0xfc23, 0x4b90, {0xb0, 0xc1, 0xbf, 0x62, 0x0a, 0x36, 0xae, 0x6f}};
inline constexpr GUID FWPM_LAYER_INBOUND_IPPACKET_V4 = {0xc86fd1bf, 0x21cd, 0x497e, {0xa0, 0xbb, 0x17, 0x42, 0x5c, 0x88, 0x5c, 0x58}};
inline constexpr GUID FWPM_LAYER_INBOUND_IPPACKET_V6 = {0xf52032cb, 0x991c, 0x46e7, {0x97, 0x1d, 0x26, 0x01, 0x45, 0x9a, 0x91, 0xca}};
inline constexpr GUID FWPM_LAYER_OUTBOUND_IPPACKET_V4 = {0x1e5c9fae, 0x8a84, 0x4135, {0xa3, 0x31, 0x95, 0x0b, 0x54, 0x22, 0x9e, 0xcd}};
inline constexpr GUID FWPM_LAYER_OUTBOUND_IPPACKET_V6 = {0xa3b3ab6b, 0x3564, 0x488c, {0x91, 0x17, 0xf3, 0x4e, 0x82, 0x14, 0x27, 0x63}};
inline constexpr GUID FWPM_LAYER_OUTBOUND_TRANSPORT_V4 = {0x09e61aea, 0xd214, 0x46e2, {0x9b, 0x21, 0xb2, 0x6b, 0x0b, 0x2f, 0x28, 0xc8}};
inline constexpr GUID FWPM_LAYER_OUTBOUND_TRANSPORT_V6 = {0xe1735bde, 0x013f, 0x4655, {0xb3, 0x51, 0xa4, 0x9e, 0x15, 0x76, 0x2d, 0xf0}};
inline constexpr GUID FWPM_LAYER_IPFORWARD_V4 = {0xa82acc24, 0x4ee1, 0x4ee1, {0xb4, 0x65, 0xfd, 0x1d, 0x25, 0xcb, 0x10, 0xa4}};
inline constexpr GUID FWPM_LAYER_IPFORWARD_V6 = {0x7b964818, 0x19c7, 0x493a, {0xb7, 0x1f, 0x83, 0x2c, 0x36, 0x84, 0xd2, 0x8c}};
inline constexpr GUID FWPM_CONDITION_IP_PROTOCOL = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_ADDRESS = {0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}};
inline constexpr GUID FWPM_CONDITION_IP_REMOTE_ADDRESS = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_PORT = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
inline constexpr GUID FWPM_CONDITION_ICMP_TYPE = FWPM_CONDITION_IP_LOCAL_PORT;
inline constexpr GUID FWPM_CONDITION_IP_REMOTE_PORT = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
inline constexpr GUID FWPM_CONDITION_ICMP_CODE = FWPM_CONDITION_IP_REMOTE_PORT;
inline constexpr GUID FWPM_CONDITION_ALE_APP_ID = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
inline constexpr GUID FWPM_CONDITION_ALE_USER_ID = {0xaf043a0a, 0xb34d, 0x4f86, {0x97, 0x9c, 0xc9, 0x03, 0x71, 0xaf, 0x6e, 0x66}};
inline constexpr GUID FWPM_CONDITION_FLAGS = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
inline constexpr GUID FWPM_CONDITION_DIRECTION = {0x8784c146, 0xca97, 0x44d6, {0x9f, 0xd1, 0x19, 0xfb, 0x18, 0x40, 0xcb, 0xf7}};
inline constexpr GUID FWPM_SUBLAYER_UNIVERSAL = {0xeebecc03, 0xced4, 0x4380, {0x81, 0x9a, 0x27, 0x34, 0x39, 0x7b, 0x2b, 0x74}};

// ---- Statuses ----

inline constexpr DWORD FWP_E_CALLOUT_NOT_FOUND = 0x80320001;
inline constexpr DWORD FWP_E_CONDITION_NOT_FOUND = 0x80320002;
inline constexpr DWORD FWP_E_FILTER_NOT_FOUND = 0x80320003;
inline constexpr DWORD FWP_E_LAYER_NOT_FOUND = 0x80320004;
inline constexpr DWORD FWP_E_PROVIDER_NOT_FOUND = 0x80320005;
inline constexpr DWORD FWP_E_PROVIDER_CONTEXT_NOT_FOUND = 0x80320006;
inline constexpr DWORD FWP_E_SUBLAYER_NOT_FOUND = 0x80320007;
inline constexpr DWORD FWP_E_NOT_FOUND = 0x80320008;
inline constexpr DWORD FWP_E_ALREADY_EXISTS = 0x80320009;
inline constexpr DWORD FWP_E_IN_USE = 0x8032000A;
inline constexpr DWORD FWP_E_DYNAMIC_SESSION_IN_PROGRESS = 0x8032000B;
inline constexpr DWORD FWP_E_WRONG_SESSION = 0x8032000C;
inline constexpr DWORD FWP_E_NO_TXN_IN_PROGRESS = 0x8032000D;
inline constexpr DWORD FWP_E_TXN_IN_PROGRESS = 0x8032000E;
inline constexpr DWORD FWP_E_TXN_ABORTED = 0x8032000F;
inline constexpr DWORD FWP_E_SESSION_ABORTED = 0x80320010;
inline constexpr DWORD FWP_E_INCOMPATIBLE_TXN = 0x80320011;
inline constexpr DWORD FWP_E_TIMEOUT = 0x80320012;
inline constexpr DWORD FWP_E_NET_EVENTS_DISABLED = 0x80320013;
inline constexpr DWORD FWP_E_INCOMPATIBLE_LAYER = 0x80320014;
inline constexpr DWORD FWP_E_KM_CLIENTS_ONLY = 0x80320015;
inline constexpr DWORD FWP_E_LIFETIME_MISMATCH = 0x80320016;
inline constexpr DWORD FWP_E_BUILTIN_OBJECT = 0x80320017;
inline constexpr DWORD FWP_E_TOO_MANY_CALLOUTS = 0x80320018;
inline constexpr DWORD FWP_E_NULL_POINTER = 0x8032001C;
inline constexpr DWORD FWP_E_INVALID_ENUMERATOR = 0x8032001D;
inline constexpr DWORD FWP_E_INVALID_FLAGS = 0x8032001E;
inline constexpr DWORD FWP_E_INVALID_NET_MASK = 0x8032001F;
inline constexpr DWORD FWP_E_INVALID_RANGE = 0x80320020;
inline constexpr DWORD FWP_E_NULL_DISPLAY_NAME = 0x80320023;
inline constexpr DWORD FWP_E_INVALID_ACTION_TYPE = 0x80320024;
inline constexpr DWORD FWP_E_INVALID_WEIGHT = 0x80320025;
inline constexpr DWORD FWP_E_MATCH_TYPE_MISMATCH = 0x80320026;
inline constexpr DWORD FWP_E_TYPE_MISMATCH = 0x80320027;
inline constexpr DWORD FWP_E_DUPLICATE_CONDITION = 0x8032002A;
inline constexpr DWORD FWP_E_INVALID_PARAMETER = 0x80320035;
inline constexpr DWORD FWP_E_TOO_MANY_SUBLAYERS = 0x80320036;
inline constexpr DWORD FWP_E_CALLOUT_NOTIFICATION_FAILED = 0x80320037;
// The transaction time-out as an NTSTATUS, which some callers see instead of FWP_E_TIMEOUT.
inline constexpr DWORD STATUS_FWP_TIMEOUT = 0xC0220012;

// ---- The interface ----

struct FilterEngine {
  virtual ~FilterEngine() = default;

  virtual DWORD FwpmEngineOpen0(const char16_t* serverName, UINT32 authnService,
                                SEC_WINNT_AUTH_IDENTITY_W* authIdentity, const FWPM_SESSION0* session,
                                HANDLE* engineHandle) = 0;
  virtual DWORD FwpmEngineClose0(HANDLE engineHandle) = 0;

  virtual DWORD FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) = 0;
  virtual DWORD FwpmTransactionCommit0(HANDLE engineHandle) = 0;
  virtual DWORD FwpmTransactionAbort0(HANDLE engineHandle) = 0;

  virtual DWORD FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider,
                                 PSECURITY_DESCRIPTOR sd) = 0;
  virtual DWORD FwpmProviderGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_PROVIDER0** provider) = 0;
  virtual DWORD FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key) = 0;

  virtual DWORD FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer,
                                 PSECURITY_DESCRIPTOR sd) = 0;
  virtual DWORD FwpmSubLayerGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_SUBLAYER0** subLayer) = 0;
  virtual DWORD FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) = 0;

  virtual DWORD FwpmCalloutAdd0(HANDLE engineHandle, const FWPM_CALLOUT0* callout, PSECURITY_DESCRIPTOR sd,
                                UINT32* id) = 0;
  virtual DWORD FwpmCalloutGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_CALLOUT0** callout) = 0;
  virtual DWORD FwpmCalloutDeleteByKey0(HANDLE engineHandle, const GUID* key) = 0;

  virtual DWORD FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd,
                               UINT64* id) = 0;
  virtual DWORD FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) = 0;
  virtual DWORD FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key) = 0;
  virtual DWORD FwpmFilterGetById0(HANDLE engineHandle, UINT64 id, FWPM_FILTER0** filter) = 0;
  virtual DWORD FwpmFilterGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_FILTER0** filter) = 0;

  virtual DWORD FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate,
                                            HANDLE* enumHandle) = 0;
  virtual DWORD FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                                FWPM_FILTER0*** entries, UINT32* numEntriesReturned) = 0;
  virtual DWORD FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) = 0;

  // Frees what a GetByKey/GetById/Enum call returned and sets *p to nullptr.
  virtual void FwpmFreeMemory0(void** p) = 0;
};

inline FilterEngine& engine() { return *platform().engine; }

// ---- Layouts of 64-bit Windows ----

namespace fwp_layout {
inline constexpr bool k64 = sizeof(void*) == 8;
static_assert(sizeof(FWP_BYTE_BLOB) == (k64 ? 16 : 8));
static_assert(sizeof(FWP_V4_ADDR_AND_MASK) == 8);
static_assert(sizeof(FWP_V6_ADDR_AND_MASK) == 17);
static_assert(sizeof(FWP_BYTE_ARRAY16) == 16);
static_assert(sizeof(FWPM_ACTION0) == 20);
static_assert(!k64 || sizeof(FWP_VALUE0) == 16);
static_assert(!k64 || sizeof(FWP_CONDITION_VALUE0) == 16);
static_assert(!k64 || sizeof(FWP_RANGE0) == 32);
static_assert(!k64 || sizeof(FWPM_DISPLAY_DATA0) == 16);
static_assert(!k64 || (sizeof(FWPM_FILTER_CONDITION0) == 40 && offsetof(FWPM_FILTER_CONDITION0, conditionValue) == 24));
static_assert(!k64 || sizeof(FWPM_FILTER0) == 200);
static_assert(!k64 || (offsetof(FWPM_FILTER0, flags) == 32 && offsetof(FWPM_FILTER0, providerKey) == 40 &&
                       offsetof(FWPM_FILTER0, providerData) == 48 && offsetof(FWPM_FILTER0, layerKey) == 64 &&
                       offsetof(FWPM_FILTER0, subLayerKey) == 80 && offsetof(FWPM_FILTER0, weight) == 96 &&
                       offsetof(FWPM_FILTER0, numFilterConditions) == 112 &&
                       offsetof(FWPM_FILTER0, filterCondition) == 120 && offsetof(FWPM_FILTER0, action) == 128 &&
                       offsetof(FWPM_FILTER0, rawContext) == 152 && offsetof(FWPM_FILTER0, reserved) == 168 &&
                       offsetof(FWPM_FILTER0, filterId) == 176 && offsetof(FWPM_FILTER0, effectiveWeight) == 184));
static_assert(!k64 || (sizeof(FWPM_SUBLAYER0) == 72 && offsetof(FWPM_SUBLAYER0, weight) == 64));
static_assert(!k64 || (sizeof(FWPM_CALLOUT0) == 88 && offsetof(FWPM_CALLOUT0, applicableLayer) == 64 &&
                       offsetof(FWPM_CALLOUT0, calloutId) == 80));
static_assert(!k64 || (sizeof(FWPM_PROVIDER0) == 64 && offsetof(FWPM_PROVIDER0, providerData) == 40 &&
                       offsetof(FWPM_PROVIDER0, serviceName) == 56));
static_assert(!k64 || (sizeof(FWPM_SESSION0) == 72 && offsetof(FWPM_SESSION0, txnWaitTimeoutInMSec) == 36 &&
                       offsetof(FWPM_SESSION0, sid) == 48 && offsetof(FWPM_SESSION0, kernelMode) == 64));
static_assert(!k64 || (sizeof(FWPM_FILTER_ENUM_TEMPLATE0) == 72 &&
                       offsetof(FWPM_FILTER_ENUM_TEMPLATE0, layerKey) == 8 &&
                       offsetof(FWPM_FILTER_ENUM_TEMPLATE0, enumType) == 24 &&
                       offsetof(FWPM_FILTER_ENUM_TEMPLATE0, providerContextTemplate) == 32 &&
                       offsetof(FWPM_FILTER_ENUM_TEMPLATE0, filterCondition) == 48 &&
                       offsetof(FWPM_FILTER_ENUM_TEMPLATE0, actionMask) == 56 &&
                       offsetof(FWPM_FILTER_ENUM_TEMPLATE0, calloutKey) == 64));
}  // namespace fwp_layout

}  // namespace os
