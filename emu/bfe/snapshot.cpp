#include "emu/bfe/snapshot.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <unordered_set>

namespace emu::bfe {

using namespace os;

namespace {

// Every object is written in the same form for the snapshot and for the kept state; the reader
// of the kept state below mirrors it field by field.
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

  void provider(const FWPM_PROVIDER0& p) {
    raw(p.providerKey);
    display(p.displayData);
    raw(p.flags);
    blob(&p.providerData);
    text(p.serviceName);
  }
  void sublayer(const FWPM_SUBLAYER0& s) {
    raw(s.subLayerKey);
    display(s.displayData);
    raw(s.flags);
    guid(s.providerKey);
    blob(&s.providerData);
    raw(s.weight);
  }
  void callout(const FWPM_CALLOUT0& c) {
    raw(c.calloutKey);
    display(c.displayData);
    raw(c.flags);
    guid(c.providerKey);
    blob(&c.providerData);
    raw(c.applicableLayer);
    raw(c.calloutId);
  }

  void reserve(std::size_t n) { out_.reserve(n); }
  std::string take() { return std::move(out_); }
  // Hands what is written so far to `sink` once it fills a piece: a large engine's image then
  // never lies in memory whole (at 100,000 filters it would be a hundred megabytes of fresh pages).
  void pieceTo(const std::function<void(std::string_view)>& sink) {
    if (out_.size() < kPiece) return;
    sink(out_);
    out_.clear();
  }
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

 private:
  std::string out_;
};

}  // namespace

std::string snapshot(const Engine& engine) {
  Image image;
  for (const ProviderInfo& p : engine.providers()) {
    image.provider(*p.record);
    image.raw(p.lifetime);
  }
  for (const SublayerInfo& s : engine.sublayers()) {
    image.sublayer(*s.record);
    image.raw(s.lifetime);
  }
  for (const CalloutInfo& c : engine.callouts()) {
    image.callout(*c.record);
    image.raw(c.lifetime);
  }
  for (const FilterInfo& f : engine.filters()) {
    image.filter(*f.record);
    image.raw(f.lifetime);
    image.raw(f.committed);
  }
  return image.take();
}

namespace {

// "QZBFEKPT", then the format's version.
constexpr char kKeptMagic[8] = {'Q', 'Z', 'B', 'F', 'E', 'K', 'P', 'T'};
constexpr std::uint32_t kKeptVersion = 1;
static_assert(std::endian::native == std::endian::little, "the kept engine state is written in the host's order");

bool kept(Lifetime l) { return l == Lifetime::Static || l == Lifetime::Persistent; }

struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads what Image wrote, every length checked against what is left; the records' pointed-to
// data is copied, aligned and terminated, into the memory the records then point into.
class Reader {
 public:
  Reader(std::string_view in, std::pmr::memory_resource& memory) : in_(in), memory_(memory) {}

  template <class T>
  T raw() {
    need(sizeof(T));
    T v;
    std::memcpy(static_cast<void*>(&v), in_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  std::size_t left() const { return in_.size() - at_; }
  std::size_t at() const { return at_; }

  // A length, then that many bytes, left where they are.
  const char* inPlace(std::size_t& n) {
    const auto len = raw<std::uint64_t>();
    need(len);
    n = static_cast<std::size_t>(len);
    const char* p = in_.data() + at_;
    at_ += n;
    return p;
  }
  // A length, then that many bytes, copied with `extra` zero bytes after them.
  std::byte* bytes(std::size_t& n, std::size_t align, std::size_t extra = 0) {
    const char* from = inPlace(n);
    auto* p = static_cast<std::byte*>(memory_.allocate(n + extra, align));
    if (n != 0) std::memcpy(p, from, n);
    std::memset(p + n, 0, extra);
    return p;
  }
  char16_t* text() {
    if (!flag()) return nullptr;
    std::size_t n = 0;
    auto* p = reinterpret_cast<char16_t*>(bytes(n, alignof(char16_t), sizeof(char16_t)));
    if (n % 2 != 0) fail("a text of an odd number of bytes");
    return p;
  }
  template <class T>
  T* copy(const T& v) {
    auto* p = static_cast<T*>(memory_.allocate(sizeof(T), alignof(T)));
    std::memcpy(static_cast<void*>(p), &v, sizeof(T));
    return p;
  }
  GUID* guid() { return flag() ? copy(raw<GUID>()) : nullptr; }
  // Blobs, the bulk of a filter (its provider data), need neither alignment nor a terminator:
  // they point into the bytes read, and no record is written to.
  FWP_BYTE_BLOB blobValue() {
    std::size_t n = 0;
    auto* data = reinterpret_cast<UINT8*>(const_cast<char*>(inPlace(n)));
    if (n > UINT32_MAX) fail("a blob too large");
    return {static_cast<UINT32>(n), n != 0 ? data : nullptr};
  }
  FWP_BYTE_BLOB* blob() { return flag() ? copy(blobValue()) : nullptr; }
  FWP_BYTE_BLOB providerData() {
    if (!flag()) fail("provider data missing");
    return blobValue();
  }
  FWPM_DISPLAY_DATA0 display() {
    FWPM_DISPLAY_DATA0 d{};
    d.name = text();
    d.description = text();
    return d;
  }

  template <class V>
  bool commonValue(V& v) {
    v.type = raw<FWP_DATA_TYPE>();
    switch (v.type) {
      case FWP_EMPTY: return true;
      case FWP_UINT8: v.uint8 = raw<UINT8>(); return true;
      case FWP_UINT16: v.uint16 = raw<UINT16>(); return true;
      case FWP_UINT32: v.uint32 = raw<UINT32>(); return true;
      case FWP_UINT64: v.uint64 = copy(raw<UINT64>()); return true;
      case FWP_INT8: v.int8 = raw<INT8>(); return true;
      case FWP_INT16: v.int16 = raw<INT16>(); return true;
      case FWP_INT32: v.int32 = raw<INT32>(); return true;
      case FWP_INT64: v.int64 = copy(raw<INT64>()); return true;
      case FWP_FLOAT: v.float32 = raw<float>(); return true;
      case FWP_DOUBLE: v.double64 = copy(raw<double>()); return true;
      case FWP_BYTE_ARRAY16_TYPE: v.byteArray16 = copy(raw<FWP_BYTE_ARRAY16>()); return true;
      case FWP_BYTE_ARRAY6_TYPE: v.byteArray6 = copy(raw<FWP_BYTE_ARRAY6>()); return true;
      case FWP_BYTE_BLOB_TYPE: v.byteBlob = required(blob()); return true;
      case FWP_SECURITY_DESCRIPTOR_TYPE: v.sd = required(blob()); return true;
      case FWP_TOKEN_ACCESS_INFORMATION_TYPE: v.tokenAccessInformation = required(blob()); return true;
      case FWP_UNICODE_STRING_TYPE: v.unicodeString = required(text()); return true;
      case FWP_SID: {
        std::size_t n = 0;
        std::byte* p = bytes(n, alignof(DWORD));
        if (n < 8 || n != SidLength(static_cast<BYTE>(p[1]))) fail("a SID of the wrong length");
        v.sid = reinterpret_cast<SID*>(p);
        return true;
      }
      default: return false;
    }
  }
  FWP_VALUE0 value() {
    FWP_VALUE0 v{};
    if (!commonValue(v)) fail("a value of unknown type " + std::to_string(v.type));
    return v;
  }
  FWP_CONDITION_VALUE0 conditionValue() {
    FWP_CONDITION_VALUE0 v{};
    if (commonValue(v)) return v;
    switch (v.type) {
      case FWP_V4_ADDR_MASK: v.v4AddrMask = copy(raw<FWP_V4_ADDR_AND_MASK>()); break;
      case FWP_V6_ADDR_MASK: v.v6AddrMask = copy(raw<FWP_V6_ADDR_AND_MASK>()); break;
      case FWP_RANGE_TYPE: {
        FWP_RANGE0 range{};
        range.valueLow = value();
        range.valueHigh = value();
        v.rangeValue = copy(range);
        break;
      }
      default: fail("a condition value of unknown type " + std::to_string(v.type));
    }
    return v;
  }

  FWPM_PROVIDER0 provider() {
    FWPM_PROVIDER0 p{};
    p.providerKey = raw<GUID>();
    p.displayData = display();
    p.flags = raw<UINT32>();
    p.providerData = providerData();
    p.serviceName = text();
    return p;
  }
  FWPM_SUBLAYER0 sublayer() {
    FWPM_SUBLAYER0 s{};
    s.subLayerKey = raw<GUID>();
    s.displayData = display();
    s.flags = raw<UINT32>();
    s.providerKey = guid();
    s.providerData = providerData();
    s.weight = raw<UINT16>();
    return s;
  }
  FWPM_CALLOUT0 callout() {
    FWPM_CALLOUT0 c{};
    c.calloutKey = raw<GUID>();
    c.displayData = display();
    c.flags = raw<UINT32>();
    c.providerKey = guid();
    c.providerData = providerData();
    c.applicableLayer = raw<GUID>();
    c.calloutId = raw<UINT32>();
    return c;
  }
  FWPM_FILTER0 filter() {
    FWPM_FILTER0 f{};
    f.filterId = raw<UINT64>();
    f.filterKey = raw<GUID>();
    f.displayData = display();
    f.flags = raw<UINT32>();
    f.providerKey = guid();
    f.providerData = providerData();
    f.layerKey = raw<GUID>();
    f.subLayerKey = raw<GUID>();
    f.weight = value();
    value();  // the effective weight, which the engine works out again
    f.numFilterConditions = raw<UINT32>();
    // Each condition takes at least its field key, match type and value type.
    if (f.numFilterConditions > left() / (sizeof(GUID) + 8)) fail("more conditions than bytes");
    if (f.numFilterConditions != 0) {
      f.filterCondition = static_cast<FWPM_FILTER_CONDITION0*>(
          memory_.allocate(sizeof(FWPM_FILTER_CONDITION0) * f.numFilterConditions, alignof(FWPM_FILTER_CONDITION0)));
      for (UINT32 i = 0; i < f.numFilterConditions; ++i) {
        FWPM_FILTER_CONDITION0& c = f.filterCondition[i];
        c = FWPM_FILTER_CONDITION0{};
        c.fieldKey = raw<GUID>();
        c.matchType = raw<FWP_MATCH_TYPE>();
        c.conditionValue = conditionValue();
      }
    }
    f.action.type = raw<FWP_ACTION_TYPE>();
    f.action.calloutKey = raw<GUID>();
    f.rawContext = raw<UINT64>();
    return f;
  }

  // A count of objects, each taking at least `least` bytes.
  std::size_t count(std::size_t least) {
    const auto n = raw<std::uint64_t>();
    if (n > left() / least) fail("more objects than bytes");
    return static_cast<std::size_t>(n);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw Malformed(what + " at byte " + std::to_string(at_));
  }

 private:
  void need(std::uint64_t n) const {
    if (n > left()) fail("cut short");
  }
  bool flag() {
    const auto f = raw<std::uint8_t>();
    if (f > 1) fail("a bad presence flag");
    return f == 1;
  }
  template <class T>
  T* required(T* p) const {
    if (p == nullptr) fail("a value without its data");
    return p;
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::pmr::memory_resource& memory_;
};

std::string refusal(const char* what, std::uint64_t id, DWORD status) {
  char b[96];
  std::snprintf(b, sizeof b, "the engine refused kept %s %llu (0x%08X)", what, static_cast<unsigned long long>(id),
                static_cast<unsigned>(status));
  return b;
}

template <class List, class Key>
bool holds(const List& list, const GUID& key, Key keyOf) {
  return std::any_of(list.begin(), list.end(), [&](auto& info) { return keyOf(*info.record) == key; });
}

// The adds of restoreKept inside its transaction; an error text at the first refusal.
std::optional<std::string> addKept(Engine& engine, HANDLE session, const KeptObjects& o) {
  const auto providers = engine.providers();
  const auto sublayers = engine.sublayers();
  const auto callouts = engine.callouts();
  Engine::NextIds next = engine.nextIds();
  for (const auto& p : o.providers)
    if (!holds(providers, p.providerKey, [](auto& r) { return r.providerKey; }))
      if (DWORD st = engine.FwpmProviderAdd0(session, &p, nullptr)) return refusal("provider", 0, st);
  for (const auto& s : o.sublayers)
    if (!holds(sublayers, s.subLayerKey, [](auto& r) { return r.subLayerKey; }))
      if (DWORD st = engine.FwpmSubLayerAdd0(session, &s, nullptr)) return refusal("sublayer", s.weight, st);
  std::unordered_set<UINT32> calloutIds;
  for (const auto& c : callouts) calloutIds.insert(c.record->calloutId);
  for (const auto& c : o.callouts) {
    if (holds(callouts, c.calloutKey, [](auto& r) { return r.calloutKey; })) continue;
    if (!calloutIds.insert(c.calloutId).second) return refusal("callout", c.calloutId, FWP_E_ALREADY_EXISTS);
    engine.setNextIds({next.filter, c.calloutId});
    UINT32 id = 0;
    if (DWORD st = engine.FwpmCalloutAdd0(session, &c, nullptr, &id)) return refusal("callout", c.calloutId, st);
  }
  next.callout = std::max(next.callout, o.next.callout);
  UINT64 expected = 0;  // the id the engine hands out next, once known
  for (const auto& f : o.filters) {
    if (f.filterId != expected) engine.setNextIds({f.filterId, next.callout});
    UINT64 id = 0;
    if (DWORD st = engine.FwpmFilterAdd0(session, &f, nullptr, &id)) return refusal("filter", f.filterId, st);
    expected = id + 1;
  }
  next.filter = std::max(next.filter, o.next.filter);
  engine.setNextIds(next);
  return std::nullopt;
}

}  // namespace

void saveKept(const Engine& engine, const std::function<void(std::string_view)>& sink) {
  Image image;
  image.reserve(2 * Image::kPiece);
  image.raw(kKeptMagic);
  image.raw(kKeptVersion);
  const Engine::NextIds next = engine.nextIds();
  image.raw(next.filter);
  image.raw(next.callout);
  auto keptOf = [](const auto& list) {
    std::vector<const std::remove_cvref_t<decltype(list[0])>*> out;
    for (const auto& info : list)
      if (kept(info.lifetime)) out.push_back(&info);
    return out;
  };
  const auto providers = engine.providers();
  const auto sublayers = engine.sublayers();
  const auto callouts = engine.callouts();
  const auto p = keptOf(providers);
  image.raw(static_cast<std::uint64_t>(p.size()));
  for (auto* info : p) image.provider(*info->record);
  const auto s = keptOf(sublayers);
  image.raw(static_cast<std::uint64_t>(s.size()));
  for (auto* info : s) image.sublayer(*info->record);
  const auto c = keptOf(callouts);
  image.raw(static_cast<std::uint64_t>(c.size()));
  for (auto* info : c) image.callout(*info->record);
  engine.withFilters([&](const std::vector<Engine::FilterView>& all) {
    std::vector<const FWPM_FILTER0*> filters;
    filters.reserve(all.size());
    for (const auto& f : all)
      if (kept(f.lifetime) && f.committed) filters.push_back(f.record);
    std::sort(filters.begin(), filters.end(), [](const FWPM_FILTER0* a, const FWPM_FILTER0* b) { return a->filterId < b->filterId; });
    image.raw(static_cast<std::uint64_t>(filters.size()));
    for (const FWPM_FILTER0* f : filters) {
      image.filter(*f);
      image.pieceTo(sink);
    }
  });
  sink(image.take());
}

std::string saveKept(const Engine& engine) {
  std::string whole;
  whole.reserve(engine.counters().filterBytes + (std::size_t{1} << 16));  // the records' own size, about
  saveKept(engine, [&](std::string_view piece) { whole.append(piece); });
  return whole;
}

std::optional<std::string> readKept(std::string_view bytes, KeptObjects& out) {
  out = KeptObjects{};
  Reader r(bytes, *out.memory);
  try {
    const auto magic = r.raw<std::array<char, 8>>();
    if (std::memcmp(magic.data(), kKeptMagic, sizeof kKeptMagic) != 0) r.fail("not a kept engine state");
    if (const auto version = r.raw<std::uint32_t>(); version != kKeptVersion) r.fail("format version " + std::to_string(version));
    out.next.filter = r.raw<UINT64>();
    out.next.callout = r.raw<UINT32>();
    // The least each object takes: its key, two text flags, flags and its provider data's flag and length.
    constexpr std::size_t kLeast = sizeof(GUID) + 2 + 4 + 9;
    for (std::size_t n = r.count(kLeast); n > 0; --n) out.providers.push_back(r.provider());
    for (std::size_t n = r.count(kLeast); n > 0; --n) out.sublayers.push_back(r.sublayer());
    for (std::size_t n = r.count(kLeast); n > 0; --n) {
      out.callouts.push_back(r.callout());
      if (out.callouts.back().calloutId >= out.next.callout) r.fail("a callout id at or past the next one");
    }
    for (std::size_t n = r.count(kLeast); n > 0; --n) {
      out.filters.push_back(r.filter());
      const UINT64 id = out.filters.back().filterId;
      if (id >= out.next.filter) r.fail("a filter id at or past the next one");
      if (out.filters.size() > 1 && id <= out.filters[out.filters.size() - 2].filterId) r.fail("filter ids out of order");
    }
    if (r.left() != 0) r.fail("bytes after the last filter");
  } catch (const Malformed& e) {
    out = KeptObjects{};
    return std::string("malformed: ") + e.what();
  }
  return std::nullopt;
}

std::optional<std::string> restoreKept(Engine& engine, const KeptObjects& objects) {
  if (engine.filterCount() != 0) return std::string("the engine holds filters already");
  // Filter ids from the engine's first on, and no further on than an engine counts.
  const UINT64 first = engine.nextIds().filter;
  if ((!objects.filters.empty() && objects.filters.front().filterId < first) || objects.next.filter - first > (UINT64{1} << 32))
    return std::string("malformed: filter ids outside what an engine hands out");
  HANDLE session = nullptr;
  if (DWORD st = engine.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &session)) return refusal("session", 0, st);
  std::optional<std::string> error;
  if (DWORD st = engine.FwpmTransactionBegin0(session, 0)) error = refusal("transaction", 0, st);
  if (!error) error = addKept(engine, session, objects);
  if (error) {
    engine.FwpmTransactionAbort0(session);
  } else if (DWORD st = engine.FwpmTransactionCommit0(session)) {
    error = refusal("transaction", 0, st);
  }
  engine.FwpmEngineClose0(session);
  return error;
}

}  // namespace emu::bfe
