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

/* ---- Pattern parts ---- */
#pragma pack(push, 1)
/* The envelope of one pattern-file part, directly in front of its encrypted body. While the envelope
 * routines run both lengths are in host order; in a stored file they are big-endian. */
typedef struct QZ_CFW_PATTERN_PART_HEADER {
  uint32_t encryptedLength; /* body bytes the cipher produced: plainLength rounded up to 16 */
  uint32_t plainLength;     /* meaningful bytes at the start of the decrypted body */
  uint8_t keyBlock[16];     /* MD5 of the plaintext; sealed with Twofish-128 CFB-1 */
} QZ_CFW_PATTERN_PART_HEADER;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_PATTERN_PART_HEADER) == 24, "QZ_CFW_PATTERN_PART_HEADER size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_PART_HEADER, encryptedLength) == 0, "encryptedLength offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_PART_HEADER, plainLength) == 4, "plainLength offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_PART_HEADER, keyBlock) == 8, "keyBlock offset");

/* ---- GSS rule records: rule text parsed into the driver's binary form ----
 * Rule-line statuses, as qzCfwAddRule passes them on. */
#define QZ_CFW_RULE_NO_MEMORY ((int32_t)0xC0000C01)    /* no memory for a macro definition */
#define QZ_CFW_RULE_SYNTAX_ERROR ((int32_t)0xC0000C11)
#define QZ_CFW_RULE_COMMENT_LINE ((int32_t)0xC0000C12) /* skipped, not an error */
#define QZ_CFW_RULE_EMPTY_LINE ((int32_t)0xC0000C13)   /* skipped, not an error */

/* Address spec kinds */
#define QZ_CFW_ADDR_KIND_ANY 0 /* empty field */
#define QZ_CFW_ADDR_KIND_NOT 1 /* "!" form: anything but the range */
#define QZ_CFW_ADDR_KIND_RANGE 2
#define QZ_CFW_ADDR_KIND_MACRO 3 /* a named address list */
#define QZ_CFW_ADDR_KIND_KEYWORD 4 /* a built-in address keyword */
/* Built-in address keywords */
#define QZ_CFW_ADDR_KW_LOCAL 0         /* "%LocalIPAddress" */
#define QZ_CFW_ADDR_KW_NOT_LOCAL 1     /* "%!LocalIPAddress" */
#define QZ_CFW_ADDR_KW_BROADCAST 2     /* "%BroadcastIPAddress" */
#define QZ_CFW_ADDR_KW_LOCAL_NETWORK 3 /* "%LocalNetwork" */
/* Port spec kinds */
#define QZ_CFW_PORT_KIND_ANY 0
#define QZ_CFW_PORT_KIND_NOT 1
#define QZ_CFW_PORT_KIND_RANGE 2
#define QZ_CFW_PORT_KIND_MACRO 3 /* a named port list */
/* GSS protocol, direction and action values */
#define QZ_CFW_GSS_PROTO_ANY 1
#define QZ_CFW_GSS_PROTO_ICMP 2
#define QZ_CFW_GSS_PROTO_TCP 3
#define QZ_CFW_GSS_PROTO_UDP 4
#define QZ_CFW_GSS_PROTO_TCPUDP 5
#define QZ_CFW_GSS_DIR_IN 1
#define QZ_CFW_GSS_DIR_OUT 2
#define QZ_CFW_GSS_DIR_ANY 3
#define QZ_CFW_GSS_ACTION_ACCEPT 1
#define QZ_CFW_GSS_ACTION_DROP 2

/* A macro definition held in the library's process memory; kind 3 specs point at one. */
struct QZ_CFW_MACRO;

#pragma pack(push, 1)

/* Addresses are host-order integers: the first dotted octet is the most significant byte. */
typedef struct QZ_CFW_IPV4_RANGE {
  uint32_t low;
  uint32_t high;
} QZ_CFW_IPV4_RANGE;

typedef struct QZ_CFW_ADDR_SPEC {
  uint32_t kind;
  uint8_t reserved0[4];
  union {
    QZ_CFW_IPV4_RANGE range;    /* kinds 1 and 2 */
    uint16_t keyword;           /* kind 4 */
    struct QZ_CFW_MACRO* macro; /* kind 3 */
  };
  uint8_t reserved1[24]; /* room for IPv6; the parser writes IPv4 only */
} QZ_CFW_ADDR_SPEC;

typedef struct QZ_CFW_PORT_RANGE {
  uint16_t low;
  uint16_t high;
} QZ_CFW_PORT_RANGE;

typedef struct QZ_CFW_PORT_SPEC {
  uint32_t kind;
  uint8_t reserved0[4];
  union {
    QZ_CFW_PORT_RANGE range;    /* kinds 1 and 2 */
    struct QZ_CFW_MACRO* macro; /* kind 3 */
  };
} QZ_CFW_PORT_SPEC;

typedef struct QZ_CFW_EVENT_SPEC {
  uint16_t mask; /* 0: no event; else 1 << (class - 1) */
  uint16_t code;
  char name[64];
} QZ_CFW_EVENT_SPEC;

/* The parsed GSS rule line; the caller zero-fills it. Fields are named after their position in
 * the line (2 rule type, not stored; 15 content, not stored). */
typedef struct QZ_CFW_GSS_RULE {
  uint32_t protocol; /* QZ_CFW_GSS_PROTO_* */
  uint8_t reserved0[4];
  QZ_CFW_ADDR_SPEC srcAddr; /* the initiating side of the flow */
  QZ_CFW_ADDR_SPEC dstAddr;
  QZ_CFW_PORT_SPEC srcPort; /* ICMP: the type */
  QZ_CFW_PORT_SPEC dstPort; /* ICMP: the code */
  uint32_t direction;       /* QZ_CFW_GSS_DIR_* */
  uint32_t number9;         /* numbers 9, 10, 11 and 13 belong to the driver */
  uint32_t number10;
  uint32_t number11;
  uint32_t action; /* QZ_CFW_GSS_ACTION_* */
  uint32_t number13;
  QZ_CFW_EVENT_SPEC event;
  uint8_t reserved1[4];
  uint64_t reserved2;
} QZ_CFW_GSS_RULE;

#pragma pack(pop)

QZ_STATIC_ASSERT(sizeof(void*) == 8, "the rule records carry 64-bit pointers");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_ADDR_SPEC) == 40, "QZ_CFW_ADDR_SPEC size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ADDR_SPEC, range) == 8, "QZ_CFW_ADDR_SPEC.range");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ADDR_SPEC, range.high) == 12, "QZ_CFW_ADDR_SPEC.range.high");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ADDR_SPEC, keyword) == 8, "QZ_CFW_ADDR_SPEC.keyword");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ADDR_SPEC, macro) == 8, "QZ_CFW_ADDR_SPEC.macro");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ADDR_SPEC, reserved1) == 16, "QZ_CFW_ADDR_SPEC.reserved1");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_PORT_SPEC) == 16, "QZ_CFW_PORT_SPEC size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PORT_SPEC, range) == 8, "QZ_CFW_PORT_SPEC.range");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PORT_SPEC, range.high) == 10, "QZ_CFW_PORT_SPEC.range.high");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PORT_SPEC, macro) == 8, "QZ_CFW_PORT_SPEC.macro");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_EVENT_SPEC) == 68, "QZ_CFW_EVENT_SPEC size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_EVENT_SPEC, code) == 2, "QZ_CFW_EVENT_SPEC.code");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_EVENT_SPEC, name) == 4, "QZ_CFW_EVENT_SPEC.name");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_GSS_RULE) == 224, "QZ_CFW_GSS_RULE size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_RULE, srcAddr) == 8, "QZ_CFW_GSS_RULE.srcAddr");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_RULE, dstAddr) == 48, "QZ_CFW_GSS_RULE.dstAddr");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_RULE, srcPort) == 88, "QZ_CFW_GSS_RULE.srcPort");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_RULE, dstPort) == 104, "QZ_CFW_GSS_RULE.dstPort");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_RULE, direction) == 120, "QZ_CFW_GSS_RULE.direction");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_RULE, number9) == 124, "QZ_CFW_GSS_RULE.number9");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_RULE, number10) == 128, "QZ_CFW_GSS_RULE.number10");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_RULE, number11) == 132, "QZ_CFW_GSS_RULE.number11");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_RULE, action) == 136, "QZ_CFW_GSS_RULE.action");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_RULE, number13) == 140, "QZ_CFW_GSS_RULE.number13");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_RULE, event) == 144, "QZ_CFW_GSS_RULE.event");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_RULE, reserved1) == 212, "QZ_CFW_GSS_RULE.reserved1");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_RULE, reserved2) == 216, "QZ_CFW_GSS_RULE.reserved2");

#ifdef __cplusplus
}
#endif
#endif
