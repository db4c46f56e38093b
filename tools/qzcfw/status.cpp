#include "status.h"

#include <cstdio>

#include "qzwfpapi.h"

namespace qzcfw {

namespace {

// The names come from the macros themselves, so a value cannot differ from the header's; the
// tool's test checks that this list holds every status the header names.
#define QZCFW_STATUS(name) {name, #name}
constexpr NamedStatus kStatuses[] = {
    QZCFW_STATUS(QZ_CFW_OK),
    QZCFW_STATUS(QZ_CFW_E_NOT_READY),
    QZCFW_STATUS(QZ_CFW_E_NO_FILE),
    QZCFW_STATUS(QZ_CFW_E_NO_FUNCTION),
    QZCFW_STATUS(QZ_CFW_E_NO_MATCH),
    QZCFW_STATUS(QZ_CFW_E_IO),
    QZCFW_STATUS(QZ_CFW_E_TOO_BIG),
    QZCFW_STATUS(QZ_CFW_E_DRIVER_BUSY),
    QZCFW_STATUS(QZ_CFW_E_NO_MEMORY),
    QZCFW_STATUS(QZ_CFW_E_OPEN),
    QZCFW_STATUS(QZ_CFW_E_INVALID),
    QZCFW_STATUS(QZ_CFW_E_DEADLOCK),
    QZCFW_STATUS(QZ_CFW_E_NOT_AVAILABLE),
    QZCFW_STATUS(QZ_CFW_E_NO_VERSION_RESOURCE),
    QZCFW_STATUS(QZ_CFW_E_TEXT_TOO_LONG),
    QZCFW_STATUS(QZ_CFW_E_REPLY_TOO_LARGE),
    QZCFW_STATUS(QZ_CFW_E_RANGE_RULE_TYPE),
    QZCFW_STATUS(QZ_CFW_E_NO_EVENT),
    QZCFW_STATUS(QZ_CFW_E_VERSION_READ),
    QZCFW_STATUS(QZ_CFW_E_PATTERN_LOADED),
    QZCFW_STATUS(QZ_CFW_E_PATTERN_FORMAT),
    QZCFW_STATUS(QZ_CFW_E_PATTERN_MAGIC),
    QZCFW_STATUS(QZ_CFW_E_PATTERN_DECRYPT),
    QZCFW_STATUS(QZ_CFW_E_PATTERN_DAMAGED),
    QZCFW_STATUS(QZ_CFW_E_PATTERN_NOT_LOADED),
    QZCFW_STATUS(QZ_CFW_E_PATTERN_NOT_SEALED),
    QZCFW_STATUS(QZ_CFW_E_PATTERN_DIGEST),
    QZCFW_STATUS(QZ_CFW_GSS_CONVERT_FAILED),
    QZCFW_STATUS(QZ_CFW_SEAL_FAILED),
    QZCFW_STATUS(QZ_CFW_RULE_NO_MEMORY),
    QZCFW_STATUS(QZ_CFW_RULE_SYNTAX_ERROR),
    QZCFW_STATUS(QZ_CFW_RULE_COMMENT_LINE),
    QZCFW_STATUS(QZ_CFW_RULE_EMPTY_LINE),
    QZCFW_STATUS(QZ_CFW_RULE_EXISTS),
    QZCFW_STATUS(QZ_CFW_RULE_INDEX_RANGE),
    QZCFW_STATUS(QZ_CFW_RULE_NO_FILTERS),
    QZCFW_STATUS(QZ_CFW_APPFILTER_TIMEOUT),
    QZCFW_STATUS(QZ_CFW_APPLIST_DUPLICATE),
    QZCFW_STATUS(QZ_CFW_DRIVER_INVALID_HANDLE),
    QZCFW_STATUS(QZ_CFW_DRIVER_INVALID_PARAMETER),
    QZCFW_STATUS(QZ_CFW_DRIVER_INVALID_REQUEST),
    QZCFW_STATUS(QZ_CFW_DRIVER_ACCESS_DENIED),
    QZCFW_STATUS(QZ_CFW_DRIVER_BUFFER_TOO_SMALL),
};
#undef QZCFW_STATUS

// Driver statuses and HRESULTs read as hexadecimal; the library's own as small numbers.
bool writtenInHex(std::int32_t status) { return status < -0xFFFF; }

}  // namespace

std::span<const NamedStatus> namedStatuses() { return kStatuses; }

const char* statusName(std::int32_t status) {
  for (const NamedStatus& s : kStatuses)
    if (s.value == status) return s.name;
  return nullptr;
}

std::string statusText(std::int32_t status) {
  const char* name = statusName(status);
  char buf[96];
  if (writtenInHex(status))
    std::snprintf(buf, sizeof buf, "%d (0x%08X%s%s)", status, static_cast<unsigned>(status), name ? ", " : "",
                  name ? name : "");
  else if (name)
    std::snprintf(buf, sizeof buf, "%d (%s)", status, name);
  else
    std::snprintf(buf, sizeof buf, "%d", status);
  return buf;
}

}  // namespace qzcfw
