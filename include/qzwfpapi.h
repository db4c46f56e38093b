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

#ifdef __cplusplus
}
#endif
#endif
