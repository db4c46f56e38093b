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
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define QZ_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
/* C before C11 (and Visual C++ without /std:c11): an array of negative size fails the build. */
#  define QZ_STATIC_ASSERT_NAME2(line) qz_static_assert_##line
#  define QZ_STATIC_ASSERT_NAME(line) QZ_STATIC_ASSERT_NAME2(line)
#  define QZ_STATIC_ASSERT(c, m) typedef char QZ_STATIC_ASSERT_NAME(__LINE__)[(c) ? 1 : -1]
#endif

/* ---- Statuses ---- */
#define QZ_CFW_OK 0
#define QZ_CFW_E_NOT_READY (-1)       /* device not ready, or bad driver type */
#define QZ_CFW_E_NO_FILE (-2)         /* file or module missing */
#define QZ_CFW_E_NO_FUNCTION (-3)     /* module export missing */
#define QZ_CFW_E_IO (-5)              /* device call or read failed */
#define QZ_CFW_E_NO_MEMORY (-12)
#define QZ_CFW_E_OPEN (-16)           /* device open or close failed */
#define QZ_CFW_E_DEADLOCK (-35)       /* qzCfwSetEvent called from an event callback */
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
 * context. It must not call qzCfwSetEvent: such a call is refused with QZ_CFW_E_DEADLOCK. */
typedef void(QZ_CALL* QZ_CFW_EVENT_CALLBACK)(void* record, void* context);

/* A non-null callback registers it for every type in the mask; null unregisters them. 0, or
 * QZ_CFW_E_DEADLOCK (nothing changed) from inside a callback. */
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

/* Filtering on and off in the drivers, with SYN-flood protection and stealth mode. */
QZ_API int32_t QZ_CALL qzCfwEnableFW(void);
QZ_API int32_t QZ_CALL qzCfwDisableFW(void);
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
/* The most neighbour entries a list may hold; a larger count from the LWF driver is refused
   with -105 before anything is allocated. */
#define QZ_CFW_NEIGHBOR_ENTRIES_MAX 65536u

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

/* ---- Pattern containers ----
 * A "QZFP" container: a header, a table of part entries behind it, and the sealed parts. Stored
 * big-endian except the format-2 check type; the readers convert header and entries to host order
 * in place. */
#define QZ_CFW_PATTERN_MAGIC "QZFP"
#define QZ_CFW_PATTERN_FORMAT_1 1 /* firewall and GSS exception patterns: 32-byte header */
#define QZ_CFW_PATTERN_FORMAT_2 2 /* application lists: 80-byte header with a container digest */
#define QZ_CFW_PATTERN_VERSION_MASK 0xFFFFFu
#define QZ_CFW_PATTERN_CHECK_MD5 1
#define QZ_CFW_PATTERN_CHECK_SHA1 2
#define QZ_CFW_PATTERN_ENTRY_GSS_RULES 0x0001
#define QZ_CFW_PATTERN_ENTRY_GSS_MACROS 0x0002
#define QZ_CFW_PATTERN_ENTRY_APPLIST 0x8000
#define QZ_CFW_PATTERN_FLAG_SEALED 0x0001

/* Pattern statuses. */
#define QZ_CFW_E_PATTERN_LOADED (-701)      /* a pattern is already loaded */
#define QZ_CFW_E_PATTERN_FORMAT (-702)      /* the format is not the one expected */
#define QZ_CFW_E_PATTERN_MAGIC (-703)       /* not a "QZFP" container */
#define QZ_CFW_E_PATTERN_DECRYPT (-704)     /* a part cannot be decrypted */
#define QZ_CFW_E_PATTERN_DAMAGED (-705)     /* a part's digest does not match */
#define QZ_CFW_E_PATTERN_NOT_LOADED (-706)  /* no pattern is loaded */
#define QZ_CFW_E_PATTERN_NOT_SEALED (-707)  /* a part's flags are not 1 */
#define QZ_CFW_E_PATTERN_DIGEST (-708)      /* no or a wrong container digest */

#pragma pack(push, 1)
typedef struct QZ_CFW_PATTERN_FILE_HEADER {
  char magic[4]; /* "QZFP" */
  uint16_t format;
  uint16_t reserved0;
  uint32_t versionWord; /* low 20 bits: the version; high 12 bits: a tag readers ignore */
  uint32_t count;       /* entries in the part table */
  uint8_t reserved1[16];
} QZ_CFW_PATTERN_FILE_HEADER;

/* Format 2: the format-1 fields, then the container digest over the file with bytes 16..79 zero. */
typedef struct QZ_CFW_PATTERN_FILE_HEADER2 {
  char magic[4];
  uint16_t format;
  uint16_t reserved0;
  uint32_t versionWord;
  uint32_t count;
  uint32_t checkType;   /* little-endian: QZ_CFW_PATTERN_CHECK_* */
  uint8_t digest[20];   /* 16 bytes for MD5, 20 for SHA-1 */
  uint8_t reserved1[40];
} QZ_CFW_PATTERN_FILE_HEADER2;

typedef struct QZ_CFW_PATTERN_ENTRY {
  uint16_t type;  /* QZ_CFW_PATTERN_ENTRY_* */
  uint16_t flags; /* QZ_CFW_PATTERN_FLAG_SEALED */
  uint32_t reserved0; /* an entry is used only while both reserved fields are 0 */
  uint32_t reserved1;
  uint32_t offset; /* of the part's QZ_CFW_PATTERN_PART_HEADER in the file */
} QZ_CFW_PATTERN_ENTRY;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_PATTERN_FILE_HEADER) == 32, "QZ_CFW_PATTERN_FILE_HEADER size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_FILE_HEADER, format) == 4, "QZ_CFW_PATTERN_FILE_HEADER.format");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_FILE_HEADER, versionWord) == 8, "QZ_CFW_PATTERN_FILE_HEADER.versionWord");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_FILE_HEADER, count) == 12, "QZ_CFW_PATTERN_FILE_HEADER.count");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_FILE_HEADER, reserved1) == 16, "QZ_CFW_PATTERN_FILE_HEADER.reserved1");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_PATTERN_FILE_HEADER2) == 80, "QZ_CFW_PATTERN_FILE_HEADER2 size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_FILE_HEADER2, checkType) == 16, "QZ_CFW_PATTERN_FILE_HEADER2.checkType");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_FILE_HEADER2, digest) == 20, "QZ_CFW_PATTERN_FILE_HEADER2.digest");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_FILE_HEADER2, reserved1) == 40, "QZ_CFW_PATTERN_FILE_HEADER2.reserved1");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_PATTERN_ENTRY) == 16, "QZ_CFW_PATTERN_ENTRY size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_ENTRY, flags) == 2, "QZ_CFW_PATTERN_ENTRY.flags");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_ENTRY, reserved0) == 4, "QZ_CFW_PATTERN_ENTRY.reserved0");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_ENTRY, reserved1) == 8, "QZ_CFW_PATTERN_ENTRY.reserved1");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_ENTRY, offset) == 12, "QZ_CFW_PATTERN_ENTRY.offset");

/* ---- Firewall pattern and GSS exception pattern ---- */
/* Installs a format-1 pattern of GSS macros and rules and reports its version to the driver; a
 * null path removes the loaded pattern. */
QZ_API int32_t QZ_CALL qzCfwLoadPatternFile(const char* path);
/* With a path, the version of that file; with null, the version the driver has loaded (0: none). */
QZ_API int32_t QZ_CALL qzCfwGetPatternVersion(uint32_t* version, const char* path);
/* The full path of the file of highest version among directory + filePattern. */
QZ_API int32_t QZ_CALL qzCfwGetLastPatternFile(const char* directory, const char* filePattern, char* path,
                                               uint32_t pathSize);
/* Non-null: installs the GSS exception rules of "qzgssxcpt.ptn" beside the executable (the text is
 * only logged). Null: saves the installed exception rules there and removes them; returns 0. */
QZ_API int32_t QZ_CALL qzCfwLoadGssExceptFile(const char* argument);

/* ---- Application list patterns ---- */
#define QZ_CFW_APPLIST_NAME_BYTES 128 /* UTF-16, NUL-terminated: 63 characters at most */
#define QZ_CFW_APPLIST_PATH_BYTES 512 /* UTF-16, NUL-terminated: 255 characters at most */
#define QZ_CFW_APPLIST_HASH_SIZE 20
#define QZ_CFW_APPLIST_ACTION_PERMIT 1
#define QZ_CFW_APPLIST_ACTION_BLOCK 2
#define QZ_CFW_APPLIST_DUPLICATE ((int32_t)0xC0002001) /* the driver already holds the item */

#pragma pack(push, 1)
/* One item of a list in memory (numbers in host order). */
typedef struct QZ_CFW_APPLIST_ITEM {
  uint32_t id;
  uint32_t nameLength; /* as in the list */
  uint16_t name[QZ_CFW_APPLIST_NAME_BYTES / 2];
  uint8_t hash[QZ_CFW_APPLIST_HASH_SIZE]; /* SHA-1 of the program file */
  uint16_t platformFlags;                 /* the platform bits the item applies to */
  uint16_t action;                        /* QZ_CFW_APPLIST_ACTION_* */
  uint32_t pathLength;                    /* as in the list */
  uint16_t path[QZ_CFW_APPLIST_PATH_BYTES / 2];
} QZ_CFW_APPLIST_ITEM;

/* An item as the WFP driver takes and returns it (little-endian). */
typedef struct QZ_CFW_APPLIST_DRIVER_ITEM {
  uint32_t id;
  uint8_t hash[QZ_CFW_APPLIST_HASH_SIZE];
  uint16_t name[QZ_CFW_APPLIST_NAME_BYTES / 2];
  uint32_t action;
} QZ_CFW_APPLIST_DRIVER_ITEM;

/* An in-memory list for PutPatternSubPartNoEncFile. */
typedef struct QZ_CFW_APPLIST {
  uint8_t reserved[16];
  uint32_t count;
  uint32_t kind; /* list-kind bits */
  QZ_CFW_APPLIST_ITEM* items;
} QZ_CFW_APPLIST;

/* One part of a container image for GetPatternSubPart. */
typedef struct QZ_CFW_PATTERN_SUBPART {
  QZ_CFW_PATTERN_ENTRY entry; /* in host order, as ReadPatternFile left it */
  uint8_t* image;
  uint32_t fileSize;
  uint32_t reserved;
  QZ_CFW_PATTERN_PART_HEADER* header; /* out: the opened part's header */
  uint8_t* body;                      /* out: its decrypted body */
} QZ_CFW_PATTERN_SUBPART;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_APPLIST_ITEM) == 676, "QZ_CFW_APPLIST_ITEM size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPLIST_ITEM, nameLength) == 4, "QZ_CFW_APPLIST_ITEM.nameLength");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPLIST_ITEM, name) == 8, "QZ_CFW_APPLIST_ITEM.name");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPLIST_ITEM, hash) == 136, "QZ_CFW_APPLIST_ITEM.hash");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPLIST_ITEM, platformFlags) == 156, "QZ_CFW_APPLIST_ITEM.platformFlags");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPLIST_ITEM, action) == 158, "QZ_CFW_APPLIST_ITEM.action");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPLIST_ITEM, pathLength) == 160, "QZ_CFW_APPLIST_ITEM.pathLength");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPLIST_ITEM, path) == 164, "QZ_CFW_APPLIST_ITEM.path");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_APPLIST_DRIVER_ITEM) == 156, "QZ_CFW_APPLIST_DRIVER_ITEM size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPLIST_DRIVER_ITEM, hash) == 4, "QZ_CFW_APPLIST_DRIVER_ITEM.hash");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPLIST_DRIVER_ITEM, name) == 24, "QZ_CFW_APPLIST_DRIVER_ITEM.name");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPLIST_DRIVER_ITEM, action) == 152, "QZ_CFW_APPLIST_DRIVER_ITEM.action");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_APPLIST) == 32, "QZ_CFW_APPLIST size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPLIST, count) == 16, "QZ_CFW_APPLIST.count");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPLIST, kind) == 20, "QZ_CFW_APPLIST.kind");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPLIST, items) == 24, "QZ_CFW_APPLIST.items");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_PATTERN_SUBPART) == 48, "QZ_CFW_PATTERN_SUBPART size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_SUBPART, image) == 16, "QZ_CFW_PATTERN_SUBPART.image");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_SUBPART, fileSize) == 24, "QZ_CFW_PATTERN_SUBPART.fileSize");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_SUBPART, header) == 32, "QZ_CFW_PATTERN_SUBPART.header");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_SUBPART, body) == 40, "QZ_CFW_PATTERN_SUBPART.body");

/* Called once per item that applies; the item is valid during the call only. A negative result
 * ends the walk. */
typedef int32_t(QZ_CALL* PFN_APPLIST_ITEM)(const QZ_CFW_APPLIST_ITEM* item, uint32_t kind, uintptr_t context);

/* Reads and checks a container; *header and *image receive the same heap block (free with
 * qzCfwFree). Format 2 needs a matching digest, format 1 is refused, other formats pass unchecked. */
QZ_API int32_t QZ_CALL ReadPatternFile(const char* path, QZ_CFW_PATTERN_FILE_HEADER** header, uint16_t* format,
                                       uint8_t** image, uint32_t* size);
QZ_API int32_t QZ_CALL GetPatternFileVersion(const char* path, uint32_t* version);
/* Opens one part of an image in place; a part can be opened once. */
QZ_API int32_t QZ_CALL GetPatternSubPart(QZ_CFW_PATTERN_SUBPART* part, uint16_t typeMask);
/* Hands every item of an opened list part whose kind meets kindMask and whose platform flags meet
 * platformMask to fn; the last result of fn, or its first negative one. */
QZ_API int32_t QZ_CALL addAppListPatterns(const QZ_CFW_PATTERN_PART_HEADER* header, const uint8_t* body,
                                          uint16_t platformMask, int32_t kindMask, PFN_APPLIST_ITEM fn,
                                          uintptr_t context);
/* Writes lists[i] as the plain list file paths[i], for each pair until count or a null one. */
QZ_API int32_t QZ_CALL PutPatternSubPartNoEncFile(QZ_CFW_APPLIST* const* lists, const char* const* paths, int32_t count);
/* Seals count plain list files into one format-2 container with a SHA-1 digest; entries[i] are
 * the caller's blocks that become the part table (written big-endian). */
QZ_API int32_t QZ_CALL PutPatternEncFileAppList(const char* outputPath, QZ_CFW_PATTERN_ENTRY* const* entries,
                                                const char* const* inputPaths, uint32_t count, uint32_t version);

/* ---- Application list commands and loading ---- */
QZ_API int32_t QZ_CALL qzCfwAppListAddItem(uint32_t id, const uint8_t* hash20, const uint16_t* name128, uint32_t action);
QZ_API int32_t QZ_CALL qzCfwAppListAllDelete(void);
QZ_API int32_t QZ_CALL qzCfwAppListLoadStart(void);
QZ_API int32_t QZ_CALL qzCfwAppListLoadFinish(uint32_t version);
QZ_API int32_t QZ_CALL qzCfwAppListIsEnable(uint32_t* result);
QZ_API int32_t QZ_CALL qzCfwAppListEnable(uint32_t value);
QZ_API int32_t QZ_CALL qzCfwAppListSetAskMode(uint16_t firstMode, uint16_t secondMode);
QZ_API int32_t QZ_CALL qzCfwAppListGetWhiteListType(uint32_t* result);
QZ_API int32_t QZ_CALL qzCfwAppListSetWhiteListType(uint32_t value);
QZ_API int32_t QZ_CALL qzCfwSetAppListScanToMbd(uint32_t value);
/* With a path, the version of that list file; with null, the version the driver has loaded. */
QZ_API int32_t QZ_CALL qzCfwAppListGetPatternVer(uint32_t* version, const char* path);
QZ_API int32_t QZ_CALL qzCfwAppListGetLastPatternFile(const char* directory, const char* filePattern, char* path,
                                                      uint32_t pathSize);
/* The most items the WFP driver's store may report; a larger count is refused with -105 before
   anything is allocated. */
#define QZ_CFW_APPLIST_DRIVER_ITEMS_MAX 1048576u
/* The driver's items, allocated into *items (free with qzCfwFree); none allocated for a count of 0.
   On failure neither output is written. */
QZ_API int32_t QZ_CALL qzCfwGetAppListItems(QZ_CFW_APPLIST_DRIVER_ITEM** items, uint32_t* count);
/* Loads one list file into the driver; a null path deletes every item. */
QZ_API int32_t QZ_CALL qzCfwAppListLoadPatternFile(const char* path);
/* Loads the common list and every "*.ptn" of the OEM directory (which ends with a separator); a
 * null common path deletes every item. */
QZ_API int32_t QZ_CALL qzCfwAppListLoadPatternFileEx(const char* commonPath, const char* oemDirectory);

/* ---- Application filter ---- */
#define QZ_CFW_APPFILTER_TIMEOUT ((int32_t)0xC0001004) /* the question event did not appear */
#define QZ_CFW_APPFILTER_ANSWER_1 1
#define QZ_CFW_APPFILTER_ANSWER_2 2
#define QZ_CFW_APPFILTER_ANSWER_3 3 /* the only answer that needs no identifiers */
#define QZ_CFW_APP_INFO_REPLY_SIZE 61

#pragma pack(push, 1)
/* The service's answer to one question of the driver (little-endian). */
typedef struct QZ_CFW_APPFILTER_ANSWER {
  uint32_t firstId;  /* both identify the question; non-zero for answers 1 and 2 */
  uint32_t secondId;
  uint32_t answer;   /* QZ_CFW_APPFILTER_ANSWER_* */
  uint8_t rest[16];  /* passed to the driver unchanged */
} QZ_CFW_APPFILTER_ANSWER;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_APPFILTER_ANSWER) == 28, "QZ_CFW_APPFILTER_ANSWER size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPFILTER_ANSWER, secondId) == 4, "QZ_CFW_APPFILTER_ANSWER.secondId");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPFILTER_ANSWER, answer) == 8, "QZ_CFW_APPFILTER_ANSWER.answer");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPFILTER_ANSWER, rest) == 12, "QZ_CFW_APPFILTER_ANSWER.rest");

/* Waits (about 5 s at most) for the question event of QZ_CFW_EVT_APP_FILTER_1, which a registered
 * callback creates, switches the driver's filter on and adds the monitor filters. */
QZ_API int32_t QZ_CALL qzCfwEnableAppFilter(void);
QZ_API int32_t QZ_CALL qzCfwDisableAppFilter(void);
QZ_API int32_t QZ_CALL qzCfwPushAppFilterAskResult(const QZ_CFW_APPFILTER_ANSWER* answer);
QZ_API int32_t QZ_CALL qzCfwSetAppInfo(const void* data, uint32_t length);
QZ_API int32_t QZ_CALL qzCfwGetAppInfo(void);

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


/* ---- Rules and their filters ---- */
#define QZ_CFW_RULE_TYPE_MACRO 1
#define QZ_CFW_RULE_TYPE_MACRO_GSS 2
#define QZ_CFW_RULE_TYPE_ACL 4
#define QZ_CFW_RULE_TYPE_GSS 8
#define QZ_CFW_RULE_TYPE_TEREDO 12

#define QZ_CFW_ACL_FAMILY_V4 2
#define QZ_CFW_ACL_FAMILY_V6 23
#define QZ_CFW_ACL_PROTO_ANY 0xFFFFFFFFu
#define QZ_CFW_ACL_PROTO_TCPUDP 0x10000u
#define QZ_CFW_ACL_DIR_IN 1
#define QZ_CFW_ACL_DIR_OUT 2

#define QZ_CFW_ACL_ADDR_ANY 1
#define QZ_CFW_ACL_ADDR_SINGLE 2
#define QZ_CFW_ACL_ADDR_MASK 3
#define QZ_CFW_ACL_ADDR_PREFIX 4
#define QZ_CFW_ACL_ADDR_RANGE 5
#define QZ_CFW_ACL_ADDR_TAGGED 6
#define QZ_CFW_ACL_ADDR_NONE 7

#define QZ_CFW_ACL_PORT_ANY 1
#define QZ_CFW_ACL_PORT_SINGLE 2
#define QZ_CFW_ACL_PORT_RANGE 3
#define QZ_CFW_ACL_PORT_LIST 4
#define QZ_CFW_ACL_PORT_LIST_MAX 16

#define QZ_CFW_ACL_PATH_CHARS 261 /* 260 characters and a NUL */
#define QZ_CFW_ACL_HASH_SIZE 20
#define QZ_CFW_RULE_SET_EMERGENCY 0xFFFF

#pragma pack(push, 1)

/* An address field of an ACL rule. IPv4 addresses are u32 with the first octet most significant. */
typedef struct QZ_CFW_ACL_ADDR {
  uint32_t kind;   /* QZ_CFW_ACL_ADDR_* */
  uint32_t tag;    /* passed to the driver */
  uint32_t family; /* 2 or 23; other values defer to the rule's family */
  uint8_t address[16]; /* or the low end of a range */
  uint8_t reserved[4];
  uint8_t extra[16]; /* kind 3: IPv4 mask (u32); kind 4: prefix length (first byte); kind 5: high end */
} QZ_CFW_ACL_ADDR;

typedef struct QZ_CFW_ACL_PORT_ITEM {
  uint32_t tag;
  uint16_t low;
  uint16_t high;
} QZ_CFW_ACL_PORT_ITEM;

typedef struct QZ_CFW_ACL_PORT_ITEM_LIST {
  uint16_t count; /* at most QZ_CFW_ACL_PORT_LIST_MAX */
  QZ_CFW_ACL_PORT_ITEM items[QZ_CFW_ACL_PORT_LIST_MAX];
} QZ_CFW_ACL_PORT_ITEM_LIST;

/* A port field of an ACL rule. The member types are named outside the union: C++ allows no
 * type declared inside an anonymous union. */
typedef struct QZ_CFW_ACL_PORT {
  uint32_t kind; /* QZ_CFW_ACL_PORT_* */
  union {
    QZ_CFW_ACL_PORT_ITEM single;    /* kinds 2 and 3: low is the port, or the low end of the range */
    QZ_CFW_ACL_PORT_ITEM_LIST list; /* kind 4 */
  };
} QZ_CFW_ACL_PORT;

/* The fields every ACL and Teredo rule shares, from its family to its remote port. */
#define QZ_CFW_ACL_RULE_HEAD      \
  uint32_t family;                \
  uint32_t protocol;              \
  uint32_t direction;             \
  QZ_CFW_ACL_ADDR localAddress;   \
  QZ_CFW_ACL_ADDR remoteAddress;  \
  QZ_CFW_ACL_PORT localPort;      \
  QZ_CFW_ACL_PORT remotePort;
#define QZ_CFW_ACL_RULE_TAIL                   \
  uint32_t option1;                            \
  uint32_t option2;                            \
  uint16_t value1;                             \
  uint8_t reserved0[2];                        \
  uint16_t value2;                             \
  char label[64];                              \
  uint16_t appPath[QZ_CFW_ACL_PATH_CHARS];     \
  uint8_t appHash[QZ_CFW_ACL_HASH_SIZE];

/* The ACL rule record of qzCfwAddRuleEx type 1. */
typedef struct QZ_CFW_ACL_RULE {
  QZ_CFW_ACL_RULE_HEAD
  QZ_CFW_ACL_RULE_TAIL
} QZ_CFW_ACL_RULE;

/* The Teredo rule record of qzCfwAddRuleEx type 6: the ACL rule with the driver flag inserted. */
typedef struct QZ_CFW_TEREDO_RULE {
  QZ_CFW_ACL_RULE_HEAD
  uint32_t driverFlag; /* 1: also install the rule in the driver */
  QZ_CFW_ACL_RULE_TAIL
} QZ_CFW_TEREDO_RULE;

/* The address range a filter context gives the driver. */
typedef struct QZ_CFW_ACL_RANGE {
  uint32_t tag;
  uint32_t lowFamily;
  uint8_t low[16];
  uint32_t highFamily;
  uint8_t high[16];
} QZ_CFW_ACL_RANGE;

/* The provider data of every ACL and Teredo filter. Source and destination follow the traffic. */
typedef struct QZ_CFW_FILTER_CONTEXT {
  uint16_t ruleSet;
  uint16_t ruleIndex;
  uint8_t direction;
  uint32_t family;
  uint32_t protocol;
  uint8_t srcAddrKind;
  uint8_t srcAddrTag;
  uint8_t dstAddrKind;
  uint8_t dstAddrTag;
  uint32_t srcPortKind;
  uint32_t dstPortKind;
  uint8_t srcPortAny;
  uint8_t dstPortAny;
  uint8_t option1;
  uint8_t option2;
  uint16_t value1;
  uint16_t value2;
  char label[64];
  uint8_t pathWithoutHash;
  QZ_CFW_ACL_RANGE srcRange;
  QZ_CFW_ACL_RANGE dstRange;
  QZ_CFW_ACL_PORT_ITEM srcPort;
  QZ_CFW_ACL_PORT_ITEM dstPort;
  uint8_t appHash[QZ_CFW_ACL_HASH_SIZE];
  uint8_t hasPath;
  uint16_t filterNumber;
  uint16_t directionPass; /* 0 inbound, 1 outbound */
  uint16_t appPath[QZ_CFW_ACL_PATH_CHARS];
} QZ_CFW_FILTER_CONTEXT;

/* The request record of most rule requests to the driver. */
typedef struct QZ_CFW_RULE_REQUEST {
  uint32_t reserved0;
  uint16_t ruleSet;
  uint16_t ruleIndex;
  uint16_t rangeStart;
  uint16_t rangeEnd;
  uint16_t ruleType;
  char text[2304];
  uint32_t cursor;
  uint8_t reserved1[526];
} QZ_CFW_RULE_REQUEST;

#define QZ_CFW_FILTER_ID_MAX 8192
/* The driver's reply naming a rule's filters. */
typedef struct QZ_CFW_FILTER_ID_LIST {
  uint32_t count;
  uint8_t more; /* non-zero while the driver holds further identifiers */
  uint8_t reserved[3];
  uint64_t ids[QZ_CFW_FILTER_ID_MAX]; /* the first 0 ends the list */
} QZ_CFW_FILTER_ID_LIST;

/* A GSS rule as the driver and the GSS filters' provider data carry it. */
typedef struct QZ_CFW_GSS_REQUEST {
  uint32_t ruleSet;
  uint32_t ruleIndex;
  uint32_t ruleType;
  char text[2304];
  uint16_t direction;    /* of the filter being added; 0 when sent to the driver */
  uint16_t filterNumber; /* likewise */
  QZ_CFW_GSS_RULE rule;
} QZ_CFW_GSS_REQUEST;

#define QZ_CFW_NT_PATH_CHARS 361 /* 360 characters and a NUL */
/* A Teredo rule as the driver receives it. */
typedef struct QZ_CFW_TEREDO_REQUEST {
  uint8_t reserved[16];
  uint32_t hasApp;
  uint32_t hasPath;
  uint32_t pathWithoutHash;
  uint32_t one;
  uint16_t ntPath[QZ_CFW_NT_PATH_CHARS];
  uint16_t ruleSet;
  uint16_t ruleIndex;
  QZ_CFW_TEREDO_RULE rule;
} QZ_CFW_TEREDO_REQUEST;

typedef struct QZ_CFW_HELPER_REQUEST {
  char name[64]; /* "FTP" */
} QZ_CFW_HELPER_REQUEST;

#pragma pack(pop)

QZ_STATIC_ASSERT(sizeof(QZ_CFW_ACL_ADDR) == 48, "QZ_CFW_ACL_ADDR size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_ADDR, family) == 8, "QZ_CFW_ACL_ADDR.family");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_ADDR, address) == 12, "QZ_CFW_ACL_ADDR.address");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_ADDR, extra) == 32, "QZ_CFW_ACL_ADDR.extra");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_ACL_PORT) == 134, "QZ_CFW_ACL_PORT size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_PORT, single.tag) == 4, "QZ_CFW_ACL_PORT.single.tag");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_PORT, single.low) == 8, "QZ_CFW_ACL_PORT.single.low");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_PORT, single.high) == 10, "QZ_CFW_ACL_PORT.single.high");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_PORT, list.count) == 4, "QZ_CFW_ACL_PORT.list.count");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_PORT, list.items) == 6, "QZ_CFW_ACL_PORT.list.items");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_ACL_RULE) == 996, "QZ_CFW_ACL_RULE size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_RULE, localAddress) == 12, "QZ_CFW_ACL_RULE.localAddress");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_RULE, remoteAddress) == 60, "QZ_CFW_ACL_RULE.remoteAddress");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_RULE, localPort) == 108, "QZ_CFW_ACL_RULE.localPort");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_RULE, remotePort) == 242, "QZ_CFW_ACL_RULE.remotePort");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_RULE, option1) == 376, "QZ_CFW_ACL_RULE.option1");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_RULE, option2) == 380, "QZ_CFW_ACL_RULE.option2");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_RULE, value1) == 384, "QZ_CFW_ACL_RULE.value1");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_RULE, value2) == 388, "QZ_CFW_ACL_RULE.value2");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_RULE, label) == 390, "QZ_CFW_ACL_RULE.label");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_RULE, appPath) == 454, "QZ_CFW_ACL_RULE.appPath");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_RULE, appHash) == 976, "QZ_CFW_ACL_RULE.appHash");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_TEREDO_RULE) == 1000, "QZ_CFW_TEREDO_RULE size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_RULE, driverFlag) == 376, "QZ_CFW_TEREDO_RULE.driverFlag");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_RULE, option1) == 380, "QZ_CFW_TEREDO_RULE.option1");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_RULE, option2) == 384, "QZ_CFW_TEREDO_RULE.option2");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_RULE, value1) == 388, "QZ_CFW_TEREDO_RULE.value1");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_RULE, value2) == 392, "QZ_CFW_TEREDO_RULE.value2");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_RULE, label) == 394, "QZ_CFW_TEREDO_RULE.label");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_RULE, appPath) == 458, "QZ_CFW_TEREDO_RULE.appPath");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_RULE, appHash) == 980, "QZ_CFW_TEREDO_RULE.appHash");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_ACL_RANGE) == 44, "QZ_CFW_ACL_RANGE size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ACL_RANGE, highFamily) == 24, "QZ_CFW_ACL_RANGE.highFamily");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_FILTER_CONTEXT) == 749, "QZ_CFW_FILTER_CONTEXT size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, direction) == 4, "QZ_CFW_FILTER_CONTEXT.direction");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, family) == 5, "QZ_CFW_FILTER_CONTEXT.family");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, protocol) == 9, "QZ_CFW_FILTER_CONTEXT.protocol");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, srcAddrKind) == 13, "QZ_CFW_FILTER_CONTEXT.srcAddrKind");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, dstAddrTag) == 16, "QZ_CFW_FILTER_CONTEXT.dstAddrTag");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, srcPortKind) == 17, "QZ_CFW_FILTER_CONTEXT.srcPortKind");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, dstPortKind) == 21, "QZ_CFW_FILTER_CONTEXT.dstPortKind");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, srcPortAny) == 25, "QZ_CFW_FILTER_CONTEXT.srcPortAny");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, option1) == 27, "QZ_CFW_FILTER_CONTEXT.option1");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, value1) == 29, "QZ_CFW_FILTER_CONTEXT.value1");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, value2) == 31, "QZ_CFW_FILTER_CONTEXT.value2");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, label) == 33, "QZ_CFW_FILTER_CONTEXT.label");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, pathWithoutHash) == 97, "QZ_CFW_FILTER_CONTEXT.pathWithoutHash");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, srcRange) == 98, "QZ_CFW_FILTER_CONTEXT.srcRange");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, dstRange) == 142, "QZ_CFW_FILTER_CONTEXT.dstRange");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, srcPort) == 186, "QZ_CFW_FILTER_CONTEXT.srcPort");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, dstPort) == 194, "QZ_CFW_FILTER_CONTEXT.dstPort");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, appHash) == 202, "QZ_CFW_FILTER_CONTEXT.appHash");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, hasPath) == 222, "QZ_CFW_FILTER_CONTEXT.hasPath");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, filterNumber) == 223, "QZ_CFW_FILTER_CONTEXT.filterNumber");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, directionPass) == 225, "QZ_CFW_FILTER_CONTEXT.directionPass");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_CONTEXT, appPath) == 227, "QZ_CFW_FILTER_CONTEXT.appPath");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_RULE_REQUEST) == 2848, "QZ_CFW_RULE_REQUEST size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_RULE_REQUEST, ruleSet) == 4, "QZ_CFW_RULE_REQUEST.ruleSet");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_RULE_REQUEST, rangeStart) == 8, "QZ_CFW_RULE_REQUEST.rangeStart");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_RULE_REQUEST, ruleType) == 12, "QZ_CFW_RULE_REQUEST.ruleType");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_RULE_REQUEST, text) == 14, "QZ_CFW_RULE_REQUEST.text");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_RULE_REQUEST, cursor) == 2318, "QZ_CFW_RULE_REQUEST.cursor");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_FILTER_ID_LIST) == 65544, "QZ_CFW_FILTER_ID_LIST size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_ID_LIST, more) == 4, "QZ_CFW_FILTER_ID_LIST.more");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_FILTER_ID_LIST, ids) == 8, "QZ_CFW_FILTER_ID_LIST.ids");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_GSS_REQUEST) == 2544, "QZ_CFW_GSS_REQUEST size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_REQUEST, text) == 12, "QZ_CFW_GSS_REQUEST.text");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_REQUEST, direction) == 2316, "QZ_CFW_GSS_REQUEST.direction");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_REQUEST, filterNumber) == 2318, "QZ_CFW_GSS_REQUEST.filterNumber");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_GSS_REQUEST, rule) == 2320, "QZ_CFW_GSS_REQUEST.rule");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_TEREDO_REQUEST) == 1758, "QZ_CFW_TEREDO_REQUEST size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_REQUEST, hasApp) == 16, "QZ_CFW_TEREDO_REQUEST.hasApp");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_REQUEST, hasPath) == 20, "QZ_CFW_TEREDO_REQUEST.hasPath");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_REQUEST, pathWithoutHash) == 24, "QZ_CFW_TEREDO_REQUEST.pathWithoutHash");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_REQUEST, one) == 28, "QZ_CFW_TEREDO_REQUEST.one");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_REQUEST, ntPath) == 32, "QZ_CFW_TEREDO_REQUEST.ntPath");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_REQUEST, ruleSet) == 754, "QZ_CFW_TEREDO_REQUEST.ruleSet");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_REQUEST, ruleIndex) == 756, "QZ_CFW_TEREDO_REQUEST.ruleIndex");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_TEREDO_REQUEST, rule) == 758, "QZ_CFW_TEREDO_REQUEST.rule");
QZ_STATIC_ASSERT(sizeof(QZ_CFW_HELPER_REQUEST) == 64, "QZ_CFW_HELPER_REQUEST size");

/* ---- Rule commands ----
 * Rule sets, ACL and Teredo rules as records, GSS rules and macro definitions as text lines; the
 * driver keeps the link between a rule and its filters. */
#define QZ_CFW_E_TOO_BIG (-7)             /* a GSS rule's field lists expand to too many filters */
#define QZ_CFW_E_TEXT_TOO_LONG (-90)      /* a rule text of 2304 characters or more */
#define QZ_CFW_E_RANGE_RULE_TYPE (-553)   /* qzCfwDelRuleRangeEx with a type other than 4 or 8 */
#define QZ_CFW_RULE_EXISTS ((int32_t)0xC0000C21)
#define QZ_CFW_RULE_INDEX_RANGE ((int32_t)0xC0000C22) /* GSS index on the wrong side of the exception limit */
#define QZ_CFW_RULE_NO_FILTERS ((int32_t)0xC0000C23)  /* the driver holds no filters for the rule */
#define QZ_CFW_RULE_TEXT_MAX 2304                     /* text field size, NUL included */
#define QZ_CFW_ADD_RULE_EX_ACL 1                      /* qzCfwAddRuleEx type of an ACL rule */
#define QZ_CFW_ADD_RULE_EX_TEREDO 6                   /* and of a Teredo rule */

QZ_API int32_t QZ_CALL qzCfwAddRuleSet(uint16_t ruleSet, uint16_t type);
/* A macro definition (type bit 0 or 1) or a GSS rule line (type bit 3). The last two arguments are
 * not used. */
QZ_API int32_t QZ_CALL qzCfwAddRule(uint16_t ruleSet, uint16_t index, uint16_t type, const char* text, void* unused,
                                    uint32_t unusedValue);
/* type QZ_CFW_ADD_RULE_EX_ACL with a QZ_CFW_ACL_RULE, QZ_CFW_ADD_RULE_EX_TEREDO with a QZ_CFW_TEREDO_RULE. */
QZ_API int32_t QZ_CALL qzCfwAddRuleEx(uint16_t ruleSet, uint16_t index, uint16_t type, const void* rule);
QZ_API int32_t QZ_CALL qzCfwDelRuleSet(uint16_t ruleSet, uint16_t type);
QZ_API int32_t QZ_CALL qzCfwDelRule(uint16_t ruleSet, uint16_t index, uint16_t type);
QZ_API int32_t QZ_CALL qzCfwDelRuleRange(uint16_t ruleSet, uint16_t start, uint16_t end);
QZ_API int32_t QZ_CALL qzCfwDelRuleRangeEx(uint16_t ruleSet, uint16_t start, uint16_t end, uint32_t type);
QZ_API int32_t QZ_CALL qzCfwInternalDelRuleRangeEx(uint16_t ruleSet, uint16_t start, uint16_t end, uint16_t type);
/* One rule read back into the caller's 2848-byte buffer *out. *cursor 0 starts a walk; the
 * reply's cursor field says where the next call goes on (0 after the last rule). */
QZ_API int32_t QZ_CALL qzCfwShowRule(uint16_t ruleSet, uint16_t index, uint16_t type, uint32_t* cursor,
                                     QZ_CFW_RULE_REQUEST** out);
/* Deletes the filters the list names, then the macros of the type. */
QZ_API int32_t QZ_CALL _rule_filter_delete(uint16_t type, const QZ_CFW_FILTER_ID_LIST* list);

#ifdef __cplusplus
}
#endif
#endif
