#include "emu/bfe/snapshot.h"

#include <cstring>

namespace emu::bfe {

using namespace os;

namespace {

class Image {
 public:
  template <class T>
  void raw(const T& v) {
    const char* p = reinterpret_cast<const char*>(&v);
    out_.append(p, sizeof v);
  }
  void bytes(const void* p, std::size_t n) {
    raw(static_cast<std::uint64_t>(n));
    if (p != nullptr) out_.append(static_cast<const char*>(p), n);
  }
  void text(const char16_t* s) {
    if (s == nullptr) return raw(std::uint8_t{0});
    raw(std::uint8_t{1});
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    bytes(s, n * sizeof(char16_t));
  }
  void guid(const GUID* g) {
    raw(std::uint8_t{g != nullptr});
    if (g != nullptr) raw(*g);
  }
  void blob(const FWP_BYTE_BLOB* b) {
    raw(std::uint8_t{b != nullptr});
    if (b != nullptr) bytes(b->data, b->data != nullptr ? b->size : 0);
  }
  void display(const FWPM_DISPLAY_DATA0& d) {
    text(d.name);
    text(d.description);
  }

  // The scalar and pointed-to members both value unions share.
  template <class V>
  bool commonValue(const V& v) {
    raw(v.type);
    switch (v.type) {
      case FWP_EMPTY: return true;
      case FWP_UINT8: raw(v.uint8); return true;
      case FWP_UINT16: raw(v.uint16); return true;
      case FWP_UINT32: raw(v.uint32); return true;
      case FWP_UINT64: if (v.uint64) raw(*v.uint64); return true;
      case FWP_INT8: raw(v.int8); return true;
      case FWP_INT16: raw(v.int16); return true;
      case FWP_INT32: raw(v.int32); return true;
      case FWP_INT64: if (v.int64) raw(*v.int64); return true;
      case FWP_FLOAT: raw(v.float32); return true;
      case FWP_DOUBLE: if (v.double64) raw(*v.double64); return true;
      case FWP_BYTE_ARRAY16_TYPE: if (v.byteArray16) raw(*v.byteArray16); return true;
      case FWP_BYTE_ARRAY6_TYPE: if (v.byteArray6) raw(*v.byteArray6); return true;
      case FWP_BYTE_BLOB_TYPE: blob(v.byteBlob); return true;
      case FWP_SECURITY_DESCRIPTOR_TYPE: blob(v.sd); return true;
      case FWP_TOKEN_ACCESS_INFORMATION_TYPE: blob(v.tokenAccessInformation); return true;
      case FWP_UNICODE_STRING_TYPE: text(v.unicodeString); return true;
      case FWP_SID:
        if (v.sid) bytes(v.sid, SidLength(v.sid->SubAuthorityCount));
        return true;
      default: return false;
    }
  }
  void value(const FWP_VALUE0& v) { commonValue(v); }
  void conditionValue(const FWP_CONDITION_VALUE0& v) {
    if (commonValue(v)) return;
    switch (v.type) {
      case FWP_V4_ADDR_MASK: if (v.v4AddrMask) raw(*v.v4AddrMask); break;
      case FWP_V6_ADDR_MASK: if (v.v6AddrMask) raw(*v.v6AddrMask); break;
      case FWP_RANGE_TYPE:
        if (v.rangeValue) {
          value(v.rangeValue->valueLow);
          value(v.rangeValue->valueHigh);
        }
        break;
      default: break;
    }
  }

  void filter(const FWPM_FILTER0& f) {
    raw(f.filterId);
    raw(f.filterKey);
    display(f.displayData);
    raw(f.flags);
    guid(f.providerKey);
    blob(&f.providerData);
    raw(f.layerKey);
    raw(f.subLayerKey);
    value(f.weight);
    value(f.effectiveWeight);
    raw(f.numFilterConditions);
    for (UINT32 i = 0; f.filterCondition != nullptr && i < f.numFilterConditions; ++i) {
      raw(f.filterCondition[i].fieldKey);
      raw(f.filterCondition[i].matchType);
      conditionValue(f.filterCondition[i].conditionValue);
    }
    raw(f.action.type);
    raw(f.action.calloutKey);
    raw(f.rawContext);
  }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string snapshot(const Engine& engine) {
  Image image;
  for (const ProviderInfo& p : engine.providers()) {
    image.raw(p.record->providerKey);
    image.display(p.record->displayData);
    image.raw(p.record->flags);
    image.blob(&p.record->providerData);
    image.text(p.record->serviceName);
    image.raw(p.lifetime);
  }
  for (const SublayerInfo& s : engine.sublayers()) {
    image.raw(s.record->subLayerKey);
    image.display(s.record->displayData);
    image.raw(s.record->flags);
    image.guid(s.record->providerKey);
    image.blob(&s.record->providerData);
    image.raw(s.record->weight);
    image.raw(s.lifetime);
  }
  for (const CalloutInfo& c : engine.callouts()) {
    image.raw(c.record->calloutKey);
    image.display(c.record->displayData);
    image.raw(c.record->flags);
    image.guid(c.record->providerKey);
    image.blob(&c.record->providerData);
    image.raw(c.record->applicableLayer);
    image.raw(c.record->calloutId);
    image.raw(c.lifetime);
  }
  for (const FilterInfo& f : engine.filters()) {
    image.filter(*f.record);
    image.raw(f.lifetime);
    image.raw(f.committed);
  }
  return image.take();
}

}  // namespace emu::bfe
