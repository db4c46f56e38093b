// The seam's filter-engine records beside the platform SDK's: which records and fields mirror
// each other. The backend proves from these lists that a record may pass as the SDK's type;
// the SDK test compares every field's offset and size by name.
#pragma once

// The seam's headers first: the SDK defines many of its names as macros (FWP_ACTION_*, FWP_E_*).
#include "os/fwp.h"

#include <windows.h>
#include <fwpmu.h>

#include <cstddef>

// X(record): each mirrored record, named alike in os:: and in the SDK.
#define QZ_FWP_RECORDS(X)                                                                                    \
  X(GUID) X(SID_IDENTIFIER_AUTHORITY) X(SID) X(SID_AND_ATTRIBUTES) X(FWP_BYTE_ARRAY16) X(FWP_BYTE_ARRAY6)     \
  X(FWP_BYTE_BLOB) X(FWP_TOKEN_INFORMATION) X(FWP_V4_ADDR_AND_MASK) X(FWP_V6_ADDR_AND_MASK) X(FWP_VALUE0)     \
  X(FWP_RANGE0) X(FWP_CONDITION_VALUE0) X(FWPM_DISPLAY_DATA0) X(FWPM_ACTION0) X(FWPM_FILTER_CONDITION0)     \
  X(FWPM_FILTER0) X(FWPM_SUBLAYER0) X(FWPM_CALLOUT0) X(FWPM_PROVIDER0) X(FWPM_SESSION0)                     \
  X(FWPM_FILTER_ENUM_TEMPLATE0)

// X(record, field): every field of every mirrored record, union members included.
#define QZ_FWP_VALUE_UNION(X, R)                                                                             \
  X(R, type) X(R, uint8) X(R, uint16) X(R, uint32) X(R, uint64) X(R, int8) X(R, int16) X(R, int32)          \
  X(R, int64) X(R, float32) X(R, double64) X(R, byteArray16) X(R, byteBlob) X(R, sid) X(R, sd)              \
  X(R, tokenInformation) X(R, tokenAccessInformation) X(R, unicodeString) X(R, byteArray6)
#define QZ_FWP_FIELDS(X)                                                                                     \
  X(GUID, Data1) X(GUID, Data2) X(GUID, Data3) X(GUID, Data4)                                               \
  X(SID_IDENTIFIER_AUTHORITY, Value)                                                                         \
  X(SID, Revision) X(SID, SubAuthorityCount) X(SID, IdentifierAuthority) X(SID, SubAuthority)               \
  X(SID_AND_ATTRIBUTES, Sid) X(SID_AND_ATTRIBUTES, Attributes)                                              \
  X(FWP_BYTE_ARRAY16, byteArray16) X(FWP_BYTE_ARRAY6, byteArray6)                                          \
  X(FWP_BYTE_BLOB, size) X(FWP_BYTE_BLOB, data)                                                            \
  X(FWP_TOKEN_INFORMATION, sidCount) X(FWP_TOKEN_INFORMATION, sids)                                        \
  X(FWP_TOKEN_INFORMATION, restrictedSidCount) X(FWP_TOKEN_INFORMATION, restrictedSids)                    \
  X(FWP_V4_ADDR_AND_MASK, addr) X(FWP_V4_ADDR_AND_MASK, mask)                                              \
  X(FWP_V6_ADDR_AND_MASK, addr) X(FWP_V6_ADDR_AND_MASK, prefixLength)                                      \
  QZ_FWP_VALUE_UNION(X, FWP_VALUE0)                                                                          \
  X(FWP_RANGE0, valueLow) X(FWP_RANGE0, valueHigh)                                                         \
  QZ_FWP_VALUE_UNION(X, FWP_CONDITION_VALUE0)                                                                \
  X(FWP_CONDITION_VALUE0, v4AddrMask) X(FWP_CONDITION_VALUE0, v6AddrMask)                                  \
  X(FWP_CONDITION_VALUE0, rangeValue)                                                                        \
  X(FWPM_DISPLAY_DATA0, name) X(FWPM_DISPLAY_DATA0, description)                                           \
  X(FWPM_ACTION0, type) X(FWPM_ACTION0, filterType) X(FWPM_ACTION0, calloutKey)                            \
  X(FWPM_FILTER_CONDITION0, fieldKey) X(FWPM_FILTER_CONDITION0, matchType)                                 \
  X(FWPM_FILTER_CONDITION0, conditionValue)                                                                  \
  X(FWPM_FILTER0, filterKey) X(FWPM_FILTER0, displayData) X(FWPM_FILTER0, flags)                           \
  X(FWPM_FILTER0, providerKey) X(FWPM_FILTER0, providerData) X(FWPM_FILTER0, layerKey)                     \
  X(FWPM_FILTER0, subLayerKey) X(FWPM_FILTER0, weight) X(FWPM_FILTER0, numFilterConditions)                \
  X(FWPM_FILTER0, filterCondition) X(FWPM_FILTER0, action) X(FWPM_FILTER0, rawContext)                     \
  X(FWPM_FILTER0, providerContextKey) X(FWPM_FILTER0, reserved) X(FWPM_FILTER0, filterId)                  \
  X(FWPM_FILTER0, effectiveWeight)                                                                           \
  X(FWPM_SUBLAYER0, subLayerKey) X(FWPM_SUBLAYER0, displayData) X(FWPM_SUBLAYER0, flags)                   \
  X(FWPM_SUBLAYER0, providerKey) X(FWPM_SUBLAYER0, providerData) X(FWPM_SUBLAYER0, weight)                 \
  X(FWPM_CALLOUT0, calloutKey) X(FWPM_CALLOUT0, displayData) X(FWPM_CALLOUT0, flags)                       \
  X(FWPM_CALLOUT0, providerKey) X(FWPM_CALLOUT0, providerData) X(FWPM_CALLOUT0, applicableLayer)           \
  X(FWPM_CALLOUT0, calloutId)                                                                                \
  X(FWPM_PROVIDER0, providerKey) X(FWPM_PROVIDER0, displayData) X(FWPM_PROVIDER0, flags)                   \
  X(FWPM_PROVIDER0, providerData) X(FWPM_PROVIDER0, serviceName)                                           \
  X(FWPM_SESSION0, sessionKey) X(FWPM_SESSION0, displayData) X(FWPM_SESSION0, flags)                       \
  X(FWPM_SESSION0, txnWaitTimeoutInMSec) X(FWPM_SESSION0, processId) X(FWPM_SESSION0, sid)                 \
  X(FWPM_SESSION0, username) X(FWPM_SESSION0, kernelMode)                                                  \
  X(FWPM_FILTER_ENUM_TEMPLATE0, providerKey) X(FWPM_FILTER_ENUM_TEMPLATE0, layerKey)                       \
  X(FWPM_FILTER_ENUM_TEMPLATE0, enumType) X(FWPM_FILTER_ENUM_TEMPLATE0, flags)                             \
  X(FWPM_FILTER_ENUM_TEMPLATE0, providerContextTemplate) X(FWPM_FILTER_ENUM_TEMPLATE0, numFilterConditions)\
  X(FWPM_FILTER_ENUM_TEMPLATE0, filterCondition) X(FWPM_FILTER_ENUM_TEMPLATE0, actionMask)                 \
  X(FWPM_FILTER_ENUM_TEMPLATE0, calloutKey)

// A record passes as the SDK's type only when both agree on size, alignment and the offset of
// every field; records point into each other, so every record of the lists must agree.
#define QZ_FWP_SAME_RECORD(R) \
  static_assert(sizeof(::os::R) == sizeof(::R) && alignof(::os::R) == alignof(::R), "size of " #R);
#define QZ_FWP_SAME_OFFSET(R, f) static_assert(offsetof(::os::R, f) == offsetof(::R, f), "offset of " #R "::" #f);
QZ_FWP_RECORDS(QZ_FWP_SAME_RECORD)
QZ_FWP_FIELDS(QZ_FWP_SAME_OFFSET)
#undef QZ_FWP_SAME_RECORD
#undef QZ_FWP_SAME_OFFSET
