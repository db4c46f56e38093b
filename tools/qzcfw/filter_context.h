// The context an ACL or Teredo filter hands the callout driver, decoded for `qzcfw engine`.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "os/fwp.h"

namespace qzcfw {

// The decoded context of a filter's provider data; nullopt when it is not one of ours.
std::optional<nlohmann::json> decodeFilterContext(const os::FWPM_FILTER0& filter);
// One line: rule 7-3 #2 outbound, src ..., dst ..., application ...
std::string filterContextText(const nlohmann::json& context);

// An address as the rule records and contexts hold it: IPv4 as a u32, first octet most
// significant, in the first four bytes; IPv6 as 16 bytes.
std::string addressText(std::uint32_t family, const std::uint8_t* bytes);

}  // namespace qzcfw
