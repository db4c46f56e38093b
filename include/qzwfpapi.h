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

#ifdef __cplusplus
}
#endif
#endif
