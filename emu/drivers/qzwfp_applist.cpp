#include "emu/drivers/qzwfp_applist.h"

#include <algorithm>

namespace emu::drivers {
namespace {

constexpr std::size_t kHashAt = 4, kHashBytes = 20, kNameAt = 24, kNameUnits = 64, kActionAt = 152;




Qzwfp::Reply ok(std::string payload = {}) { return {0, std::move(payload), {}, {}}; }

}  // namespace

std::string makeAppListItem(std::uint32_t id, const std::string& hash20, const std::u16string& name, std::uint32_t action) {
  std::string r(kAppListItemBytes, '\0');
  put32(r, 0, id);
  r.replace(kHashAt, std::min(hash20.size(), kHashBytes), hash20.substr(0, kHashBytes));
  for (std::size_t i = 0; i < name.size() && i < kNameUnits; ++i) {
    r[kNameAt + 2 * i] = static_cast<char>(name[i] & 0xFF);
    r[kNameAt + 2 * i + 1] = static_cast<char>(name[i] >> 8);
  }
  put32(r, kActionAt, action);
  return r;
}

QzwfpAppList::QzwfpAppList(Qzwfp& driver) {
  driver.on(IOCTRL_CFW_APPLIST_ADD_ITEM, [this](const Qzwfp::Request& r) { return addItem(r); });
  driver.on(IOCTRL_CFW_APPLIST_ALL_DELETE, [this](const Qzwfp::Request&) {
    std::lock_guard lock(mutex_);
    items_.clear();
    held_.clear();
    return ok();
  });
  driver.on(IOCTRL_CFW_APPLIST_LOAD_START, [this](const Qzwfp::Request&) {
    std::lock_guard lock(mutex_);
    loading_ = true;
    ++loadStarts_;
    return ok();
  });
  driver.on(IOCTRL_CFW_APPLIST_LOAD_FINISH, [this](const Qzwfp::Request& r) {
    std::lock_guard lock(mutex_);
    loading_ = false;
    ++loadFinishes_;
    version_ = le32(r.payload, 0);
    return ok();
  });
  driver.on(IOCTRL_CFW_APPLIST_GET_PATTERN_VER, [this](const Qzwfp::Request&) { return ok(le32s(version())); });
  driver.on(IOCTRL_CFW_APPLIST_IS_ENABLE, [this](const Qzwfp::Request&) { return ok(le32s(enabled())); });
  driver.on(IOCTRL_CFW_APPLIST_ENABLE, [this](const Qzwfp::Request& r) {
    std::lock_guard lock(mutex_);
    enabled_ = le32(r.payload, 0);
    return ok();
  });
  driver.on(IOCTRL_CFW_APPLIST_GET_ITEM_COUNT, [this](const Qzwfp::Request&) {
    std::lock_guard lock(mutex_);
    return ok(le32s(static_cast<std::uint32_t>(items_.size())));
  });
  driver.on(IOCTRL_CFW_APPLIST_GET_ITEMS, [this](const Qzwfp::Request& r) { return getItems(r); });
  driver.on(IOCTRL_CFW_APPLIST_GET_WHITELIST_TYPE, [this](const Qzwfp::Request&) { return ok(le32s(whiteListType())); });
  driver.on(IOCTRL_CFW_APPLIST_SET_WHITELIST_TYPE, [this](const Qzwfp::Request& r) {
    std::lock_guard lock(mutex_);
    whiteListType_ = le32(r.payload, 0);
    return ok();
  });
  driver.on(IOCTRL_CFW_SET_APPLIST_SCAN_TO_MBD, [this](const Qzwfp::Request& r) {
    std::lock_guard lock(mutex_);
    scanToMbd_ = le32(r.payload, 0);
    return ok();
  });
}

QzwfpAppList::Item QzwfpAppList::parseItem(const std::string& raw) {
  Item item;
  item.raw = raw;
  item.raw.resize(kAppListItemBytes, '\0');  // a short record reads as zeros, never past its end
  item.id = le32(item.raw, 0);
  item.hash = item.raw.substr(kHashAt, kHashBytes);
  for (std::size_t i = 0; i < kNameUnits; ++i) {
    char16_t c = static_cast<char16_t>(static_cast<std::uint8_t>(item.raw[kNameAt + 2 * i]) |
                                       (static_cast<std::uint8_t>(item.raw[kNameAt + 2 * i + 1]) << 8));
    if (c == 0) break;
    item.name.push_back(c);
  }
  item.action = le32(item.raw, kActionAt);
  return item;
}

Qzwfp::Reply QzwfpAppList::addItem(const Qzwfp::Request& r) {
  Item item = parseItem(r.payload);
  std::lock_guard lock(mutex_);
  if (!held_.emplace(item.id, item.hash).second) {
    ++duplicates_;
    return {kAppListDuplicate, {}, {}, {}};
  }
  items_.push_back(std::move(item));
  return ok();
}

// Input: the count the caller has room for; the reply holds at most that many items.
Qzwfp::Reply QzwfpAppList::getItems(const Qzwfp::Request& r) {
  std::uint32_t wanted = le32(r.payload, 0);
  std::lock_guard lock(mutex_);
  std::size_t n = std::min<std::size_t>(wanted, items_.size());
  if (r.replyCapacity < n * kAppListItemBytes) return {STATUS_BUFFER_TOO_SMALL_, {}, {}, {}};
  std::string reply;
  for (std::size_t i = 0; i < n; ++i) reply += items_[i].raw;
  return ok(std::move(reply));
}

std::vector<QzwfpAppList::Item> QzwfpAppList::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void QzwfpAppList::seed(std::vector<Item> items) {
  for (Item& i : items) i.raw = makeAppListItem(i.id, i.hash, i.name, i.action);
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  held_.clear();
  for (const Item& i : items_) held_.emplace(i.id, i.hash);
}

QzwfpAppList::Kept QzwfpAppList::kept() const {
  std::lock_guard lock(mutex_);
  Kept k{{}, version_, enabled_, whiteListType_, scanToMbd_};
  for (const Item& i : items_) k.items.push_back(i.raw);
  return k;
}

void QzwfpAppList::restore(const Kept& kept) {
  std::vector<Item> items;
  for (const std::string& raw : kept.items)
    if (raw.size() == kAppListItemBytes) items.push_back(parseItem(raw));
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  held_.clear();
  for (const Item& i : items_) held_.emplace(i.id, i.hash);
  loading_ = false;
  version_ = kept.version;
  enabled_ = kept.enabled;
  whiteListType_ = kept.whiteListType;
  scanToMbd_ = kept.scanToMbd;
}

bool QzwfpAppList::loading() const {
  std::lock_guard lock(mutex_);
  return loading_;
}
unsigned QzwfpAppList::loadStarts() const {
  std::lock_guard lock(mutex_);
  return loadStarts_;
}
unsigned QzwfpAppList::loadFinishes() const {
  std::lock_guard lock(mutex_);
  return loadFinishes_;
}
std::uint32_t QzwfpAppList::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}
std::uint32_t QzwfpAppList::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}
std::uint32_t QzwfpAppList::whiteListType() const {
  std::lock_guard lock(mutex_);
  return whiteListType_;
}
std::optional<std::uint32_t> QzwfpAppList::scanToMbd() const {
  std::lock_guard lock(mutex_);
  return scanToMbd_;
}
unsigned QzwfpAppList::duplicates() const {
  std::lock_guard lock(mutex_);
  return duplicates_;
}

}  // namespace emu::drivers
