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
