/* qzwfpapi: the user-mode control library of the host firewall.
 * Every export has C linkage and returns a status: 0 is success, negative values are the
 * library's own failures, driver statuses are passed through. Wire records are packed. */
#ifndef QZWFPAPI_H
#define QZWFPAPI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(QZWFPAPI_BUILDING)
#    define QZ_API
#  else
#    define QZ_API __declspec(dllimport)
#  endif
#  define QZ_CALL __cdecl
#else
#  define QZ_API __attribute__((visibility("default")))
#  define QZ_CALL
#endif

#ifdef __cplusplus
#  define QZ_STATIC_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#  define QZ_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ---- Statuses ---- */
#define QZ_CFW_OK 0
#define QZ_CFW_E_NOT_READY (-1)       /* device not ready, or bad driver type */
#define QZ_CFW_E_NO_FILE (-2)         /* file or module missing */
#define QZ_CFW_E_NO_FUNCTION (-3)     /* module export missing */
#define QZ_CFW_E_IO (-5)              /* device call or read failed */
#define QZ_CFW_E_NO_MEMORY (-12)
#define QZ_CFW_E_OPEN (-16)           /* device open or close failed */
#define QZ_CFW_E_INVALID (-22)        /* bad argument */
#define QZ_CFW_E_NOT_AVAILABLE (-38)  /* function not available (no LWF driver) */
#define QZ_CFW_E_REPLY_TOO_LARGE (-105)

/* ---- Driver types ---- */
#define QZ_CFW_DRIVER_WFP 1
#define QZ_CFW_DRIVER_LWF 2

/* ---- Lifecycle and memory ---- */
QZ_API int32_t QZ_CALL qzCfwChannelInitialize(void);
QZ_API int32_t QZ_CALL qzCfwChannelFinalize(void);
QZ_API void* QZ_CALL qzCfwAlloc(size_t size);
QZ_API void* QZ_CALL qzCfwReAlloc(void* block, size_t size);
QZ_API int32_t QZ_CALL qzCfwFree(void* block);

/* ---- Event manager ---- */
/* Event types: one bit each; the name of a type is the name of its event object. */
#define QZ_CFW_EVT_USER_1 0x00000001u            /* "User Event no.1" ... */
#define QZ_CFW_EVT_USER_8 0x00000080u            /* ... "User Event no.8" */
#define QZ_CFW_EVT_FINALIZE 0x00000100u          /* "Finalize Indication" */
#define QZ_CFW_EVT_INTRUSION 0x00000200u         /* "Intrusion Avoidance" */
#define QZ_CFW_EVT_IPADDR_CHANGE 0x00000400u     /* "IPAddress Change" */
#define QZ_CFW_EVT_NIC_CHANGE 0x00000800u        /* "NIC Change" */
#define QZ_CFW_EVT_SYSE 0x00001000u              /* "System Error" */
#define QZ_CFW_EVT_HELPER 0x00002000u            /* "Helper Event" */
#define QZ_CFW_EVT_GSS 0x00004000u               /* "GSS Event" */
#define QZ_CFW_EVT_NEIGHBOR 0x00008000u          /* "Neighbor Listing" */
#define QZ_CFW_EVT_APP_FILTER_1 0x00010000u      /* "Application Filter - 1" */
#define QZ_CFW_EVT_APP_FILTER_2 0x00020000u      /* "Application Filter - 2" */
#define QZ_CFW_EVT_LOCATION 0x00040000u          /* "Network Location Notification" */
#define QZ_CFW_EVT_LOCAL_IP_CHANGE 0x80000000u   /* "Local IP Change Request" */

#pragma pack(push, 1)
/* One event record as the driver queues it (little-endian). */
typedef struct QZ_CFW_EVENT_RECORD {
  uint16_t pendingCount;  /* non-zero while more records of this type wait */
  uint8_t reserved0[8];
  uint32_t eventType;
  uint8_t reserved1[2];
  uint16_t moduleId;
  uint8_t data[563];
  char systemErrorText[64]; /* records of type QZ_CFW_EVT_SYSE; 63 characters at most */
  uint8_t reserved2[53];
  uint16_t ruleId[2];
  uint8_t reserved3[29];
} QZ_CFW_EVENT_RECORD;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_EVENT_RECORD) == 731, "event record size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_EVENT_RECORD, eventType) == 10, "event type offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_EVENT_RECORD, moduleId) == 16, "module id offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_EVENT_RECORD, systemErrorText) == 581, "system error text offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_EVENT_RECORD, ruleId) == 698, "rule id offset");

/* Called on a fetch thread with one record (valid during the call) and the registration's
 * context. It must not call qzCfwSetEvent. */
typedef void(QZ_CALL* QZ_CFW_EVENT_CALLBACK)(void* record, void* context);

/* A non-null callback registers it for every type in the mask; null unregisters them. */
QZ_API int32_t QZ_CALL qzCfwSetEvent(uint32_t mask, QZ_CFW_EVENT_CALLBACK callback, void* context);

/* ---- Firewall switch and driver settings ---- */
#pragma pack(push, 1)
/* A record of the dump walk: cursor non-zero while more records follow. */
typedef struct QZ_CFW_DUMP_RECORD {
  uint16_t cursor;
  uint8_t data[15];
} QZ_CFW_DUMP_RECORD;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_DUMP_RECORD) == 17, "dump record size");

#define QZ_CFW_DUMP_SIZE 2065             /* qzCfwGetDump kind 1 */
#define QZ_CFW_PRE_LISTEN_INFO_SIZE 584   /* qzCfwPushPreListenProcInfo */
#define QZ_CFW_GSS_EXCEPT_LIMIT_MAX 4096

QZ_API int32_t QZ_CALL qzCfwSetHookIpv6(uint32_t value);
QZ_API int32_t QZ_CALL qzCfwGetHookIpv6(uint32_t* value);
QZ_API int32_t QZ_CALL qzCfwSetIdsCtrl(uint32_t value);
QZ_API int32_t QZ_CALL qzCfwGetIdsCtrl(uint32_t* value);
QZ_API int32_t QZ_CALL qzCfwGetGssEnable(uint32_t* value);
QZ_API int32_t QZ_CALL qzCfwSetGssEnable(uint32_t value);
QZ_API int32_t QZ_CALL qzCfwEnableDbg(void);
QZ_API int32_t QZ_CALL qzCfwDisableDbg(void);
QZ_API int32_t QZ_CALL qzCfwSetDbg(uint32_t value);
QZ_API int32_t QZ_CALL qzCfwEnableDump(uint16_t value);
QZ_API int32_t QZ_CALL qzCfwDisableDump(uint16_t value);
/* Kind 1: a 2065-byte dump into the buffer *list points to. Kind 2: a list of dump records,
 * allocated into *list (free with qzCfwFree). Other kinds do nothing. */
QZ_API int32_t QZ_CALL qzCfwGetDump(int16_t kind, void** list);
QZ_API int32_t QZ_CALL qzCfwDumpStatus(uint32_t value);
QZ_API int32_t QZ_CALL qzCfwSetLocalProcId(uint32_t processId);
QZ_API int32_t QZ_CALL qzCfwSetQzbmProcId(uint32_t processId);
QZ_API int32_t QZ_CALL qzCfwTeredoSetEnable(const uint32_t* pair);
QZ_API int32_t QZ_CALL qzCfwTeredoGetEnable(void* state8);
QZ_API int32_t QZ_CALL qzCfwGetGssExceptLimit(uint16_t* limit);
/* Writes the limit for the driver's next start; positive results are registry errors. */
QZ_API int32_t QZ_CALL qzCfwSetGssExceptLimit(uint16_t limit);
QZ_API int32_t QZ_CALL qzCfwPushPreListenProcInfo(const void* info584);
QZ_API int32_t QZ_CALL qzCfwSendConflictDeviceInfo(uint32_t value);
QZ_API int32_t QZ_CALL aclDebugbyPID(uint32_t processId);
QZ_API int32_t QZ_CALL qzCfwEnableHelper(void);
QZ_API int32_t QZ_CALL qzCfwDisableHelper(void);
QZ_API int32_t QZ_CALL qzCfwRespHelperEvent(void);

/* ---- Status and information queries ---- */
/* Record lists: records end to end, each starting with a 16-bit cursor that is 0 in the last
 * one. The block is allocated into *list; free it with qzCfwFree. */
#define QZ_CFW_IP_INFO_SIZE 213
#define QZ_CFW_NIC_INFO_SIZE 76
#define QZ_CFW_STATISTICS_SIZE 62
#define QZ_CFW_SESSION_INFO_SIZE 37487
#define QZ_CFW_LOCATION_INFO_SIZE 189

#pragma pack(push, 1)
typedef struct QZ_CFW_VERSION_INFO {
  uint8_t major;
  uint8_t minor;
  uint16_t build;
  uint8_t driverData[8];
  uint32_t hookType;
  uint32_t architecture;
} QZ_CFW_VERSION_INFO;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_VERSION_INFO) == 20, "version record size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_VERSION_INFO, build) == 2, "version build offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_VERSION_INFO, hookType) == 12, "version hook type offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_VERSION_INFO, architecture) == 16, "version architecture offset");

QZ_API int32_t QZ_CALL qzCfwGetIpInfo(void** list);
QZ_API int32_t QZ_CALL qzCfwGetNicInfo(void** list);
QZ_API int32_t QZ_CALL qzCfwGetStatistics(void* reserved, void** list);
QZ_API int32_t QZ_CALL qzCfwGetSessionInfo(void** list);
QZ_API int32_t QZ_CALL qzCfwGetLastNetworkLocationInfo(void** record);
QZ_API int32_t QZ_CALL qzCfwEnableStatistics(void);
QZ_API int32_t QZ_CALL qzCfwDisableStatistics(void);
QZ_API int32_t QZ_CALL qzCfwClearStatistics(void);
QZ_API int32_t QZ_CALL qzCfwClearSession(int32_t sessionId);
QZ_API int32_t QZ_CALL qzCfwGetLog(void);
/* A QZ_CFW_VERSION_INFO allocated into *version (free with qzCfwFree). */
QZ_API int32_t QZ_CALL qzCfwGetVersion(void** version);
/* The file version of a file's version resource: major.minor and the fourth component. */
QZ_API int32_t QZ_CALL qzCfwGetDriverVersion(uint32_t* major, uint32_t* minor, uint32_t* build, const char* path);

/* ---- NIC table, network changes and neighbour list ---- */
#pragma pack(push, 1)
/* One adapter record; a table of them ends with a record whose index is 0. */
typedef struct QZ_CFW_ADAPTER_INFO {
  uint32_t index;
  int32_t type;
  uint32_t family;        /* 2 IPv4, 23 IPv6 */
  uint8_t address[16];    /* IPv4: a 32-bit value, first dotted number most significant */
  uint32_t mask;          /* IPv4 */
  uint8_t reserved0[4];
  uint8_t gateway[16];
  uint8_t reserved1[74];
} QZ_CFW_ADAPTER_INFO;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_ADAPTER_INFO) == 126, "adapter record size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ADAPTER_INFO, address) == 12, "adapter address offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ADAPTER_INFO, mask) == 28, "adapter mask offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ADAPTER_INFO, gateway) == 36, "adapter gateway offset");

#define QZ_CFW_NEIGHBOR_ENTRY_SIZE 56

QZ_API int32_t QZ_CALL qzCfwInitialNicInfo(const void* table, uint32_t size);
QZ_API int32_t QZ_CALL qzCfwNotifyIPChange(const void* table, uint32_t size);
QZ_API int32_t QZ_CALL qzCfwNotifyNICChange(const void* table, uint32_t size);
QZ_API int32_t QZ_CALL qzCfwNotifyPPPConnect(const void* table, uint32_t size);
QZ_API int32_t QZ_CALL qzCfwStartNeighborList(QZ_CFW_EVENT_CALLBACK callback);
QZ_API int32_t QZ_CALL qzCfwStartNeighborListEx(void);
QZ_API int32_t QZ_CALL qzCfwGetNeighborListEx(uint32_t parameter, void** list, uint32_t* count);
QZ_API int32_t QZ_CALL qzCfwGetNeighborList(void** list, uint32_t* count);
QZ_API int32_t QZ_CALL qzCfwNBListIsEnable(uint32_t* enabled);
QZ_API int32_t QZ_CALL qzCfwStartNeighborListFunction(uint32_t value);
QZ_API int32_t QZ_CALL qzCfwPolling(const void* first6, const void* second6, const void* third20, uint32_t* result);

#ifdef __cplusplus
}
#endif
#endif
