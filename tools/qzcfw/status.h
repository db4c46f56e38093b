// The library's statuses as the tool prints them: the number with its name from the public header.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qzcfw {

struct NamedStatus {
  std::int32_t value;
  const char* name;
};

// Every status the public header names.
std::span<const NamedStatus> namedStatuses();
// The header's name of a status, or null when it names none.
const char* statusName(std::int32_t status);
// "-22 (QZ_CFW_E_INVALID)", "-1073738719 (0xC0000C21, QZ_CFW_RULE_EXISTS)"; a status without a name
// keeps its number alone (and the hexadecimal form where that is how Windows writes it).
std::string statusText(std::int32_t status);

}  // namespace qzcfw
