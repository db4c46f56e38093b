// The application a rule names: the flags the driver reads and the application-id condition,
// whose value is the program's path in the device form the engine reports for a process
// (\device\harddiskvolume2\apps\tool.exe), lower-cased.
#include <algorithm>

#include "common/debug_log.h"
#include "wfp/wfp.h"

namespace wfp {

using namespace os;

namespace {

constexpr DWORD kDeviceChars = 260;

bool allZero(const UINT8* hash) {
  return std::all_of(hash, hash + QZ_CFW_ACL_HASH_SIZE, [](UINT8 b) { return b == 0; });
}

void lowerAscii(char16_t* s) {
  for (; *s != 0; ++s)
    if (*s >= u'A' && *s <= u'Z') *s = static_cast<char16_t>(*s + (u'a' - u'A'));
}

std::u16string hexHash(const UINT8* hash) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string hex;
  for (int i = 0; i < QZ_CFW_ACL_HASH_SIZE; ++i) {
    hex.push_back(kDigits[hash[i] >> 4]);
    hex.push_back(kDigits[hash[i] & 15]);
  }
  return hex;
}

// The device of the path's drive ("\Device\HarddiskVolume2"); false when the path names no
// drive or the drive does not resolve. Only a letter and a colon name a drive: "system.exe"
// or "SYSTEM" must not be taken for a path on S:.
bool driveDevice(const char16_t* path, std::u16string* device) {
  if (path[0] == 0 || path[1] != u':') return false;
  const char16_t drive[3] = {path[0], u':', 0};
  char16_t target[kDeviceChars] = {};
  const DWORD n = os::files().QueryDosDeviceW(drive, target, kDeviceChars);
  if (n == 0) return false;
  // The first name of the returned list; the buffer bounds it when the list is malformed.
  *device = std::u16string(target, std::find(target, target + std::min(n, kDeviceChars), u'\0'));
  return true;
}

}  // namespace

void _parseAppFilter(char16_t* path, const UINT8* hash, AppCondition* condition, bool* hasApp, bool* pathWithoutHash,
                     bool* hashOnly, bool* hasPath) {
  *hasApp = *pathWithoutHash = *hashOnly = *hasPath = false;
  if (path[0] != 0) {
    *hasApp = *hasPath = true;
  } else if (!allZero(hash)) {
    *hasApp = *hashOnly = true;
    QZ_TRACE(DBG_LEVEL_INFO, "_parseAppFilter: no filename but hash value specified. %x%x%x%x%x", hash[0], hash[1],
             hash[2], hash[3], hash[4]);
  }
  if (!*hasApp) return;

  QZ_TRACEW(DBG_LEVEL_INFO, u"appfilter hash: %s , file: [%s]", hexHash(hash).c_str(), path);
  FWPM_FILTER_CONDITION0& c = condition->condition;
  c.fieldKey = FWPM_CONDITION_ALE_APP_ID;
  c.matchType = FWP_MATCH_EQUAL;
  c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
  c.conditionValue.byteBlob = nullptr;
  if (allZero(hash)) *pathWithoutHash = true;

  std::u16string device;
  if (driveDevice(path, &device)) {
    if (device.empty()) return;  // a condition without a value, which the engine refuses
    lowerAscii(device.data());
    lowerAscii(path + 2);
    condition->name = device + (path + 2);
  } else {
    lowerAscii(path);
    condition->name = std::u16string(path) == u"system" ? u"System" : path;
  }
  condition->name.push_back(u'\0');
  condition->blob.size = static_cast<UINT32>(condition->name.size() * sizeof(char16_t));
  condition->blob.data = reinterpret_cast<UINT8*>(condition->name.data());
  c.conditionValue.byteBlob = &condition->blob;
}

}  // namespace wfp
