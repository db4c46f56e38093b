// The adapter table, network-change notifications, the neighbour list and polling.
#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "channel/record_walk.h"
#include "common/debug_log.h"
#include "common/endian.h"
#include "events/event_mgr.h"
#include "os/helpers.h"
#include "qzwfpapi.h"

using namespace channel;

namespace {


constexpr std::size_t kAdapterSize = sizeof(QZ_CFW_ADAPTER_INFO);
constexpr std::uint32_t kFamilyIpv4 = 2;
constexpr std::uint32_t kFamilyIpv6 = 23;

enum class TableError { None, Size, Index };

TableError checkTable(const void* table, std::uint32_t size) {
  if (table == nullptr || size == 0 || size % kAdapterSize != 0) return TableError::Size;
  const auto* last = static_cast<const std::uint8_t*>(table) + (size - kAdapterSize);
  return QzCommon::Endian::LoadLe32(last) == 0 ? TableError::None : TableError::Index;
}

struct Dotted {
  unsigned a, b, c, d;
};
Dotted dotted(const std::uint8_t* field) {
  std::uint32_t v = QzCommon::Endian::LoadLe32(field);
  return {v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF};
}

void formatIpv6(const std::uint8_t* b, char (&out)[40]) {
  std::snprintf(out, sizeof out, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// The adapters before the terminator; the table was checked, so the walk ends inside it.
void logAdapters(const std::uint8_t* table, std::uint32_t size) {
  for (std::uint32_t at = 0; at + kAdapterSize <= size; at += kAdapterSize) {
    const std::uint8_t* r = table + at;
    int index = static_cast<int>(QzCommon::Endian::LoadLe32(r));
    if (index == 0) break;
    int type = static_cast<int>(QzCommon::Endian::LoadLe32(r + 4));
    std::uint32_t family = QzCommon::Endian::LoadLe32(r + 8);
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwInitialNicInfo] index = %d", index);
    if (family == kFamilyIpv4) {
      Dotted ip = dotted(r + 12), mask = dotted(r + 28), gw = dotted(r + 36);
      QZ_TRACE(DBG_LEVEL_TRACE,
               "[qzCfwInitialNicInfo] index=%d, family=%d, type=%d, IP=[%u.%u.%u.%u]. Mask=[%u.%u.%u.%u], "
               "gateway=[%u.%u.%u.%u]",
               index, static_cast<int>(family), type, ip.a, ip.b, ip.c, ip.d, mask.a, mask.b, mask.c, mask.d, gw.a, gw.b,
               gw.c, gw.d);
    } else if (family == kFamilyIpv6) {
      char ip[40], gw[40];
      formatIpv6(r + 12, ip);
      formatIpv6(r + 36, gw);
      QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwInitialNicInfo] index=%d, family=%d, type=%d, IP=[%s], gateway=[%s]", index,
               static_cast<int>(family), type, ip, gw);
    }
  }
}

std::int32_t sendTable(std::uint32_t code, const void* table, std::uint32_t size, std::uint32_t driverType) {
  return qzCfwRequestChannel(code, table, size, nullptr, 0, driverType);
}

std::int32_t sendTableUnderMutex(std::uint32_t code, const void* table, std::uint32_t size) {
  if (checkTable(table, size) != TableError::None) return kInvalidArgument;
  ScopedNamedMutex mutex("NotifyNICandPPP");
  if (!mutex.owned()) return static_cast<std::int32_t>(mutex.status());
  return sendTable(code, table, size, kDriverLwf);
}

}  // namespace

extern "C" QZ_API std::int32_t QZ_CALL qzCfwInitialNicInfo(const void* table, std::uint32_t size) {
  switch (checkTable(table, size)) {
    case TableError::Size: QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwInitialNicInfo] size not match"); return kInvalidArgument;
    case TableError::Index: QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwInitialNicInfo] index not match"); return kInvalidArgument;
    case TableError::None: break;
  }
  logAdapters(static_cast<const std::uint8_t*>(table), size);
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwInitialNicInfo] start, send to both qzwfp.sys and qzlwf.sys");
  std::int32_t wfp = sendTable(IOCTRL_CFW_INITIAL_NIC_INFO, table, size, kDriverWfp);
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwInitialNicInfo] qzwfp.sys returns %d", wfp);
  std::int32_t lwf = sendTable(IOCTRL_CFW_INITIAL_NIC_INFO, table, size, kDriverLwf);
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwInitialNicInfo] qzlwf.sys returns %d", lwf);
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwInitialNicInfo] finished");
  return lwf;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwNotifyIPChange(const void* table, std::uint32_t size) {
  if (checkTable(table, size) != TableError::None) return kInvalidArgument;
  sendTable(IOCTRL_CFW_NOTIFY_IP_CHANGE, table, size, kDriverLwf);
  return sendTable(IOCTRL_CFW_NOTIFY_IP_CHANGE, table, size, kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwNotifyNICChange(const void* table, std::uint32_t size) {
  return sendTableUnderMutex(IOCTRL_CFW_NOTIFY_NIC_CHANGE, table, size);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwNotifyPPPConnect(const void* table, std::uint32_t size) {
  return sendTableUnderMutex(IOCTRL_CFW_NOTIFY_PPP_CONNECT, table, size);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwStartNeighborList(QZ_CFW_EVENT_CALLBACK callback) {
  ScopedNamedMutex mutex("StartNeighborListing");
  if (!mutex.owned()) return static_cast<std::int32_t>(mutex.status());
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwSetEvent] qzCfwSetEvent()");
  std::int32_t status = events::EventMgrEx(QZ_CFW_EVT_NEIGHBOR, callback, nullptr);
  if (status < 0) return status;
  return qzCfwRequestChannel(IOCTRL_CFW_START_NEIGHBOR_LIST, nullptr, 0, nullptr, 0, kDriverLwf);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwStartNeighborListEx(void) {
  ScopedNamedMutex mutex("StartNeighborListingEx");
  if (!mutex.owned()) return static_cast<std::int32_t>(mutex.status());
  return qzCfwRequestChannel(IOCTRL_CFW_START_NEIGHBOR_LIST, nullptr, 0, nullptr, 0, kDriverLwf);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetNeighborListEx(std::uint32_t parameter, void** list, std::uint32_t* count) {
  if (list == nullptr || count == nullptr) return kInvalidArgument;
  ScopedNamedMutex mutex("StartNeighborListing");
  if (!mutex.owned()) return static_cast<std::int32_t>(mutex.status());
  std::uint8_t countReply[4] = {};
  std::int32_t status = qzCfwRequestChannel(IOCTRL_CFW_GET_NEIGHBOR_COUNT, nullptr, 0, countReply, sizeof countReply,
                                            kDriverLwf);
  if (status != 0) return status;
  std::uint32_t n = QzCommon::Endian::LoadLe32(countReply);
  if (n > QZ_CFW_NEIGHBOR_ENTRIES_MAX) return kReplyTooLarge;
  const std::size_t bytes = std::size_t{n} * QZ_CFW_NEIGHBOR_ENTRY_SIZE;
  void* block = os::HeapAllocZero(bytes);
  if (block == nullptr) return AllocationError();
  std::uint8_t in[8];
  QzCommon::Endian::StoreLe32(in, n);
  QzCommon::Endian::StoreLe32(in + 4, parameter);
  status = qzCfwRequestChannel(IOCTRL_CFW_GET_NEIGHBOR_LIST, in, sizeof in, block, bytes, kDriverLwf);
  if (status != 0) {
    os::HeapFreeBlock(block);
    return status;
  }
  *count = n;
  *list = block;
  return 0;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetNeighborList(void** list, std::uint32_t* count) {
  return qzCfwGetNeighborListEx(0, list, count);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwNBListIsEnable(std::uint32_t* enabled) {
  if (enabled == nullptr) return kInvalidArgument;
  *enabled = 0;
  std::uint8_t out[4] = {};
  std::int32_t status = qzCfwRequestChannel(IOCTRL_CFW_NBLIST_IS_ENABLE, nullptr, 0, out, sizeof out, kDriverLwf);
  if (status == 0) *enabled = QzCommon::Endian::LoadLe32(out);
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwStartNeighborListFunction(std::uint32_t value) {
  std::uint8_t in[4];
  QzCommon::Endian::StoreLe32(in, value);
  return qzCfwRequestChannel(IOCTRL_CFW_START_NEIGHBOR_LIST_FUNCTION, in, sizeof in, nullptr, 0, kDriverLwf);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwPolling(const void* first6, const void* second6, const void* third20,
                                                    std::uint32_t* result) {
  if (first6 == nullptr || second6 == nullptr || third20 == nullptr || result == nullptr) return kInvalidArgument;
  std::uint8_t in[32];
  std::memcpy(in, first6, 6);
  std::memcpy(in + 6, second6, 6);
  std::memcpy(in + 12, third20, 20);
  std::uint8_t out[4] = {};
  std::int32_t status = qzCfwRequestChannel(IOCTRL_CFW_POLLING, in, sizeof in, out, sizeof out, kDriverLwf);
  if (status == 0) *result = QzCommon::Endian::LoadLe32(out);
  return status;
}
