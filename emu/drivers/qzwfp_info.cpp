#include "emu/drivers/qzwfp_info.h"

#include <algorithm>

namespace emu::drivers {
namespace {


// Setters whose value a getter reads back: getter -> (setter, reply size).
constexpr struct {
  std::uint32_t getter, setter;
  std::size_t size;
} kReadBacks[] = {
    {IOCTRL_CFW_GET_HOOK_IPV6, IOCTRL_CFW_SET_HOOK_IPV6, 4},
    {IOCTRL_CFW_GET_IDS_CTRL, IOCTRL_CFW_SET_IDS_CTRL, 4},
    {IOCTRL_CFW_GET_GSS_ENABLE, IOCTRL_CFW_SET_GSS_ENABLE, 4},
    {IOCTRL_CFW_GET_TEREDO_STATE, IOCTRL_CFW_SET_TEREDO_ENABLE, 8},
};

// Codes whose payload the driver only keeps.
constexpr std::uint32_t kStored[] = {
    IOCTRL_CFW_ENABLE_DUMP, IOCTRL_CFW_DISABLE_DUMP, IOCTRL_CFW_SET_LOCAL_PROC_ID,
    IOCTRL_CFW_SET_QZBM_PROC_ID, IOCTRL_CFW_PUSH_PRE_LISTEN_PROC_INFO, IOCTRL_CFW_ACL_DEBUG_BY_PID,
    IOCTRL_CFW_INITIAL_NIC_INFO, IOCTRL_CFW_NOTIFY_IP_CHANGE, IOCTRL_CFW_SET_HOOK_IPV6,
    IOCTRL_CFW_SET_IDS_CTRL, IOCTRL_CFW_SET_GSS_ENABLE, IOCTRL_CFW_SET_TEREDO_ENABLE,
};

constexpr std::size_t kIpRecord = 213;
constexpr std::size_t kSessionRecord = 37487;

}  // namespace

std::string makeVersionRecord(std::uint8_t major, std::uint8_t minor, std::uint16_t build, std::uint32_t hookType,
                              std::uint32_t architecture) {
  std::string r(20, '\0');
  r[0] = static_cast<char>(major);
  r[1] = static_cast<char>(minor);
  r[2] = static_cast<char>(build & 0xFF);
  r[3] = static_cast<char>(build >> 8);
  for (int i = 0; i < 4; ++i) {
    r[12 + static_cast<std::size_t>(i)] = static_cast<char>(hookType >> (8 * i));
    r[16 + static_cast<std::size_t>(i)] = static_cast<char>(architecture >> (8 * i));
  }
  return r;
}

QzwfpInfo::QzwfpInfo(Qzwfp& driver) : version_(20, '\0') {
  for (std::uint32_t code : kStored) driver.on(code, [this](const Qzwfp::Request& r) { return store(r); });
  for (const auto& rb : kReadBacks) {
    std::uint32_t setter = rb.setter;
    std::size_t size = rb.size;
    driver.on(rb.getter, [this, setter, size](const Qzwfp::Request& r) { return readBack(setter, r, size); });
  }
  driver.on(IOCTRL_CFW_GET_IP_INFO, [this](const Qzwfp::Request& r) {
    std::lock_guard lock(mutex_);
    return walk(ipInfo_, le(r.payload, 0, 2), kIpRecord);
  });
  driver.on(IOCTRL_CFW_GET_SESSION_INFO, [this](const Qzwfp::Request& r) {
    std::lock_guard lock(mutex_);
    return walk(sessions_, le(r.payload, 0, 4), kSessionRecord);
  });
  driver.on(IOCTRL_CFW_GET_VERSION, [this](const Qzwfp::Request&) {
    std::lock_guard lock(mutex_);
    return Qzwfp::Reply{0, version_, {}, {}};
  });
}

Qzwfp::Reply QzwfpInfo::store(const Qzwfp::Request& r) {
  std::lock_guard lock(mutex_);
  received_[r.code] = r.payload;
  return {};
}

Qzwfp::Reply QzwfpInfo::readBack(std::uint32_t setter, const Qzwfp::Request&, std::size_t size) {
  std::lock_guard lock(mutex_);
  auto it = received_.find(setter);
  std::string value = it == received_.end() ? std::string() : it->second;
  value.resize(size, '\0');
  return {0, value, {}, {}};
}

Qzwfp::Reply QzwfpInfo::walk(const std::vector<std::string>& table, std::uint32_t cursor, std::size_t recordSize) {
  if (table.empty() && cursor == 0) return {0, std::string(recordSize, '\0'), {}, {}};
  if (cursor >= table.size()) return {STATUS_INVALID_PARAMETER_, {}, {}, {}};
  std::string record = table[cursor];
  record.resize(recordSize, '\0');
  std::uint16_t next = cursor + 1 < table.size() ? static_cast<std::uint16_t>(cursor + 1) : 0;
  record[0] = static_cast<char>(next & 0xFF);
  record[1] = static_cast<char>(next >> 8);
  return {0, std::move(record), {}, {}};
}

void QzwfpInfo::seedIpInfo(std::vector<std::string> records) {
  std::lock_guard lock(mutex_);
  ipInfo_ = std::move(records);
}

void QzwfpInfo::seedSessions(std::vector<std::string> records) {
  std::lock_guard lock(mutex_);
  sessions_ = std::move(records);
}

void QzwfpInfo::setVersion(std::string record) {
  std::lock_guard lock(mutex_);
  version_ = std::move(record);
  version_.resize(20, '\0');
}

std::optional<std::string> QzwfpInfo::received(std::uint32_t code) const {
  std::lock_guard lock(mutex_);
  auto it = received_.find(code);
  if (it == received_.end()) return std::nullopt;
  return it->second;
}

std::map<std::uint32_t, std::string> QzwfpInfo::stored() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void QzwfpInfo::setStored(std::map<std::uint32_t, std::string> payloads) {
  std::lock_guard lock(mutex_);
  received_ = std::move(payloads);
}

std::string QzwfpInfo::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

}  // namespace emu::drivers
