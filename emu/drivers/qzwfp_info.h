// The status and settings side of the emulated WFP driver: the values the driver settings
// exports write are stored and read back, the IP and session walks are served from tables a
// test seeds, and the version query answers the version record a test sets (zeros until then).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emu/drivers/qzwfp.h"

namespace emu::drivers {


// A 20-byte version record.
std::string makeVersionRecord(std::uint8_t major, std::uint8_t minor, std::uint16_t build, std::uint32_t hookType = 1,
                              std::uint32_t architecture = 9);

class QzwfpInfo {
 public:
  explicit QzwfpInfo(Qzwfp& driver);

  // Walk tables: the records' bytes behind their cursor; the driver writes each cursor (the
  // next record's position, 0 in the last). An empty table answers one record with cursor 0.
  void seedIpInfo(std::vector<std::string> records);
  void seedSessions(std::vector<std::string> records);
  void setVersion(std::string record);

  // The payload the driver last received with a code, if any.
  std::optional<std::string> received(std::uint32_t code) const;
  // Every stored payload and the version record, for a kept machine's save and load.
  std::map<std::uint32_t, std::string> stored() const;
  void setStored(std::map<std::uint32_t, std::string> payloads);
  std::string version() const;

 private:
  Qzwfp::Reply store(const Qzwfp::Request& r);
  Qzwfp::Reply readBack(std::uint32_t setter, const Qzwfp::Request& r, std::size_t size);
  Qzwfp::Reply walk(const std::vector<std::string>& table, std::uint32_t cursor, std::size_t recordSize);

  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::string> received_;
  std::vector<std::string> ipInfo_;
  std::vector<std::string> sessions_;
  std::string version_;
};

}  // namespace emu::drivers
