#include "emu/bfe/pack.h"

#include <algorithm>
#include <cmath>

namespace emu::bfe {

using namespace os;

char16_t* Packer::string(const char16_t* s) {
  if (s == nullptr) return nullptr;
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return copy(s, n + 1);
}

FWP_BYTE_BLOB pack(Packer& p, const FWP_BYTE_BLOB& src) {
  FWP_BYTE_BLOB r{};
  r.size = src.size;
  r.data = p.copy(src.data, src.size);
  return r;
}

namespace {

FWP_BYTE_BLOB* packBlobPtr(Packer& p, const FWP_BYTE_BLOB* src) {
  if (src == nullptr) return nullptr;
  FWP_BYTE_BLOB* r = p.alloc<FWP_BYTE_BLOB>();
  FWP_BYTE_BLOB v = pack(p, *src);
  if (r != nullptr) *r = v;
  return r;
}

SID* packSid(Packer& p, const SID* src) {
  if (src == nullptr) return nullptr;
  std::size_t len = SidLength(src->SubAuthorityCount);
  auto* words = p.alloc<DWORD>((len + 3) / 4);
  if (words != nullptr) std::memcpy(words, src, len);
  return reinterpret_cast<SID*>(words);
}

// The members of the two value unions that both share, by type.
template <class V>
void packShared(Packer& p, V& r, const V& src) {
  switch (src.type) {
    case FWP_UINT8: r.uint8 = src.uint8; break;
    case FWP_UINT16: r.uint16 = src.uint16; break;
    case FWP_UINT32: r.uint32 = src.uint32; break;
    case FWP_UINT64: r.uint64 = p.copy(src.uint64); break;
    case FWP_INT8: r.int8 = src.int8; break;
    case FWP_INT16: r.int16 = src.int16; break;
    case FWP_INT32: r.int32 = src.int32; break;
    case FWP_INT64: r.int64 = p.copy(src.int64); break;
    case FWP_FLOAT: r.float32 = src.float32; break;
    case FWP_DOUBLE: r.double64 = p.copy(src.double64); break;
    case FWP_BYTE_ARRAY16_TYPE: r.byteArray16 = p.copy(src.byteArray16); break;
    case FWP_BYTE_BLOB_TYPE:
    case FWP_SECURITY_DESCRIPTOR_TYPE:
    case FWP_TOKEN_ACCESS_INFORMATION_TYPE: r.byteBlob = packBlobPtr(p, src.byteBlob); break;
    case FWP_SID: r.sid = packSid(p, src.sid); break;
    case FWP_UNICODE_STRING_TYPE: r.unicodeString = p.string(src.unicodeString); break;
    case FWP_BYTE_ARRAY6_TYPE: r.byteArray6 = p.copy(src.byteArray6); break;
    default: break;  // FWP_EMPTY, and types the checks refuse
  }
}

}  // namespace

FWP_VALUE0 pack(Packer& p, const FWP_VALUE0& src) {
  FWP_VALUE0 r{};
  r.type = src.type;
  packShared(p, r, src);
  return r;
}

FWP_CONDITION_VALUE0 pack(Packer& p, const FWP_CONDITION_VALUE0& src) {
  FWP_CONDITION_VALUE0 r{};
  r.type = src.type;
  switch (src.type) {
    case FWP_V4_ADDR_MASK: r.v4AddrMask = p.copy(src.v4AddrMask); break;
    case FWP_V6_ADDR_MASK: r.v6AddrMask = p.copy(src.v6AddrMask); break;
    case FWP_RANGE_TYPE:
      if (src.rangeValue != nullptr) {
        FWP_RANGE0* range = p.alloc<FWP_RANGE0>();
        FWP_RANGE0 v{pack(p, src.rangeValue->valueLow), pack(p, src.rangeValue->valueHigh)};
        if (range != nullptr) *range = v;
        r.rangeValue = range;
      }
      break;
    default: packShared(p, r, src); break;
  }
  return r;
}

FWPM_DISPLAY_DATA0 pack(Packer& p, const FWPM_DISPLAY_DATA0& src) {
  FWPM_DISPLAY_DATA0 r{};
  r.name = p.string(src.name);
  r.description = p.string(src.description);
  return r;
}

FWPM_FILTER_CONDITION0* packConditions(Packer& p, const FWPM_FILTER_CONDITION0* src, UINT32 count) {
  if (count == 0 || src == nullptr) return nullptr;
  FWPM_FILTER_CONDITION0* conditions = p.alloc<FWPM_FILTER_CONDITION0>(count);
  for (UINT32 i = 0; i < count; ++i) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = src[i].fieldKey;
    c.matchType = src[i].matchType;
    c.conditionValue = pack(p, src[i].conditionValue);
    if (conditions != nullptr) conditions[i] = c;
  }
  return conditions;
}

FWPM_SESSION0 pack(Packer& p, const FWPM_SESSION0& src) {
  FWPM_SESSION0 r = src;
  r.displayData = pack(p, src.displayData);
  r.sid = nullptr;  // the engine fills it in; a caller's is never read
  r.username = p.string(src.username);
  return r;
}

FWPM_FILTER_ENUM_TEMPLATE0 pack(Packer& p, const FWPM_FILTER_ENUM_TEMPLATE0& src) {
  FWPM_FILTER_ENUM_TEMPLATE0 r = src;
  r.providerKey = p.copy(src.providerKey);
  r.providerContextTemplate = nullptr;  // an opaque type here: the library never uses it
  r.filterCondition = packConditions(p, src.filterCondition, src.numFilterConditions);
  r.calloutKey = p.copy(src.calloutKey);
  return r;
}

FWPM_FILTER0 pack(Packer& p, const FWPM_FILTER0& src) {
  FWPM_FILTER0 r = src;
  r.displayData = pack(p, src.displayData);
  r.providerKey = p.copy(src.providerKey);
  r.providerData = pack(p, src.providerData);
  r.weight = pack(p, src.weight);
  r.filterCondition = packConditions(p, src.filterCondition, src.numFilterConditions);
  r.reserved = p.copy(src.reserved);
  r.effectiveWeight = pack(p, src.effectiveWeight);
  return r;
}

FWPM_PROVIDER0 pack(Packer& p, const FWPM_PROVIDER0& src) {
  FWPM_PROVIDER0 r = src;
  r.displayData = pack(p, src.displayData);
  r.providerData = pack(p, src.providerData);
  r.serviceName = p.string(src.serviceName);
  return r;
}

FWPM_SUBLAYER0 pack(Packer& p, const FWPM_SUBLAYER0& src) {
  FWPM_SUBLAYER0 r = src;
  r.displayData = pack(p, src.displayData);
  r.providerKey = p.copy(src.providerKey);
  r.providerData = pack(p, src.providerData);
  return r;
}

FWPM_CALLOUT0 pack(Packer& p, const FWPM_CALLOUT0& src) {
  FWPM_CALLOUT0 r = src;
  r.displayData = pack(p, src.displayData);
  r.providerKey = p.copy(src.providerKey);
  r.providerData = pack(p, src.providerData);
  return r;
}

// ---- Checks ----

DWORD checkBlob(const FWP_BYTE_BLOB& blob) {
  return blob.size != 0 && blob.data == nullptr ? FWP_E_NULL_POINTER : 0;
}

namespace {

template <class V>
DWORD checkShared(const V& v) {
  switch (v.type) {
    case FWP_EMPTY:
    case FWP_UINT8:
    case FWP_UINT16:
    case FWP_UINT32:
    case FWP_INT8:
    case FWP_INT16:
    case FWP_INT32:
    case FWP_FLOAT: return 0;
    case FWP_UINT64: return v.uint64 == nullptr ? FWP_E_NULL_POINTER : 0;
    case FWP_INT64: return v.int64 == nullptr ? FWP_E_NULL_POINTER : 0;
    case FWP_DOUBLE: return v.double64 == nullptr ? FWP_E_NULL_POINTER : 0;
    case FWP_BYTE_ARRAY16_TYPE: return v.byteArray16 == nullptr ? FWP_E_NULL_POINTER : 0;
    case FWP_BYTE_ARRAY6_TYPE: return v.byteArray6 == nullptr ? FWP_E_NULL_POINTER : 0;
    case FWP_UNICODE_STRING_TYPE: return v.unicodeString == nullptr ? FWP_E_NULL_POINTER : 0;
    case FWP_BYTE_BLOB_TYPE:
    case FWP_SECURITY_DESCRIPTOR_TYPE:
    case FWP_TOKEN_ACCESS_INFORMATION_TYPE:
      return v.byteBlob == nullptr ? FWP_E_NULL_POINTER : checkBlob(*v.byteBlob);
    case FWP_SID:
      if (v.sid == nullptr) return FWP_E_NULL_POINTER;
      return v.sid->SubAuthorityCount > SID_MAX_SUB_AUTHORITIES ? FWP_E_INVALID_PARAMETER : 0;
    default: return FWP_E_INVALID_PARAMETER;  // token information is not kept; unknown types
  }
}

bool isInteger(FWP_DATA_TYPE t) { return t >= FWP_UINT8 && t <= FWP_INT64; }
bool isUnsigned(FWP_DATA_TYPE t) { return t >= FWP_UINT8 && t <= FWP_UINT64; }
// "Sortable data types consist of all integer types, FWP_BYTE_ARRAY16_TYPE, FWP_BYTE_BLOB_TYPE,
// and FWP_UNICODE_STRING_TYPE."
bool isSortable(FWP_DATA_TYPE t) {
  return isInteger(t) || t == FWP_BYTE_ARRAY16_TYPE || t == FWP_BYTE_BLOB_TYPE || t == FWP_UNICODE_STRING_TYPE;
}

// Blobs sort byte by byte, a blob before every longer one it begins.
bool blobBelow(const FWP_BYTE_BLOB& a, const FWP_BYTE_BLOB& b) {
  return std::lexicographical_compare(a.data, a.data + a.size, b.data, b.data + b.size);
}

// Whether a range's high end lies below its low end, for the types that have an order (IPv6
// addresses as byte arrays in network order); the ends have been checked to share a type.
bool reversed(const FWP_VALUE0& low, const FWP_VALUE0& high) {
  switch (low.type) {
    case FWP_UINT8: return high.uint8 < low.uint8;
    case FWP_UINT16: return high.uint16 < low.uint16;
    case FWP_UINT32: return high.uint32 < low.uint32;
    case FWP_UINT64: return *high.uint64 < *low.uint64;
    case FWP_INT8: return high.int8 < low.int8;
    case FWP_INT16: return high.int16 < low.int16;
    case FWP_INT32: return high.int32 < low.int32;
    case FWP_INT64: return *high.int64 < *low.int64;
    case FWP_FLOAT: return high.float32 < low.float32;
    case FWP_DOUBLE: return *high.double64 < *low.double64;
    case FWP_BYTE_ARRAY16_TYPE: return std::memcmp(high.byteArray16, low.byteArray16, 16) < 0;
    case FWP_BYTE_BLOB_TYPE: return blobBelow(*high.byteBlob, *low.byteBlob);
    default: return false;
  }
}

}  // namespace

DWORD checkValue(const FWP_VALUE0& value) { return checkShared(value); }

DWORD checkConditionValue(const FWP_CONDITION_VALUE0& value) {
  switch (value.type) {
    case FWP_V4_ADDR_MASK: return value.v4AddrMask == nullptr ? FWP_E_NULL_POINTER : 0;
    case FWP_V6_ADDR_MASK:
      if (value.v6AddrMask == nullptr) return FWP_E_NULL_POINTER;
      return value.v6AddrMask->prefixLength > 128 ? FWP_E_INVALID_NET_MASK : 0;
    case FWP_RANGE_TYPE: {
      if (value.rangeValue == nullptr) return FWP_E_NULL_POINTER;
      const FWP_RANGE0& r = *value.rangeValue;
      if (DWORD st = checkValue(r.valueLow)) return st;
      if (DWORD st = checkValue(r.valueHigh)) return st;
      if (r.valueLow.type != r.valueHigh.type || r.valueLow.type == FWP_EMPTY) return FWP_E_INVALID_RANGE;
      return reversed(r.valueLow, r.valueHigh) ? FWP_E_INVALID_RANGE : 0;
    }
    default: return checkShared(value);
  }
}

DWORD checkCondition(const FWPM_FILTER_CONDITION0& c) {
  if (DWORD st = checkConditionValue(c.conditionValue)) return st;
  const FWP_DATA_TYPE t = c.conditionValue.type;
  if (c.matchType >= kMatchTypeMax) return FWP_E_INVALID_ENUMERATOR;
  if (t == FWP_EMPTY) return FWP_E_MATCH_TYPE_MISMATCH;
  const bool range = t == FWP_RANGE_TYPE;
  if ((c.matchType == FWP_MATCH_RANGE) != range) return FWP_E_MATCH_TYPE_MISMATCH;
  bool takes = true;  // "All data types support FWP_MATCH_EQUAL."
  switch (c.matchType) {
    case FWP_MATCH_GREATER:
    case FWP_MATCH_LESS:
    case FWP_MATCH_GREATER_OR_EQUAL:
    case FWP_MATCH_LESS_OR_EQUAL:
    case FWP_MATCH_NOT_EQUAL: takes = isSortable(t); break;
    case FWP_MATCH_RANGE: takes = isSortable(c.conditionValue.rangeValue->valueLow.type); break;
    case FWP_MATCH_FLAGS_ALL_SET:
    case FWP_MATCH_FLAGS_ANY_SET:
    case FWP_MATCH_FLAGS_NONE_SET: takes = isUnsigned(t); break;
    case FWP_MATCH_EQUAL_CASE_INSENSITIVE: takes = t == FWP_UNICODE_STRING_TYPE; break;
    case kMatchPrefix:
    case kMatchNotPrefix: takes = false; break;
    default: break;
  }
  return takes ? 0 : FWP_E_MATCH_TYPE_MISMATCH;
}

namespace {

bool equalBlobs(const FWP_BYTE_BLOB* a, const FWP_BYTE_BLOB* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->size == b->size && (a->size == 0 || std::memcmp(a->data, b->data, a->size) == 0);
}

template <class V>
bool equalShared(const V& a, const V& b) {
  switch (a.type) {
    case FWP_EMPTY: return true;
    case FWP_UINT8: return a.uint8 == b.uint8;
    case FWP_UINT16: return a.uint16 == b.uint16;
    case FWP_UINT32: return a.uint32 == b.uint32;
    case FWP_UINT64: return *a.uint64 == *b.uint64;
    case FWP_INT8: return a.int8 == b.int8;
    case FWP_INT16: return a.int16 == b.int16;
    case FWP_INT32: return a.int32 == b.int32;
    case FWP_INT64: return *a.int64 == *b.int64;
    case FWP_FLOAT: return a.float32 == b.float32;
    case FWP_DOUBLE: return *a.double64 == *b.double64;
    case FWP_BYTE_ARRAY16_TYPE: return std::memcmp(a.byteArray16, b.byteArray16, 16) == 0;
    case FWP_BYTE_ARRAY6_TYPE: return std::memcmp(a.byteArray6, b.byteArray6, 6) == 0;
    case FWP_BYTE_BLOB_TYPE:
    case FWP_SECURITY_DESCRIPTOR_TYPE:
    case FWP_TOKEN_ACCESS_INFORMATION_TYPE: return equalBlobs(a.byteBlob, b.byteBlob);
    case FWP_SID:
      return a.sid->SubAuthorityCount == b.sid->SubAuthorityCount &&
             std::memcmp(a.sid, b.sid, SidLength(a.sid->SubAuthorityCount)) == 0;
    case FWP_UNICODE_STRING_TYPE: {
      const char16_t* x = a.unicodeString;
      const char16_t* y = b.unicodeString;
      while (*x != 0 && *x == *y) ++x, ++y;
      return *x == *y;
    }
    default: return false;
  }
}

}  // namespace

bool equalValues(const FWP_CONDITION_VALUE0& a, const FWP_CONDITION_VALUE0& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case FWP_V4_ADDR_MASK: return a.v4AddrMask->addr == b.v4AddrMask->addr && a.v4AddrMask->mask == b.v4AddrMask->mask;
    case FWP_V6_ADDR_MASK:
      return a.v6AddrMask->prefixLength == b.v6AddrMask->prefixLength &&
             std::memcmp(a.v6AddrMask->addr, b.v6AddrMask->addr, 16) == 0;
    case FWP_RANGE_TYPE:
      return a.rangeValue->valueLow.type == b.rangeValue->valueLow.type &&
             equalShared(a.rangeValue->valueLow, b.rangeValue->valueLow) &&
             equalShared(a.rangeValue->valueHigh, b.rangeValue->valueHigh);
    default: return equalShared(a, b);
  }
}

bool equalConditions(const FWPM_FILTER_CONDITION0& a, const FWPM_FILTER_CONDITION0& b) {
  return a.fieldKey == b.fieldKey && a.matchType == b.matchType && equalValues(a.conditionValue, b.conditionValue);
}

}  // namespace emu::bfe
