// The application-list side of the emulated WFP driver: the list store with its 156-byte items
// (a second item of the same id and hash is a duplicate), the load bracket and the version it
// leaves, the feature switch, the white-list type, the scan switch and the item read-back.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emu/drivers/qzwfp.h"

namespace emu::drivers {

inline constexpr std::size_t kAppListItemBytes = 156;
inline constexpr std::int32_t kAppListDuplicate = static_cast<std::int32_t>(0xC0002001);

class QzwfpAppList {
 public:
  // One item as the driver keeps it.
  struct Item {
    std::uint32_t id = 0;
    std::string hash;      // 20 bytes
    std::u16string name;   // up to the first NUL of the 64-unit field
    std::uint32_t action = 0;
    std::string raw;       // the 156 bytes received
  };

  explicit QzwfpAppList(Qzwfp& driver);

  std::vector<Item> items() const;
  void seed(std::vector<Item> items);  // raw is built from the other fields
  bool loading() const;                // between load-start and load-finish
  unsigned loadStarts() const;
  unsigned loadFinishes() const;
  std::uint32_t version() const;       // the version of the last load-finish
  std::uint32_t enabled() const;       // the last value of the feature switch
  std::uint32_t whiteListType() const;
  std::optional<std::uint32_t> scanToMbd() const;
  unsigned duplicates() const;         // items answered with 0xC0002001

  // What the driver holds between runs of the service, for a kept machine's save and load.
  struct Kept {
    std::vector<std::string> items;  // the 156 bytes of each item received
    std::uint32_t version = 0, enabled = 0, whiteListType = 0;
    std::optional<std::uint32_t> scanToMbd;
  };
  Kept kept() const;
  void restore(const Kept& kept);  // items of the wrong size are skipped

 private:
  Qzwfp::Reply addItem(const Qzwfp::Request& r);
  Qzwfp::Reply getItems(const Qzwfp::Request& r);
  static Item parseItem(const std::string& raw);

  mutable std::mutex mutex_;
  std::vector<Item> items_;
  std::set<std::pair<std::uint32_t, std::string>> held_;  // (id, hash) of every item in items_
  bool loading_ = false;
  unsigned loadStarts_ = 0, loadFinishes_ = 0, duplicates_ = 0;
  std::uint32_t version_ = 0, enabled_ = 0, whiteListType_ = 0;
  std::optional<std::uint32_t> scanToMbd_;
};

// The bytes of an item as the library sends it.
std::string makeAppListItem(std::uint32_t id, const std::string& hash20, const std::u16string& name, std::uint32_t action);

}  // namespace emu::drivers
