/**
 * @file qzwfpapi.h
 * @brief The user-mode control library of the host firewall: every export, wire record and status.
 *
 * A firewall service loads the library (qzwfpapi.dll on Windows, libqzwfpapi.so elsewhere) and
 * drives the firewall through these exports. Every export has C linkage and the C calling
 * convention (`__cdecl` on Windows), throws nothing, and returns a status (@ref qz_status) unless
 * its reference says otherwise. Wire records are packed (`#pragma pack(1)`); their sizes and
 * offsets are checked at compile time.
 *
 * @par Order of use
 * Load the library, call qzCfwChannelInitialize(), then any other export from any number of
 * threads, unregister every event callback (qzCfwSetEvent() with a null callback), call
 * qzCfwChannelFinalize(), unload. Initialisation and finalisation may be paired more than once.
 * An export that talks to a driver before initialisation, or after finalisation, returns
 * #QZ_CFW_E_NOT_READY. The file helpers (ReadPatternFile() and the other application-list file
 * routines) and the memory exports need no initialisation.
 *
 * @par Drivers
 * Requests go to the WFP callout driver (device "qzwfp", #QZ_CFW_DRIVER_WFP). The LWF driver
 * (#QZ_CFW_DRIVER_LWF) is never opened in this system: every request for it ends with
 * #QZ_CFW_E_NOT_AVAILABLE, and the exports that need only that driver say so.
 *
 * @par Memory
 * A block an export hands back through a pointer-to-pointer argument comes from the process heap,
 * is zero-filled, and belongs to the caller, who frees it with qzCfwFree(). On failure the export
 * frees what it allocated and leaves a null pointer. Buffers the caller passes in stay the
 * caller's; the library keeps no pointer to them after it returns.
 *
 * @par Threads
 * The driver requests, queries and settings are safe from any thread. The rule commands, the
 * pattern loaders and the application-list commands take no lock of their own: call them from
 * one thread at a time (a pattern load runs its rule commands inside that one call).
 * qzCfwChannelInitialize() and qzCfwChannelFinalize() run while no other export runs.
 *
 * @par The disable flag
 * While bit 0 of the registry value "DisableFlag" under `HKLM\SOFTWARE\Vestrix\KPL\PFW` is set
 * (read at every initialisation), the exports whose reference says "Gated" do nothing and return
 * #QZ_CFW_OK.
 */
#ifndef QZWFPAPI_H
#define QZWFPAPI_H

#include <stddef.h>
#include <stdint.h>

/** @cond QZ_PLATFORM */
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
/** @endcond */

/**
 * @defgroup qz_status Statuses
 * @brief Every value an export returns, by name.
 *
 * A status is a signed 32-bit value; #QZ_CFW_OK (0) is success. The library's own failures are
 * small negative numbers (`QZ_CFW_E_*`). What a driver answers is passed through unchanged: the
 * driver statuses with a fixed meaning are named here too, most of them of the form 0xC000xxxx.
 * A few exports return a positive Win32 error code where their reference says so (for example 8,
 * `ERROR_NOT_ENOUGH_MEMORY`, when a record list cannot grow); the filtering engine's own errors
 * are logged, and the export that met one returns the status its reference names.
 *
 * @anchor qz_channel_statuses
 * <b>The channel statuses.</b> Every export that sends a request to a driver can return
 * #QZ_CFW_E_NOT_READY (not initialised, or the device did not open), #QZ_CFW_E_IO (the device
 * call failed), #QZ_CFW_E_NO_MEMORY (no room for the request), #QZ_CFW_E_REPLY_TOO_LARGE (the
 * driver answered with more bytes than asked for), #QZ_CFW_E_NOT_AVAILABLE (a request for the
 * LWF driver) and any status of the driver, such as #QZ_CFW_DRIVER_ACCESS_DENIED. A reference
 * that says "the channel statuses" means these.
 * @{
 */
#define QZ_CFW_OK 0                   /**< Success. */
#define QZ_CFW_E_NOT_READY (-1)       /**< The device is not open (not initialised, finalised, or it failed to open), a bad driver type, or a part of another type (GetPatternSubPart()). */
#define QZ_CFW_E_NO_FILE (-2)         /**< A file or a module is missing, or no file of a search has a version above 0. */
#define QZ_CFW_E_NO_FUNCTION (-3)     /**< A module lacks an export the library needs. */
#define QZ_CFW_E_NO_MATCH (-4)        /**< No file matches the directory search. */
#define QZ_CFW_E_IO (-5)              /**< A device call, or a file read or write, failed; or a driver's record walk never ended. */
#define QZ_CFW_E_TOO_BIG (-7)         /**< A GSS rule's field lists expand to too many filters. */
#define QZ_CFW_E_DRIVER_BUSY (-11)    /**< Driver status: the application filter is busy (asked again a few times first). */
#define QZ_CFW_E_NO_MEMORY (-12)      /**< No memory. */
#define QZ_CFW_E_OPEN (-16)           /**< A device could not be opened or closed. */
#define QZ_CFW_E_INVALID (-22)        /**< A bad argument; a rule the filtering engine did not take; or the engine refused the library's objects at initialisation. */
#define QZ_CFW_E_DEADLOCK (-35)       /**< A registration (qzCfwSetEvent() with a callback) from inside an event callback; nothing changed. */
#define QZ_CFW_E_NOT_AVAILABLE (-38)  /**< Not available: a request for the LWF driver, which this system never opens, or a function the library does not offer. */
#define QZ_CFW_E_NO_VERSION_RESOURCE (-61) /**< The file exists but has no version resource. */
#define QZ_CFW_E_TEXT_TOO_LONG (-90)  /**< A rule text of #QZ_CFW_RULE_TEXT_MAX characters or more. */
#define QZ_CFW_E_REPLY_TOO_LARGE (-105) /**< A reply, path, table or list does not fit the buffer or the file it must lie in. */
#define QZ_CFW_E_RANGE_RULE_TYPE (-553) /**< qzCfwDelRuleRangeEx() with a type other than 4 or 8. */
#define QZ_CFW_E_NO_EVENT (-563)      /**< Driver status: no event record is pending. It ends an event fetch and is logged; no export returns it. */
#define QZ_CFW_E_VERSION_READ (-627)  /**< The version resource of a file cannot be read. */
#define QZ_CFW_E_PATTERN_LOADED (-701)     /**< A pattern is already loaded. */
#define QZ_CFW_E_PATTERN_FORMAT (-702)     /**< The container's format is not the one expected. */
#define QZ_CFW_E_PATTERN_MAGIC (-703)      /**< Not a "QZFP" container. */
#define QZ_CFW_E_PATTERN_DECRYPT (-704)    /**< A part cannot be decrypted. */
#define QZ_CFW_E_PATTERN_DAMAGED (-705)    /**< A part's digest does not match (damaged, or sealed under other key settings), or its lengths break the envelope's limits. */
#define QZ_CFW_E_PATTERN_NOT_LOADED (-706) /**< No pattern is loaded. */
#define QZ_CFW_E_PATTERN_NOT_SEALED (-707) /**< A part's flags are not #QZ_CFW_PATTERN_FLAG_SEALED. */
#define QZ_CFW_E_PATTERN_DIGEST (-708)     /**< No container digest, or a wrong one. */
#define QZ_CFW_GSS_CONVERT_FAILED 1        /**< qzCfwAddRule(): the filtering engine did not take the GSS rule's filters. */
#define QZ_CFW_SEAL_FAILED 7               /**< PutPatternEncFileAppList(): a list file could not be sealed (it holds fewer than 17 bytes, or the cipher failed). */
#define QZ_CFW_RULE_NO_MEMORY ((int32_t)0xC0000C01)    /**< No memory for a macro definition. */
#define QZ_CFW_RULE_SYNTAX_ERROR ((int32_t)0xC0000C11) /**< A rule or macro line that does not parse. */
#define QZ_CFW_RULE_COMMENT_LINE ((int32_t)0xC0000C12) /**< A comment line: skipped, not an error. */
#define QZ_CFW_RULE_EMPTY_LINE ((int32_t)0xC0000C13)   /**< An empty line: skipped, not an error. */
#define QZ_CFW_RULE_EXISTS ((int32_t)0xC0000C21)       /**< The rule already exists: the driver holds filters for it, or its exception index is taken. */
#define QZ_CFW_RULE_INDEX_RANGE ((int32_t)0xC0000C22)  /**< A GSS rule index on the wrong side of the exception limit (qzCfwGetGssExceptLimit()), or past 65535 in a pattern. */
#define QZ_CFW_RULE_NO_FILTERS ((int32_t)0xC0000C23)   /**< Driver status: the driver holds no filters for the rule, or no further rule in a walk. */
#define QZ_CFW_APPFILTER_TIMEOUT ((int32_t)0xC0001004) /**< The application filter's question event did not appear within about 5 s. */
#define QZ_CFW_APPLIST_DUPLICATE ((int32_t)0xC0002001) /**< Driver status: the driver already holds the application-list item. */
#define QZ_CFW_DRIVER_INVALID_HANDLE ((int32_t)0xC0000008)    /**< Driver status: what should be an event object is none. */
#define QZ_CFW_DRIVER_INVALID_PARAMETER ((int32_t)0xC000000D) /**< Driver status: a request of the wrong size, or a value the driver refuses. */
#define QZ_CFW_DRIVER_INVALID_REQUEST ((int32_t)0xC0000010)   /**< Driver status: a request code the driver does not know. */
#define QZ_CFW_DRIVER_ACCESS_DENIED ((int32_t)0xC0000022)     /**< Driver status: the request's key is not the calling process's. */
#define QZ_CFW_DRIVER_BUFFER_TOO_SMALL ((int32_t)0xC0000023)  /**< Driver status: the reply does not fit the buffer offered. */
/** @} */

/** @defgroup qz_drivers Driver types
 * @{ */
#define QZ_CFW_DRIVER_WFP 1 /**< The WFP callout driver, device "qzwfp". */
#define QZ_CFW_DRIVER_LWF 2 /**< The NDIS lightweight filter driver, never opened in this system. */
/** @} */

/** @defgroup qz_lifecycle Lifecycle and memory
 * @{ */

/**
 * @brief Opens the drivers and prepares the library: call it before any export that talks to a
 * driver.
 *
 * In this order: loads `qzHash.dll` (it must export `qzCfwGetHashValue`), opens the WFP driver,
 * registers the library's provider, sublayers and callouts with the filtering engine and reloads
 * the GSS macros the driver holds, prepares the event manager, reads "DisableFlag" and asks the
 * driver for the GSS exception limit. The steps after the devices run even when opening or
 * registering failed; the caller decides what to do with a non-zero result.
 *
 * @retval QZ_CFW_OK               Ready.
 * @retval QZ_CFW_E_NO_FILE        `qzHash.dll` cannot be loaded; nothing else was done.
 * @retval QZ_CFW_E_NO_FUNCTION    `qzHash.dll` lacks `qzCfwGetHashValue`; nothing else was done
 *                                 (the module stays loaded until qzCfwChannelFinalize()).
 * @retval QZ_CFW_E_OPEN           The WFP driver's device could not be opened (requests then
 *                                 return #QZ_CFW_E_NOT_READY); the later steps ran.
 * @retval QZ_CFW_E_INVALID        The filtering engine refused the library's objects; the later
 *                                 steps ran.
 * @par Thread safety
 * Call it while no other export runs. Opening the devices is serialised across processes.
 * @note The IOCTL key a driver hands out stays valid for the process: a later initialisation
 * reuses it.
 */
QZ_API int32_t QZ_CALL qzCfwChannelInitialize(void);

/**
 * @brief Undoes qzCfwChannelInitialize(): releases the event manager and `qzHash.dll` and closes
 * the devices.
 *
 * Unregister every event callback first (qzCfwSetEvent() with a null callback): the last
 * finalisation unregisters what is left and waits for the event threads to end. Finalising after
 * a failed initialisation is allowed and frees only what exists.
 *
 * @retval QZ_CFW_OK      Done; every later request returns #QZ_CFW_E_NOT_READY.
 * @retval QZ_CFW_E_OPEN  A device could not be closed (its handle stays open).
 * @par Thread safety
 * Call it while no other export runs and no request is in flight.
 */
QZ_API int32_t QZ_CALL qzCfwChannelFinalize(void);

/**
 * @brief A zero-filled block of the process heap, the heap every block the library hands out
 * comes from.
 * @param[in] size  The block's size in bytes (0 gives a valid block of no bytes).
 * @return The block, owned by the caller (free it with qzCfwFree()), or null when there is no
 * memory. This export returns a pointer, not a status.
 * @par Thread safety
 * Safe from any thread; needs no initialisation.
 */
QZ_API void* QZ_CALL qzCfwAlloc(size_t size);

/**
 * @brief Resizes a block of qzCfwAlloc() or of an export; bytes added are zero-filled.
 *
 * Unlike `realloc`, a null block is not allocated: qzCfwReAlloc(NULL, n) returns null and
 * allocates nothing (use qzCfwAlloc()).
 * @param[in] block  A block handed out by qzCfwAlloc(), qzCfwReAlloc() or an export; not null.
 * @param[in] size   The new size in bytes.
 * @return The resized block (it may have moved: use only the pointer returned), or null when the
 * block is null or there is no memory; the old block then stays valid and unchanged. This export
 * returns a pointer, not a status.
 * @par Thread safety
 * Safe from any thread; needs no initialisation.
 */
QZ_API void* QZ_CALL qzCfwReAlloc(void* block, size_t size);

/**
 * @brief Frees a block of qzCfwAlloc(), qzCfwReAlloc() or of an export.
 *
 * Unlike every other export this one returns a Windows BOOL, not a status: non-zero is success.
 * @param[in] block  The block, or null (nothing to free: the result is non-zero).
 * @retval nonzero  The block was freed (or was null).
 * @retval 0        The heap refused the block (not one of its blocks); nothing was freed.
 * @par Thread safety
 * Safe from any thread; needs no initialisation.
 */
QZ_API int32_t QZ_CALL qzCfwFree(void* block);
/** @} */

/** @defgroup qz_events Event manager
 * @brief The drivers' events, delivered to the service's callbacks on the library's threads.
 *
 * The library creates one named event object per type (the type's name below is the object's
 * name), registers it with the driver, waits on all of them on one thread, and fetches the
 * records of a signalled type on a short-lived thread of its own, which calls the callback once
 * per record.
 * @{ */
#define QZ_CFW_EVT_USER_1 0x00000001u            /**< "User Event no.1"; the bits up to #QZ_CFW_EVT_USER_8 are "User Event no.2" to "no.7". */
#define QZ_CFW_EVT_USER_8 0x00000080u            /**< "User Event no.8". */
#define QZ_CFW_EVT_FINALIZE 0x00000100u          /**< "Finalize Indication": the driver is going; the waiter stops after it. */
#define QZ_CFW_EVT_INTRUSION 0x00000200u         /**< "Intrusion Avoidance". */
#define QZ_CFW_EVT_IPADDR_CHANGE 0x00000400u     /**< "IPAddress Change" (LWF driver). */
#define QZ_CFW_EVT_NIC_CHANGE 0x00000800u        /**< "NIC Change" (LWF driver). */
#define QZ_CFW_EVT_SYSE 0x00001000u              /**< "System Error" (LWF driver); the record carries a text. */
#define QZ_CFW_EVT_HELPER 0x00002000u            /**< "Helper Event" (LWF driver). */
#define QZ_CFW_EVT_GSS 0x00004000u               /**< "GSS Event". */
#define QZ_CFW_EVT_NEIGHBOR 0x00008000u          /**< "Neighbor Listing" (LWF driver; qzCfwStartNeighborList()). */
#define QZ_CFW_EVT_APP_FILTER_1 0x00010000u      /**< "Application Filter - 1": the application filter's questions (qzCfwEnableAppFilter()). */
#define QZ_CFW_EVT_APP_FILTER_2 0x00020000u      /**< "Application Filter - 2". */
#define QZ_CFW_EVT_LOCATION 0x00040000u          /**< "Network Location Notification" (LWF driver). */
#define QZ_CFW_EVT_LOCAL_IP_CHANGE 0x80000000u   /**< "Local IP Change Request" (LWF driver); never served: the waiter serves the bits up to 18. */

#pragma pack(push, 1)
/** @brief One event record as the driver queues it (numbers little-endian); the fields the
 * library reads are named, the rest is the driver's and passed on unchanged. */
typedef struct QZ_CFW_EVENT_RECORD {
  uint16_t pendingCount;  /**< Non-zero while more records of this type wait in the driver. */
  uint8_t reserved0[8];   /**< The driver's. */
  uint32_t eventType;     /**< The record's type: one of the `QZ_CFW_EVT_*` bits. */
  uint8_t reserved1[2];   /**< The driver's. */
  uint16_t moduleId;      /**< The module of the driver that raised the event. */
  uint8_t data[563];      /**< The type's data, the driver's. */
  char systemErrorText[64]; /**< Records of type #QZ_CFW_EVT_SYSE: the error's text, 63 characters at most and always terminated. */
  uint8_t reserved2[53];  /**< The driver's. */
  uint16_t ruleId[2];     /**< The rule the event concerns: rule set and rule index. */
  uint8_t reserved3[29];  /**< The driver's. */
} QZ_CFW_EVENT_RECORD;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_EVENT_RECORD) == 731, "event record size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_EVENT_RECORD, eventType) == 10, "event type offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_EVENT_RECORD, moduleId) == 16, "module id offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_EVENT_RECORD, systemErrorText) == 581, "system error text offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_EVENT_RECORD, ruleId) == 698, "rule id offset");

/**
 * @brief The service's event callback.
 *
 * Called on one of the library's fetch threads, once per record, outside every lock of the
 * library. Several fetch threads (one per signalled type) may call at once.
 * @param record   A #QZ_CFW_EVENT_RECORD, valid during the call only: the library frees it after.
 * @param context  The context given at registration.
 * @warning It must not register with qzCfwSetEvent(): such a call is refused with
 * #QZ_CFW_E_DEADLOCK. Unregistering from it is done at once.
 */
typedef void(QZ_CALL* QZ_CFW_EVENT_CALLBACK)(void* record, void* context);

/**
 * @brief Registers a callback for the event types of a mask, or unregisters them.
 *
 * A non-null callback is registered, with its context, for every type in the mask (replacing the
 * callback a type had); a null callback unregisters every type in the mask. The first
 * registration starts the waiter thread; the last unregistration stops it and waits for every
 * fetch thread to end, so that no callback runs after it returns.
 * @param[in] mask      `QZ_CFW_EVT_*` bits; 0 does nothing.
 * @param[in] callback  The callback, or null to unregister.
 * @param[in] context   Handed back to the callback.
 * @retval QZ_CFW_OK          Done; also when the event manager is not initialised (nothing
 *                            registered then).
 * @retval QZ_CFW_E_DEADLOCK  A registration from inside an event callback; nothing changed. An
 *                            unregistration from there is done at once (no callback of those
 *                            types is called after it returns), without waiting: the waiter
 *                            thread then ends at the next registration or the finalisation.
 * @par Thread safety
 * Safe from any thread; from a callback's, only to unregister.
 * @pre qzCfwChannelInitialize(), for the registration to take effect.
 */
QZ_API int32_t QZ_CALL qzCfwSetEvent(uint32_t mask, QZ_CFW_EVENT_CALLBACK callback, void* context);
/** @} */

/** @defgroup qz_settings Firewall switch and driver settings
 * @brief Filtering on and off, and the drivers' settings: thin requests, safe from any thread,
 * that need qzCfwChannelInitialize() first.
 *
 * The values passed to the drivers (hook IPv6, IDS control, GSS enable, dump switches, the Teredo
 * pair, the pre-listen record, the conflict-device value) mean what the driver makes of them; the
 * library only carries them (little-endian).
 * @{ */
#pragma pack(push, 1)
/** @brief One record of the dump walk of qzCfwGetDump() kind 2. */
typedef struct QZ_CFW_DUMP_RECORD {
  uint16_t cursor;  /**< Non-zero while more records follow; 0 in the last. */
  uint8_t data[15]; /**< The driver's. */
} QZ_CFW_DUMP_RECORD;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_DUMP_RECORD) == 17, "dump record size");

#define QZ_CFW_DUMP_SIZE 2065             /**< The dump of qzCfwGetDump() kind 1, in bytes. */
#define QZ_CFW_PRE_LISTEN_INFO_SIZE 584   /**< The record of qzCfwPushPreListenProcInfo(), in bytes. */
#define QZ_CFW_GSS_EXCEPT_LIMIT_MAX 4096  /**< The highest GSS exception limit qzCfwSetGssExceptLimit() takes. */

/**
 * @brief Switches filtering on in the drivers, with SYN-flood protection, the proxy redirect port
 * and stealth mode.
 *
 * After the driver's answer, and whatever it was: installs the SYN-flood protection filters,
 * sends the WFP driver the proxy redirect port (from the TDI driver, else the registry value
 * "ProxyPort" under `HKLM\SOFTWARE\Vestrix\KPL\QzProxy`, else 6999), and, unless "EnableStealthMode"
 * is a DWORD 0, rebuilds the stealth (port-scan prevention) filters. Failures of these steps are
 * logged and do not change the result. Calling it twice rebuilds the filters, never doubles them.
 * @return The WFP driver's status: #QZ_CFW_OK, or the channel statuses (@ref qz_channel_statuses).
 * @note Gated (see the file's description).
 * @par Thread safety
 * Call it and qzCfwDisableFW() from one thread at a time; other exports may run meanwhile. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwEnableFW(void);

/**
 * @brief Switches filtering off in the drivers and removes the SYN-flood protection and stealth
 * filters (best effort: their failures are logged only).
 * @return The WFP driver's status: #QZ_CFW_OK, or the channel statuses (@ref qz_channel_statuses).
 * @note Gated.
 * @par Thread safety
 * Call it and qzCfwEnableFW() from one thread at a time; other exports may run meanwhile. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwDisableFW(void);

/**
 * @brief Sets the drivers' IPv6 hook value.
 * @param[in] value  The driver's value.
 * @return The WFP driver's status: #QZ_CFW_OK, or the channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwSetHookIpv6(uint32_t value);

/**
 * @brief Reads the WFP driver's IPv6 hook value.
 * @param[out] value  Receives the value; unchanged unless the result is #QZ_CFW_OK.
 * @retval QZ_CFW_OK        Read.
 * @retval QZ_CFW_E_INVALID @p value is null.
 * @retval other            The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetHookIpv6(uint32_t* value);

/**
 * @brief Sets the intrusion-detection control value, in the LWF driver first, then in the WFP
 * driver.
 *
 * The LWF driver's failure ends the call, so in this system the result is always
 * #QZ_CFW_E_NOT_AVAILABLE and the WFP driver is not reached.
 * @param[in] value  The drivers' value.
 * @retval QZ_CFW_E_NOT_AVAILABLE  Always in this system (no LWF driver).
 * @retval other                   The channel statuses of the WFP request, where an LWF driver is
 *                                 present.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwSetIdsCtrl(uint32_t value);

/**
 * @brief Reads the intrusion-detection control value: the LWF driver's, OR-ed with the WFP
 * driver's.
 *
 * The WFP driver is asked only after the LWF driver answered, so in this system the result is
 * #QZ_CFW_E_NOT_AVAILABLE and the value 0.
 * @param[out] value  Receives the combined value (0 when a driver failed).
 * @retval QZ_CFW_E_INVALID        @p value is null.
 * @retval QZ_CFW_E_NOT_AVAILABLE  In this system (no LWF driver).
 * @retval other                   The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetIdsCtrl(uint32_t* value);

/**
 * @brief Reads the WFP driver's GSS enable value.
 * @param[out] value  Receives the value; unchanged unless the result is #QZ_CFW_OK.
 * @retval QZ_CFW_OK        Read.
 * @retval QZ_CFW_E_INVALID @p value is null.
 * @retval other            The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetGssEnable(uint32_t* value);

/**
 * @brief Sets the WFP driver's GSS enable value.
 * @param[in] value  The driver's value.
 * @return #QZ_CFW_OK, or the channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwSetGssEnable(uint32_t value);

/**
 * @brief Not available: the debug switch is qzCfwSetDbg().
 * @retval QZ_CFW_E_NOT_AVAILABLE  Always; no driver is asked.
 * @par Thread safety
 * Safe from any thread. Needs no initialisation: no driver is asked.
 */
QZ_API int32_t QZ_CALL qzCfwEnableDbg(void);

/**
 * @brief Not available: the debug switch is qzCfwSetDbg().
 * @retval QZ_CFW_E_NOT_AVAILABLE  Always; no driver is asked.
 * @par Thread safety
 * Safe from any thread. Needs no initialisation: no driver is asked.
 */
QZ_API int32_t QZ_CALL qzCfwDisableDbg(void);

/**
 * @brief Sets the drivers' debug value (the LWF driver's failure does not stop the WFP request).
 * @param[in] value  The drivers' value.
 * @return The WFP driver's status: #QZ_CFW_OK, or the channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwSetDbg(uint32_t value);

/**
 * @brief Switches a dump on in the WFP driver.
 * @param[in] value  The driver's value.
 * @return #QZ_CFW_OK, or the channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwEnableDump(uint16_t value);

/**
 * @brief Switches a dump off in the WFP driver.
 * @param[in] value  The driver's value.
 * @return #QZ_CFW_OK, or the channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwDisableDump(uint16_t value);

/**
 * @brief Reads the LWF driver's dump: kind 1 into the caller's buffer, kind 2 as a list of
 * #QZ_CFW_DUMP_RECORD.
 *
 * Both kinds ask the LWF driver, so in this system the result is #QZ_CFW_E_NOT_AVAILABLE (kind 2
 * then leaves a null pointer).
 * @param[in]     kind  1: the #QZ_CFW_DUMP_SIZE-byte dump; 2: the record list; any other kind
 *                      returns #QZ_CFW_OK and touches nothing.
 * @param[in,out] list  Kind 1: `*list` points to the caller's buffer of at least
 *                      #QZ_CFW_DUMP_SIZE bytes, which receives the dump. Kind 2: receives the
 *                      list (records end to end, the last with cursor 0), owned by the caller:
 *                      free it with qzCfwFree(); null on failure.
 * @retval QZ_CFW_OK               Read, or a kind other than 1 and 2.
 * @retval QZ_CFW_E_INVALID        @p list is null, or for kind 1 `*list` is null.
 * @retval QZ_CFW_E_NOT_AVAILABLE  In this system (no LWF driver).
 * @retval QZ_CFW_E_IO             Kind 2: the driver's walk did not end within 65,536 records.
 * @retval positive                Kind 2: the Win32 error of a failed allocation, or of the named
 *                                 mutex "GetDump" that serialises the walk across processes.
 * @retval other                   The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetDump(int16_t kind, void** list);

/**
 * @brief Sends the LWF driver a dump status value; in this system the result is
 * #QZ_CFW_E_NOT_AVAILABLE.
 * @param[in] value  The driver's value.
 * @retval QZ_CFW_E_NOT_AVAILABLE  In this system (no LWF driver).
 * @retval other                   The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwDumpStatus(uint32_t value);

/**
 * @brief Tells the WFP driver the process id of the local (service) process.
 * @param[in] processId  The process id.
 * @return #QZ_CFW_OK, or the channel statuses.
 * @note Gated.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwSetLocalProcId(uint32_t processId);

/**
 * @brief Tells the WFP driver the process id of the product's QZBM process.
 * @param[in] processId  The process id.
 * @return #QZ_CFW_OK, or the channel statuses.
 * @note Gated.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwSetQzbmProcId(uint32_t processId);

/**
 * @brief Sets the WFP driver's Teredo handling: two 32-bit values.
 * @param[in] pair  Two values, sent in this order.
 * @retval QZ_CFW_OK        Set.
 * @retval QZ_CFW_E_INVALID @p pair is null.
 * @retval other            The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwTeredoSetEnable(const uint32_t* pair);

/**
 * @brief Reads the WFP driver's Teredo state: two little-endian 32-bit values (the pair of
 * qzCfwTeredoSetEnable()).
 * @param[out] state8  A buffer of 8 bytes; written only when the result is #QZ_CFW_OK.
 * @retval QZ_CFW_OK        Read.
 * @retval QZ_CFW_E_INVALID @p state8 is null.
 * @retval other            The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwTeredoGetEnable(void* state8);

/**
 * @brief The WFP driver's GSS exception limit: GSS exception rules take the indexes 1 to the limit,
 * a pattern's GSS rules the indexes above it.
 * @param[out] limit  Receives the limit; 0 when the request failed.
 * @retval QZ_CFW_OK        Read.
 * @retval QZ_CFW_E_INVALID @p limit is null.
 * @retval other            The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetGssExceptLimit(uint16_t* limit);

/**
 * @brief Writes the GSS exception limit the WFP driver takes at its next start (the registry value
 * "MaxGssException" under `HKLM\SYSTEM\CurrentControlSet\Services\qzwfp\Parameters`).
 *
 * Neither the running driver nor the library's limit changes: qzCfwGetGssExceptLimit() answers
 * the old limit until the driver restarts and the library is initialised again. Needs no
 * initialisation.
 * @param[in] limit  0 to #QZ_CFW_GSS_EXCEPT_LIMIT_MAX.
 * @retval QZ_CFW_OK        Written.
 * @retval QZ_CFW_E_INVALID @p limit is above #QZ_CFW_GSS_EXCEPT_LIMIT_MAX; nothing written.
 * @retval positive         The Win32 error of the registry (for example 5, `ERROR_ACCESS_DENIED`).
 * @par Thread safety
 * Safe from any thread. Needs no initialisation: only the registry is written.
 */
QZ_API int32_t QZ_CALL qzCfwSetGssExceptLimit(uint16_t limit);

/**
 * @brief Passes a pre-listen process record to the WFP driver as it is.
 * @param[in] info584  The record, #QZ_CFW_PRE_LISTEN_INFO_SIZE bytes.
 * @retval QZ_CFW_OK        Sent.
 * @retval QZ_CFW_E_INVALID @p info584 is null.
 * @retval other            The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwPushPreListenProcInfo(const void* info584);

/**
 * @brief Sends the LWF driver a conflict-device value; in this system the result is
 * #QZ_CFW_E_NOT_AVAILABLE.
 * @param[in] value  The driver's value.
 * @retval QZ_CFW_E_NOT_AVAILABLE  In this system (no LWF driver).
 * @retval other                   The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwSendConflictDeviceInfo(uint32_t value);

/**
 * @brief Asks the WFP driver to debug the ACL decisions of one process (sent as the decimal text
 * "pid,").
 * @param[in] processId  The process id.
 * @return #QZ_CFW_OK, or the channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL aclDebugbyPID(uint32_t processId);

/**
 * @brief Not implemented: logs so and asks no driver (the FTP helper follows the rule commands).
 * @retval QZ_CFW_E_INVALID  Always.
 * @par Thread safety
 * Safe from any thread. Needs no initialisation: no driver is asked.
 */
QZ_API int32_t QZ_CALL qzCfwEnableHelper(void);

/**
 * @brief Not implemented: logs so and asks no driver.
 * @retval QZ_CFW_E_INVALID  Always.
 * @par Thread safety
 * Safe from any thread. Needs no initialisation: no driver is asked.
 */
QZ_API int32_t QZ_CALL qzCfwDisableHelper(void);

/**
 * @brief Not implemented: logs so and asks no driver.
 * @retval QZ_CFW_E_INVALID  Always.
 * @par Thread safety
 * Safe from any thread. Needs no initialisation: no driver is asked.
 */
QZ_API int32_t QZ_CALL qzCfwRespHelperEvent(void);
/** @} */

/** @defgroup qz_queries Status and information queries
 * @brief Record lists, versions and statistics; safe from any thread, qzCfwChannelInitialize()
 * first.
 *
 * A record list is one heap block of fixed-size driver records end to end, each beginning with a
 * 16-bit little-endian cursor that is 0 in the last record. The list export stores the block in
 * `*list`; the caller owns it and frees it with qzCfwFree(). On failure `*list` is null. A walk
 * holds a named mutex (named in each reference) so that walks of several processes do not
 * interleave.
 * @{ */
#define QZ_CFW_IP_INFO_SIZE 213        /**< One record of qzCfwGetIpInfo(), in bytes. */
#define QZ_CFW_NIC_INFO_SIZE 76        /**< One record of qzCfwGetNicInfo(), in bytes. */
#define QZ_CFW_STATISTICS_SIZE 62      /**< One record of qzCfwGetStatistics(), in bytes. */
#define QZ_CFW_SESSION_INFO_SIZE 37487 /**< One record of qzCfwGetSessionInfo(), in bytes. */
#define QZ_CFW_LOCATION_INFO_SIZE 189  /**< The record of qzCfwGetLastNetworkLocationInfo(), in bytes. */

#pragma pack(push, 1)
/** @brief The driver's version record of qzCfwGetVersion() (numbers little-endian). */
typedef struct QZ_CFW_VERSION_INFO {
  uint8_t major;          /**< Major version. */
  uint8_t minor;          /**< Minor version. */
  uint16_t build;         /**< Build number. */
  uint8_t driverData[8];  /**< The driver's. */
  uint32_t hookType;      /**< The driver's hook type. */
  uint32_t architecture;  /**< The driver's architecture. */
} QZ_CFW_VERSION_INFO;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_VERSION_INFO) == 20, "version record size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_VERSION_INFO, build) == 2, "version build offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_VERSION_INFO, hookType) == 12, "version hook type offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_VERSION_INFO, architecture) == 16, "version architecture offset");

/**
 * @brief The WFP driver's IP records, as a record list of #QZ_CFW_IP_INFO_SIZE-byte records
 * (mutex "GetIP").
 * @param[out] list  Receives the list, owned by the caller (free it with qzCfwFree()); null on
 *                   failure.
 * @retval QZ_CFW_OK        Read.
 * @retval QZ_CFW_E_INVALID @p list is null.
 * @retval QZ_CFW_E_IO      The driver's walk did not end within 65,536 records.
 * @retval positive         The Win32 error of a failed allocation or of the named mutex.
 * @retval other            The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetIpInfo(void** list);

/**
 * @brief The LWF driver's adapter records (#QZ_CFW_NIC_INFO_SIZE bytes each, mutex "GetNIC"); in
 * this system the result is #QZ_CFW_E_NOT_AVAILABLE.
 * @param[out] list  Receives the list, owned by the caller (free it with qzCfwFree()); null on
 *                   failure.
 * @retval QZ_CFW_E_INVALID        @p list is null.
 * @retval QZ_CFW_E_NOT_AVAILABLE  In this system (no LWF driver).
 * @retval positive                The Win32 error of a failed allocation or of the named mutex.
 * @retval other                   The channel statuses, as qzCfwGetIpInfo().
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetNicInfo(void** list);

/**
 * @brief The LWF driver's statistics records (#QZ_CFW_STATISTICS_SIZE bytes each, mutex
 * "GetStatis"); in this system the result is #QZ_CFW_E_NOT_AVAILABLE.
 * @param      reserved  Not used.
 * @param[out] list      Receives the list, owned by the caller (free it with qzCfwFree()); null on
 *                       failure.
 * @retval QZ_CFW_E_INVALID        @p list is null.
 * @retval QZ_CFW_E_NOT_AVAILABLE  In this system (no LWF driver).
 * @retval positive                The Win32 error of a failed allocation or of the named mutex.
 * @retval other                   The channel statuses, as qzCfwGetIpInfo().
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetStatistics(void* reserved, void** list);

/**
 * @brief The WFP driver's session records, as a record list of #QZ_CFW_SESSION_INFO_SIZE-byte
 * records (mutex "GetSession").
 *
 * The block may hold room for more records than the walk returned (it grows by capacity); the
 * record with cursor 0 is the last one that counts.
 * @param[out] list  Receives the list, owned by the caller (free it with qzCfwFree()); null on
 *                   failure. Untouched when gated.
 * @retval QZ_CFW_OK        Read, or gated.
 * @retval QZ_CFW_E_INVALID @p list is null.
 * @retval QZ_CFW_E_IO      The driver's walk did not end within 65,536 records.
 * @retval positive         The Win32 error of a failed allocation or of the named mutex.
 * @retval other            The channel statuses.
 * @note Gated.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetSessionInfo(void** list);

/**
 * @brief The LWF driver's last network-location record (#QZ_CFW_LOCATION_INFO_SIZE bytes, mutex
 * "LocationNotification"); in this system the result is #QZ_CFW_E_NOT_AVAILABLE.
 * @param[out] record  Receives the record, owned by the caller (free it with qzCfwFree()); null on
 *                     failure.
 * @retval QZ_CFW_OK               Read.
 * @retval QZ_CFW_E_INVALID        @p record is null.
 * @retval QZ_CFW_E_NOT_AVAILABLE  In this system (no LWF driver).
 * @retval positive                The Win32 error of a failed allocation or of the named mutex.
 * @retval other                   The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetLastNetworkLocationInfo(void** record);

/**
 * @brief Switches the LWF driver's statistics on; in this system the result is
 * #QZ_CFW_E_NOT_AVAILABLE.
 * @return #QZ_CFW_E_NOT_AVAILABLE in this system, else the channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwEnableStatistics(void);

/**
 * @brief Switches the LWF driver's statistics off; in this system the result is
 * #QZ_CFW_E_NOT_AVAILABLE.
 * @return #QZ_CFW_E_NOT_AVAILABLE in this system, else the channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwDisableStatistics(void);

/**
 * @brief Clears the LWF driver's statistics; in this system the result is #QZ_CFW_E_NOT_AVAILABLE.
 * @return #QZ_CFW_E_NOT_AVAILABLE in this system, else the channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwClearStatistics(void);

/**
 * @brief Does nothing but log the session id: sessions are not cleared one by one.
 * @param[in] sessionId  Logged only.
 * @retval QZ_CFW_OK  Always.
 * @par Thread safety
 * Safe from any thread. Needs no initialisation: no driver is asked.
 */
QZ_API int32_t QZ_CALL qzCfwClearSession(int32_t sessionId);

/**
 * @brief Not available: the library's log goes to its debugger bridge, not to the caller.
 * @retval QZ_CFW_E_NOT_AVAILABLE  Always.
 * @par Thread safety
 * Safe from any thread. Needs no initialisation: no driver is asked.
 */
QZ_API int32_t QZ_CALL qzCfwGetLog(void);

/**
 * @brief The driver's version record (the WFP driver's; with an LWF driver, the older of the two).
 * @param[out] version  Receives a #QZ_CFW_VERSION_INFO, owned by the caller (free it with
 *                      qzCfwFree()); null on failure.
 * @retval QZ_CFW_OK          Read.
 * @retval QZ_CFW_E_INVALID   @p version is null.
 * @retval QZ_CFW_E_NO_MEMORY The record cannot be allocated.
 * @retval other              The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetVersion(void** version);

/**
 * @brief The file version in a file's version resource: the first, second and fourth of its four
 * numbers. Needs no initialisation and no driver.
 * @param[out] major  Receives the first number (unchanged on failure).
 * @param[out] minor  Receives the second number.
 * @param[out] build  Receives the fourth number (file version 5.6.7.8 gives build 8).
 * @param[in]  path   The file, an ANSI path.
 * @retval QZ_CFW_OK                     Read.
 * @retval QZ_CFW_E_INVALID              An argument is null.
 * @retval QZ_CFW_E_NO_FILE              No such file.
 * @retval QZ_CFW_E_NO_VERSION_RESOURCE  The file exists but has no version resource.
 * @retval QZ_CFW_E_VERSION_READ         The version resource cannot be read.
 * @retval QZ_CFW_E_REPLY_TOO_LARGE      The version data is larger than its size query said.
 * @retval QZ_CFW_E_NO_MEMORY            No memory for the resource.
 * @par Thread safety
 * Safe from any thread.
 */
QZ_API int32_t QZ_CALL qzCfwGetDriverVersion(uint32_t* major, uint32_t* minor, uint32_t* build, const char* path);
/** @} */

/** @defgroup qz_nic NIC table, network changes and neighbour list
 * @brief Adapter tables for the drivers, and the LWF driver's neighbour list (which this system
 * never reaches: those exports return #QZ_CFW_E_NOT_AVAILABLE after their argument checks).
 * Safe from any thread; qzCfwChannelInitialize() first.
 * @{ */
#pragma pack(push, 1)
/** @brief One adapter record; a table of them ends with a record whose index is 0 (numbers
 * little-endian). */
typedef struct QZ_CFW_ADAPTER_INFO {
  uint32_t index;         /**< The adapter's index; 0 in the table's last record. */
  int32_t type;           /**< The adapter's type. */
  uint32_t family;        /**< 2 IPv4, 23 IPv6. */
  uint8_t address[16];    /**< IPv4: a 32-bit value, first dotted number most significant; IPv6: 16 bytes in network order. */
  uint32_t mask;          /**< IPv4: the subnet mask, as the address. */
  uint8_t reserved0[4];   /**< 0. */
  uint8_t gateway[16];    /**< The gateway, as the address. */
  uint8_t reserved1[74];  /**< The driver's. */
} QZ_CFW_ADAPTER_INFO;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_ADAPTER_INFO) == 126, "adapter record size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ADAPTER_INFO, address) == 12, "adapter address offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ADAPTER_INFO, mask) == 28, "adapter mask offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_ADAPTER_INFO, gateway) == 36, "adapter gateway offset");

#define QZ_CFW_NEIGHBOR_ENTRY_SIZE 56 /**< One entry of qzCfwGetNeighborListEx(), in bytes. */
/** The most neighbour entries a list may hold; a larger count from the LWF driver is refused with
 * #QZ_CFW_E_REPLY_TOO_LARGE before anything is allocated. */
#define QZ_CFW_NEIGHBOR_ENTRIES_MAX 65536u

/**
 * @brief Gives both drivers the adapter table (logged adapter by adapter).
 * @param[in] table  #QZ_CFW_ADAPTER_INFO records, the last with index 0.
 * @param[in] size   The table's size in bytes: a non-zero multiple of sizeof(#QZ_CFW_ADAPTER_INFO).
 * @retval QZ_CFW_E_INVALID        @p table is null, @p size is 0 or not a multiple of a record, or
 *                                 the last record's index is not 0.
 * @retval QZ_CFW_E_NOT_AVAILABLE  The LWF driver's answer, which is the result: always in this
 *                                 system, after the WFP driver got the table.
 * @retval other                   The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwInitialNicInfo(const void* table, uint32_t size);

/**
 * @brief Tells the drivers that IP addresses changed (the LWF driver, then the WFP driver).
 * @param[in] table  An adapter table, as qzCfwInitialNicInfo().
 * @param[in] size   Its size in bytes.
 * @retval QZ_CFW_OK        The WFP driver took it.
 * @retval QZ_CFW_E_INVALID The table is malformed, as for qzCfwInitialNicInfo().
 * @retval other            The WFP request's channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwNotifyIPChange(const void* table, uint32_t size);

/**
 * @brief Tells the LWF driver that adapters changed (mutex "NotifyNICandPPP"); in this system the
 * result is #QZ_CFW_E_NOT_AVAILABLE.
 * @param[in] table  An adapter table, as qzCfwInitialNicInfo().
 * @param[in] size   Its size in bytes.
 * @retval QZ_CFW_E_INVALID        The table is malformed.
 * @retval QZ_CFW_E_NOT_AVAILABLE  In this system (no LWF driver).
 * @retval positive                The Win32 error of the named mutex.
 * @retval other                   The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwNotifyNICChange(const void* table, uint32_t size);

/**
 * @brief Tells the LWF driver of a PPP connection (mutex "NotifyNICandPPP"); in this system the
 * result is #QZ_CFW_E_NOT_AVAILABLE.
 * @param[in] table  An adapter table, as qzCfwInitialNicInfo().
 * @param[in] size   Its size in bytes.
 * @retval QZ_CFW_E_INVALID        The table is malformed.
 * @retval QZ_CFW_E_NOT_AVAILABLE  In this system (no LWF driver).
 * @retval positive                The Win32 error of the named mutex.
 * @retval other                   The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwNotifyPPPConnect(const void* table, uint32_t size);

/**
 * @brief Registers @p callback for #QZ_CFW_EVT_NEIGHBOR (as qzCfwSetEvent() does) and asks the LWF
 * driver to start listing neighbours (mutex "StartNeighborListing").
 *
 * In this system the registration stands and the result is #QZ_CFW_E_NOT_AVAILABLE.
 * @param[in] callback  The event callback, called with a null context; null unregisters.
 * @retval QZ_CFW_E_DEADLOCK       A non-null callback given from inside an event callback; nothing
 *                                changed.
 * @retval QZ_CFW_E_NOT_AVAILABLE  In this system (no LWF driver).
 * @retval positive                The Win32 error of the named mutex.
 * @retval other                   The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwStartNeighborList(QZ_CFW_EVENT_CALLBACK callback);

/**
 * @brief Asks the LWF driver to start listing neighbours (mutex "StartNeighborListingEx"); in this
 * system the result is #QZ_CFW_E_NOT_AVAILABLE.
 * @retval QZ_CFW_E_NOT_AVAILABLE  In this system (no LWF driver).
 * @retval positive                The Win32 error of the named mutex.
 * @retval other                   The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwStartNeighborListEx(void);

/**
 * @brief The LWF driver's neighbour list (mutex "StartNeighborListing"); in this system the result
 * is #QZ_CFW_E_NOT_AVAILABLE.
 * @param[in]  parameter  Passed to the driver with the count.
 * @param[out] list       Receives @p count entries of #QZ_CFW_NEIGHBOR_ENTRY_SIZE bytes, owned by
 *                        the caller (free it with qzCfwFree()); untouched on failure.
 * @param[out] count      Receives the number of entries; untouched on failure.
 * @retval QZ_CFW_OK                 Read.
 * @retval QZ_CFW_E_INVALID          @p list or @p count is null.
 * @retval QZ_CFW_E_NOT_AVAILABLE    In this system (no LWF driver).
 * @retval QZ_CFW_E_REPLY_TOO_LARGE  The driver names more entries than one reply can carry.
 * @retval positive                  The Win32 error of a failed allocation or of the named mutex.
 * @retval other                     The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetNeighborListEx(uint32_t parameter, void** list, uint32_t* count);

/**
 * @brief qzCfwGetNeighborListEx() with parameter 0.
 * @param[out] list   As qzCfwGetNeighborListEx().
 * @param[out] count  As qzCfwGetNeighborListEx().
 * @return As qzCfwGetNeighborListEx().
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetNeighborList(void** list, uint32_t* count);

/**
 * @brief Whether the LWF driver's neighbour list is on; in this system the result is
 * #QZ_CFW_E_NOT_AVAILABLE.
 * @param[out] enabled  Receives the driver's value; 0 on failure.
 * @retval QZ_CFW_E_INVALID        @p enabled is null.
 * @retval QZ_CFW_E_NOT_AVAILABLE  In this system (no LWF driver).
 * @retval other                   The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwNBListIsEnable(uint32_t* enabled);

/**
 * @brief Sets the LWF driver's neighbour-list function; in this system the result is
 * #QZ_CFW_E_NOT_AVAILABLE.
 * @param[in] value  The driver's value.
 * @return #QZ_CFW_E_NOT_AVAILABLE in this system, else the channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwStartNeighborListFunction(uint32_t value);

/**
 * @brief Polls the LWF driver with three fields sent end to end (6, 6 and 20 bytes); in this
 * system the result is #QZ_CFW_E_NOT_AVAILABLE.
 * @param[in]  first6   6 bytes.
 * @param[in]  second6  6 bytes.
 * @param[in]  third20  20 bytes.
 * @param[out] result   Receives the driver's 32-bit answer; unchanged on failure.
 * @retval QZ_CFW_E_INVALID        An argument is null.
 * @retval QZ_CFW_E_NOT_AVAILABLE  In this system (no LWF driver).
 * @retval other                   The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwPolling(const void* first6, const void* second6, const void* third20, uint32_t* result);
/** @} */

/** @defgroup qz_containers Pattern containers and parts
 * @brief The sealed pattern files: a "QZFP" container of sealed parts.
 *
 * A container is a header, a table of part entries behind it, and the sealed parts. It is stored
 * big-endian except the format-2 check type; the readers convert the header and the entries to
 * host order in place. A part is a #QZ_CFW_PATTERN_PART_HEADER directly in front of its body,
 * encrypted with Twofish-128 and checked with MD5 under the installation's key settings.
 * @{ */
#pragma pack(push, 1)
/** @brief The envelope of one part, directly in front of its encrypted body. While the envelope
 * routines run both lengths are in host order; in a stored file they are big-endian. */
typedef struct QZ_CFW_PATTERN_PART_HEADER {
  uint32_t encryptedLength; /**< Body bytes the cipher produced: plainLength rounded up to 16. */
  uint32_t plainLength;     /**< Meaningful bytes at the start of the decrypted body (17 or more). */
  uint8_t keyBlock[16];     /**< MD5 of the plaintext; sealed with Twofish-128 CFB-1. */
} QZ_CFW_PATTERN_PART_HEADER;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_PATTERN_PART_HEADER) == 24, "QZ_CFW_PATTERN_PART_HEADER size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_PART_HEADER, encryptedLength) == 0, "encryptedLength offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_PART_HEADER, plainLength) == 4, "plainLength offset");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_PATTERN_PART_HEADER, keyBlock) == 8, "keyBlock offset");

#define QZ_CFW_PATTERN_MAGIC "QZFP"          /**< The first four bytes of a container. */
#define QZ_CFW_PATTERN_FORMAT_1 1            /**< Firewall and GSS exception patterns: 32-byte header (#QZ_CFW_PATTERN_FILE_HEADER). */
#define QZ_CFW_PATTERN_FORMAT_2 2            /**< Application lists: 80-byte header with a container digest (#QZ_CFW_PATTERN_FILE_HEADER2). */
#define QZ_CFW_PATTERN_VERSION_MASK 0xFFFFFu /**< The version bits of the version word. */
#define QZ_CFW_PATTERN_CHECK_MD5 1           /**< Format-2 container digest: MD5, 16 bytes. */
#define QZ_CFW_PATTERN_CHECK_SHA1 2          /**< Format-2 container digest: SHA-1, 20 bytes. */
#define QZ_CFW_PATTERN_ENTRY_GSS_RULES 0x0001  /**< Entry type: GSS rule lines. */
#define QZ_CFW_PATTERN_ENTRY_GSS_MACROS 0x0002 /**< Entry type: macro definition lines. */
#define QZ_CFW_PATTERN_ENTRY_APPLIST 0x8000    /**< Entry type: an application list. */
#define QZ_CFW_PATTERN_FLAG_SEALED 0x0001      /**< Entry flags of a sealed part, the only kind the readers open. */

#pragma pack(push, 1)
/** @brief The header of a format-1 container. */
typedef struct QZ_CFW_PATTERN_FILE_HEADER {
  char magic[4];        /**< "QZFP", not terminated. */
  uint16_t format;      /**< #QZ_CFW_PATTERN_FORMAT_1 or #QZ_CFW_PATTERN_FORMAT_2. */
  uint16_t reserved0;   /**< 0. */
  uint32_t versionWord; /**< Low 20 bits: the version; high 12 bits: a tag readers ignore. */
  uint32_t count;       /**< Entries in the part table. */
  uint8_t reserved1[16]; /**< 0. */
} QZ_CFW_PATTERN_FILE_HEADER;

/** @brief The header of a format-2 container: the format-1 fields, then the container digest over
 * the whole file with its bytes 16 to 79 zero. */
typedef struct QZ_CFW_PATTERN_FILE_HEADER2 {
  char magic[4];        /**< "QZFP", not terminated. */
  uint16_t format;      /**< #QZ_CFW_PATTERN_FORMAT_2. */
  uint16_t reserved0;   /**< 0. */
  uint32_t versionWord; /**< As in #QZ_CFW_PATTERN_FILE_HEADER. */
  uint32_t count;       /**< Entries in the part table. */
  uint32_t checkType;   /**< Little-endian: QZ_CFW_PATTERN_CHECK_*. */
  uint8_t digest[20];   /**< 16 bytes for MD5, 20 for SHA-1. */
  uint8_t reserved1[40]; /**< 0. */
} QZ_CFW_PATTERN_FILE_HEADER2;

/** @brief One entry of a container's part table. */
typedef struct QZ_CFW_PATTERN_ENTRY {
  uint16_t type;      /**< QZ_CFW_PATTERN_ENTRY_*. */
  uint16_t flags;     /**< #QZ_CFW_PATTERN_FLAG_SEALED. */
  uint32_t reserved0; /**< An entry is used only while both reserved fields are 0. */
  uint32_t reserved1; /**< See reserved0. */
  uint32_t offset;    /**< Of the part's #QZ_CFW_PATTERN_PART_HEADER in the file. */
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
/** @} */

/** @defgroup qz_fw_pattern Firewall pattern and GSS exception pattern
 * @brief Format-1 containers of macro and GSS rule lines, installed through the rule commands.
 *
 * Not thread-safe: call these, and the rule commands, one at a time. They need
 * qzCfwChannelInitialize() first, except the version of a file.
 * @{ */

/**
 * @brief Installs a firewall pattern (a format-1 container of macro and GSS rule parts) and
 * reports its version to the driver; a null path removes the loaded pattern.
 *
 * Loading: every part is opened before any line is installed, so a damaged file installs nothing.
 * The macro lines then become GSS macros (rule set 1, index 1 up), the GSS rule lines GSS rules of
 * rule set 1 from the exception limit + 1 up (an index in use is replaced); comment and empty
 * lines are skipped. A line that fails takes back what the load installed (and only that: the
 * exception rules and the macros of other rule sets stay), and the result is the line's status.
 * While the registry value "EnableGssPassMode" is 1, every rule's action reads ACCEPT. Removing:
 * deletes the pattern's macros and GSS rules (exception rules stay) and tells the driver that no
 * pattern is loaded; a deletion the driver refuses leaves the pattern loaded and is the result.
 * @param[in] path  The container, an ANSI path; null to remove the loaded pattern.
 * @retval QZ_CFW_OK                    Loaded, or removed.
 * @retval QZ_CFW_E_PATTERN_LOADED      A pattern is loaded already (remove it first); nothing done.
 * @retval QZ_CFW_E_PATTERN_NOT_LOADED  A null path while no pattern is loaded.
 * @retval QZ_CFW_E_NO_FILE             The file cannot be opened.
 * @retval QZ_CFW_E_IO                  The file is empty or cannot be read.
 * @retval QZ_CFW_E_NO_MEMORY           No memory for the file.
 * @retval QZ_CFW_E_PATTERN_MAGIC       Not a "QZFP" container.
 * @retval QZ_CFW_E_PATTERN_FORMAT      Not format 1, or its version is 0 (the driver's "none
 *                                      loaded": such a pattern could never be removed).
 * @retval QZ_CFW_E_REPLY_TOO_LARGE     The part table or a part lies outside the file.
 * @retval QZ_CFW_E_PATTERN_NOT_SEALED  A part is not sealed.
 * @retval QZ_CFW_E_PATTERN_DECRYPT     A part cannot be decrypted.
 * @retval QZ_CFW_E_PATTERN_DAMAGED     A part's digest does not match.
 * @retval QZ_CFW_RULE_INDEX_RANGE      A part has more rule lines than indexes remain.
 * @retval other                        A line's status from qzCfwAddRule() or qzCfwDelRule()
 *                                      (such as #QZ_CFW_RULE_SYNTAX_ERROR), or the channel statuses.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwLoadPatternFile(const char* path);

/**
 * @brief The version of a firewall pattern file, or with a null path the version the driver has
 * loaded (0: none).
 * @param[out] version  Receives the version (low 20 bits of the version word); 0 on failure.
 * @param[in]  path     A format-1 container, or null for the driver's.
 * @retval QZ_CFW_OK               Read.
 * @retval QZ_CFW_E_INVALID        @p version is null.
 * @retval QZ_CFW_E_NO_FILE        The file cannot be opened.
 * @retval QZ_CFW_E_IO             The file is shorter than its version word.
 * @retval QZ_CFW_E_PATTERN_MAGIC  Not a "QZFP" container.
 * @retval QZ_CFW_E_PATTERN_FORMAT Not format 1.
 * @retval other                   With a null path: the channel statuses.
 * @par Thread safety
 * Safe from any thread. With a path it needs no initialisation; with null, qzCfwChannelInitialize()
 * first.
 */
QZ_API int32_t QZ_CALL qzCfwGetPatternVersion(uint32_t* version, const char* path);

/**
 * @brief The full path of the firewall pattern file of highest version among the files that
 * @p directory and @p filePattern match (ties keep the earlier match).
 * @param[in]  directory    The folder, with or without a final backslash (read by characters of
 *                          the ANSI code page: a trail byte 0x5C is no backslash).
 * @param[in]  filePattern  A file name with the wild cards `*` and `?`, such as "*.ptn".
 * @param[out] path         Receives the path, NUL-terminated; untouched on failure.
 * @param[in]  pathSize     The size of @p path in bytes.
 * @retval QZ_CFW_OK                 Found.
 * @retval QZ_CFW_E_INVALID          An argument is null or empty.
 * @retval QZ_CFW_E_NO_MATCH         No file matches.
 * @retval QZ_CFW_E_NO_FILE          No matching file has a version above 0.
 * @retval QZ_CFW_E_REPLY_TOO_LARGE  The path does not fit @p pathSize bytes.
 * @par Thread safety
 * Safe from any thread. Needs no initialisation: only files are read.
 */
QZ_API int32_t QZ_CALL qzCfwGetLastPatternFile(const char* directory, const char* filePattern, char* path,
                                               uint32_t pathSize);

/**
 * @brief Installs, or saves and removes, the GSS exception rules of "qzgssxcpt.ptn" beside the host
 * executable.
 *
 * Non-null: installs the file's exception rules (rule set 1, indexes 1 to the exception limit;
 * an index in use is replaced, empty lines keep their index, comments take none); a line that
 * fails takes the exception rules back. The argument's text is only logged. Null: writes the
 * installed exception rules as text to "qzgssxcpt.tmp" beside it (kept: the plain text of the last
 * save) and seals that into the file (replacing the old file only once complete; a failed write
 * keeps the old file and is logged), then removes them. When the sealed file does not hold the
 * text of the last save (that save could not seal it, or the file cannot be read), loading
 * installs the rules of the text.
 * @param[in] argument  Any text to install; null to save and remove.
 * @retval QZ_CFW_OK  Installed, or (always, for null) saved and removed.
 * @retval other      With a non-null argument, as qzCfwLoadPatternFile() loading, except
 *                    #QZ_CFW_E_PATTERN_LOADED.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwLoadGssExceptFile(const char* argument);
/** @} */

/** @defgroup qz_applist_files Application list patterns
 * @brief Format-2 containers of application lists: readers, the item walk and two writers.
 *
 * These routines need no initialisation and no driver, keep no state and do not log: they are safe
 * from any thread for distinct buffers.
 * @{ */
#define QZ_CFW_APPLIST_NAME_BYTES 128 /**< A name field: UTF-16, NUL-terminated, 63 characters at most. */
#define QZ_CFW_APPLIST_PATH_BYTES 512 /**< A path field: UTF-16, NUL-terminated, 255 characters at most. */
#define QZ_CFW_APPLIST_HASH_SIZE 20   /**< A SHA-1 digest. */
#define QZ_CFW_APPLIST_ACTION_PERMIT 1 /**< Item action: permit. */
#define QZ_CFW_APPLIST_ACTION_BLOCK 2  /**< Item action: block. */

#pragma pack(push, 1)
/** @brief One item of a list in memory (numbers in host order). */
typedef struct QZ_CFW_APPLIST_ITEM {
  uint32_t id;         /**< The item's identifier. */
  uint32_t nameLength; /**< The name's length in bytes, as in the list. */
  uint16_t name[QZ_CFW_APPLIST_NAME_BYTES / 2]; /**< The program's name, UTF-16, NUL-terminated (left empty when the list's name has 128 bytes or more). */
  uint8_t hash[QZ_CFW_APPLIST_HASH_SIZE]; /**< SHA-1 of the program file. */
  uint16_t platformFlags;                 /**< The platform bits the item applies to. */
  uint16_t action;                        /**< QZ_CFW_APPLIST_ACTION_*. */
  uint32_t pathLength;                    /**< The path's length in bytes, as in the list. */
  uint16_t path[QZ_CFW_APPLIST_PATH_BYTES / 2]; /**< The program's path, UTF-16, NUL-terminated (left empty when the list's path has 512 bytes or more). */
} QZ_CFW_APPLIST_ITEM;

/** @brief An item as the WFP driver takes and returns it (little-endian). */
typedef struct QZ_CFW_APPLIST_DRIVER_ITEM {
  uint32_t id;                            /**< The item's identifier. */
  uint8_t hash[QZ_CFW_APPLIST_HASH_SIZE]; /**< SHA-1 of the program file. */
  uint16_t name[QZ_CFW_APPLIST_NAME_BYTES / 2]; /**< The program's name, UTF-16. */
  uint32_t action;                        /**< QZ_CFW_APPLIST_ACTION_*. */
} QZ_CFW_APPLIST_DRIVER_ITEM;

/** @brief An in-memory list for PutPatternSubPartNoEncFile(). */
typedef struct QZ_CFW_APPLIST {
  uint8_t reserved[16];       /**< Not used. */
  uint32_t count;             /**< Items in @ref items. */
  uint32_t kind;              /**< The list-kind bits. */
  QZ_CFW_APPLIST_ITEM* items; /**< The items, the caller's; null writes a list without items. */
} QZ_CFW_APPLIST;

/** @brief One part of a container image, for GetPatternSubPart(). */
typedef struct QZ_CFW_PATTERN_SUBPART {
  QZ_CFW_PATTERN_ENTRY entry; /**< In: the part's entry in host order, as ReadPatternFile() left it. */
  uint8_t* image;             /**< In: the image of ReadPatternFile(). */
  uint32_t fileSize;          /**< In: the image's size. */
  uint32_t reserved;          /**< Not used. */
  QZ_CFW_PATTERN_PART_HEADER* header; /**< Out: the opened part's header, inside the image. */
  uint8_t* body;                      /**< Out: its decrypted body, inside the image. */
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

/**
 * @brief The function addAppListPatterns() calls once per item that applies.
 * @param item     The item, valid during the call only.
 * @param kind     The list's kind bits.
 * @param context  The context given to addAppListPatterns().
 * @return Any value: a negative one ends the walk and becomes its result.
 */
typedef int32_t(QZ_CALL* PFN_APPLIST_ITEM)(const QZ_CFW_APPLIST_ITEM* item, uint32_t kind, uintptr_t context);

/**
 * @brief Reads a container whole and checks it: a format-2 container needs a matching container
 * digest, format 1 is refused, other formats pass unchecked. The header and the part table are
 * converted to host order in place.
 * @param[in]  path    The file, an ANSI path.
 * @param[out] header  Receives the image as its header; the same block as @p image.
 * @param[out] format  Receives the format.
 * @param[out] image   Receives the image, owned by the caller: free it once with qzCfwFree().
 * @param[out] size    Receives the file's size in bytes.
 * All four outputs are cleared first and set only on success.
 * @retval QZ_CFW_OK                 Read.
 * @retval QZ_CFW_E_INVALID          An output pointer is null.
 * @retval QZ_CFW_E_NO_FILE          @p path is null or the file cannot be opened.
 * @retval QZ_CFW_E_IO               The file is empty or cannot be read.
 * @retval QZ_CFW_E_NO_MEMORY        No memory for the file.
 * @retval QZ_CFW_E_PATTERN_MAGIC    Not a "QZFP" container.
 * @retval QZ_CFW_E_PATTERN_DIGEST   Format 1, or a format-2 digest that is missing or wrong.
 * @retval QZ_CFW_E_REPLY_TOO_LARGE  The part table lies outside the file.
 * @par Thread safety
 * Safe from any thread for distinct buffers. Needs no initialisation and no driver.
 */
QZ_API int32_t QZ_CALL ReadPatternFile(const char* path, QZ_CFW_PATTERN_FILE_HEADER** header, uint16_t* format,
                                       uint8_t** image, uint32_t* size);

/**
 * @brief The version of a container of any format (low 20 bits of its version word), read from its
 * first 32 bytes.
 * @param[in]  path     The file, an ANSI path.
 * @param[out] version  Receives the version; unchanged on failure.
 * @retval QZ_CFW_OK              Read.
 * @retval QZ_CFW_E_INVALID       @p version is null.
 * @retval QZ_CFW_E_NO_FILE       @p path is null or the file cannot be opened.
 * @retval QZ_CFW_E_IO            The file is shorter than its version word.
 * @retval QZ_CFW_E_PATTERN_MAGIC Not a "QZFP" container.
 * @par Thread safety
 * Safe from any thread for distinct buffers. Needs no initialisation and no driver.
 */
QZ_API int32_t QZ_CALL GetPatternFileVersion(const char* path, uint32_t* version);

/**
 * @brief Opens one part of an image of ReadPatternFile() in place: checks it, decrypts its body and
 * points @c header and @c body of @p part at them. A part can be opened once (it is decrypted in
 * place).
 * @param[in,out] part      The part's entry and image in, its header and body out.
 * @param[in]     typeMask  Entry types accepted, such as #QZ_CFW_PATTERN_ENTRY_APPLIST.
 * @retval QZ_CFW_OK                   Opened.
 * @retval QZ_CFW_E_INVALID            @p part or its image is null.
 * @retval QZ_CFW_E_NOT_READY          The entry's type is not in @p typeMask, or a reserved field
 *                                     is set: not a part to open (nothing done).
 * @retval QZ_CFW_E_REPLY_TOO_LARGE    The part's header or body lies outside the image.
 * @retval QZ_CFW_E_PATTERN_NOT_SEALED The part is not sealed.
 * @retval QZ_CFW_E_PATTERN_DECRYPT    The part cannot be decrypted.
 * @retval QZ_CFW_E_PATTERN_DAMAGED    Its digest does not match, or its lengths break the
 *                                     envelope's limits.
 * @par Thread safety
 * Safe from any thread for distinct buffers. Needs no initialisation and no driver.
 */
QZ_API int32_t QZ_CALL GetPatternSubPart(QZ_CFW_PATTERN_SUBPART* part, uint16_t typeMask);

/**
 * @brief Hands every item of an opened list part to @p fn: those of a list whose kind bits meet
 * @p kindMask and whose platform flags meet @p platformMask, in list order. A truncated item ends
 * the walk.
 * @param[in] header        The opened part's header (lengths in host order).
 * @param[in] body          Its decrypted body.
 * @param[in] platformMask  Platform bits; 0 hands over nothing.
 * @param[in] kindMask      List-kind bits.
 * @param[in] fn            Called once per item.
 * @param[in] context       Handed to @p fn.
 * @retval QZ_CFW_OK         No item applied, or @p fn's last result was 0.
 * @retval QZ_CFW_E_INVALID  @p header, @p body or @p fn is null.
 * @retval other             The last result of @p fn, or its first negative one.
 * @par Thread safety
 * Safe from any thread for distinct buffers. Needs no initialisation and no driver.
 */
QZ_API int32_t QZ_CALL addAppListPatterns(const QZ_CFW_PATTERN_PART_HEADER* header, const uint8_t* body,
                                          uint16_t platformMask, int32_t kindMask, PFN_APPLIST_ITEM fn,
                                          uintptr_t context);

/**
 * @brief Writes lists[i] as the plain list file paths[i], for each pair until @p count or the first
 * null one. A file is written whole (created or replaced); a short write removes it.
 * @param[in] lists  The lists.
 * @param[in] paths  The files, ANSI paths.
 * @param[in] count  Pairs at most.
 * @retval QZ_CFW_OK        Written; also when @p lists or @p paths is null (nothing written).
 * @retval QZ_CFW_E_NO_FILE A file cannot be created; the files before it stay written.
 * @retval QZ_CFW_E_IO      A write failed; the files before it stay written.
 * @par Thread safety
 * Safe from any thread for distinct buffers. Needs no initialisation and no driver.
 */
QZ_API int32_t QZ_CALL PutPatternSubPartNoEncFile(QZ_CFW_APPLIST* const* lists, const char* const* paths, int32_t count);

/**
 * @brief Seals @p count plain list files into one format-2 container with a SHA-1 container
 * digest, written whole (a short write removes it).
 * @param[in]  outputPath  The container, an ANSI path.
 * @param[out] entries     @p count blocks of the caller's, each receiving its part's table entry
 *                         (big-endian, as written).
 * @param[in]  inputPaths  The plain list files, each of 17 bytes or more.
 * @param[in]  count       The number of parts; 0 writes a container without parts.
 * @param[in]  version     The version (low 20 bits kept).
 * @retval QZ_CFW_OK          Written.
 * @retval QZ_CFW_E_INVALID   @p outputPath is null, or @p entries, @p inputPaths or one of their
 *                            elements is null while @p count is not 0.
 * @retval QZ_CFW_E_NO_FILE   An input file cannot be opened, or the container cannot be created.
 * @retval QZ_CFW_E_IO        An input file is empty or cannot be read, or a write failed.
 * @retval QZ_CFW_E_NO_MEMORY No memory.
 * @retval QZ_CFW_SEAL_FAILED An input file cannot be sealed (fewer than 17 bytes).
 * @par Thread safety
 * Safe from any thread for distinct buffers. Needs no initialisation and no driver.
 */
QZ_API int32_t QZ_CALL PutPatternEncFileAppList(const char* outputPath, QZ_CFW_PATTERN_ENTRY* const* entries,
                                                const char* const* inputPaths, uint32_t count, uint32_t version);
/** @} */

/** @defgroup qz_applist Application list commands and loading
 * @brief The WFP driver's application-list store. Not thread-safe: call these one at a time;
 * qzCfwChannelInitialize() first.
 * @{ */

/**
 * @brief Adds one item to the WFP driver's store.
 * @param[in] id       The item's identifier.
 * @param[in] hash20   SHA-1 of the program file, #QZ_CFW_APPLIST_HASH_SIZE bytes.
 * @param[in] name128  The program's name, #QZ_CFW_APPLIST_NAME_BYTES bytes of UTF-16.
 * @param[in] action   QZ_CFW_APPLIST_ACTION_*.
 * @retval QZ_CFW_OK                 Added, or gated.
 * @retval QZ_CFW_E_INVALID          @p hash20 or @p name128 is null.
 * @retval QZ_CFW_APPLIST_DUPLICATE  The driver holds the item already.
 * @retval other                     The channel statuses.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAppListAddItem(uint32_t id, const uint8_t* hash20, const uint16_t* name128, uint32_t action);

/**
 * @brief Deletes every item of the WFP driver's store.
 * @return #QZ_CFW_OK, or the channel statuses.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAppListAllDelete(void);

/**
 * @brief Tells the WFP driver that a list load starts.
 * @return #QZ_CFW_OK, or the channel statuses.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAppListLoadStart(void);

/**
 * @brief Tells the WFP driver that a list load finished, with the version it loaded (0: a load
 * that failed).
 * @param[in] version  The list version.
 * @return #QZ_CFW_OK, or the channel statuses.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAppListLoadFinish(uint32_t version);

/**
 * @brief Whether the WFP driver's application list is on.
 * @param[out] result  Receives the driver's 32-bit value (little-endian); written only on success.
 * @retval QZ_CFW_OK        Read, or gated (nothing written).
 * @retval QZ_CFW_E_INVALID @p result is null.
 * @retval other            The channel statuses.
 * @note Gated.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAppListIsEnable(uint32_t* result);

/**
 * @brief Switches the WFP driver's application list on or off.
 * @param[in] value  The driver's value.
 * @return #QZ_CFW_OK, or the channel statuses.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAppListEnable(uint32_t value);

/**
 * @brief Sets the WFP driver's two ask modes (the first request's negative status ends the call).
 * @param[in] firstMode   The first mode.
 * @param[in] secondMode  The second mode.
 * @return #QZ_CFW_OK, or the channel statuses.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAppListSetAskMode(uint16_t firstMode, uint16_t secondMode);

/**
 * @brief The WFP driver's white-list type.
 * @param[out] result  Receives the driver's 32-bit value (little-endian); written only on success.
 * @retval QZ_CFW_OK        Read.
 * @retval QZ_CFW_E_INVALID @p result is null.
 * @retval other            The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAppListGetWhiteListType(uint32_t* result);

/**
 * @brief Sets the WFP driver's white-list type.
 * @param[in] value  The driver's value.
 * @return #QZ_CFW_OK, or the channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAppListSetWhiteListType(uint32_t value);

/**
 * @brief Sets the WFP driver's application-list scan value.
 * @param[in] value  The driver's value.
 * @return #QZ_CFW_OK, or the channel statuses.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwSetAppListScanToMbd(uint32_t value);

/**
 * @brief The version of a list file (a container of any format), or with a null path the version
 * the driver has loaded.
 * @param[out] version  Receives the version; 0 on failure.
 * @param[in]  path     A container, or null for the driver's.
 * @retval QZ_CFW_OK              Read, or gated (nothing written).
 * @retval QZ_CFW_E_INVALID       @p version is null.
 * @retval QZ_CFW_E_NO_FILE       The file cannot be opened.
 * @retval QZ_CFW_E_IO            The file is shorter than its version word.
 * @retval QZ_CFW_E_PATTERN_MAGIC Not a "QZFP" container.
 * @retval other                  With a null path: the channel statuses.
 * @note Gated.
 * @par Thread safety
 * Safe from any thread. With a path it needs no initialisation; with null, qzCfwChannelInitialize()
 * first.
 */
QZ_API int32_t QZ_CALL qzCfwAppListGetPatternVer(uint32_t* version, const char* path);

/**
 * @brief The full path of the list file of highest version among the matches, as
 * qzCfwGetLastPatternFile() (containers of both formats count).
 * @param[in]  directory    The folder.
 * @param[in]  filePattern  A file name with wild cards.
 * @param[out] path         Receives the path, NUL-terminated; untouched on failure.
 * @param[in]  pathSize     The size of @p path in bytes.
 * @return As qzCfwGetLastPatternFile(); #QZ_CFW_OK when gated (nothing written).
 * @note Gated.
 * @par Thread safety
 * Safe from any thread. Needs no initialisation: only files are read.
 */
QZ_API int32_t QZ_CALL qzCfwAppListGetLastPatternFile(const char* directory, const char* filePattern, char* path,
                                                      uint32_t pathSize);

/** The most items the WFP driver's store may report; a larger count is refused with
 * #QZ_CFW_E_REPLY_TOO_LARGE before anything is allocated. */
#define QZ_CFW_APPLIST_DRIVER_ITEMS_MAX 1048576u

/**
 * @brief The items of the WFP driver's store (mutex "GetApplicationList").
 * @param[out] items  Receives @p count items, owned by the caller (free it with qzCfwFree()); none
 *                    allocated, and untouched, for a count of 0 or on failure.
 * @param[out] count  Receives the number of items; untouched on failure.
 * @retval QZ_CFW_OK        Read, or gated (nothing written).
 * @retval QZ_CFW_E_INVALID @p items or @p count is null.
 * @retval QZ_CFW_E_REPLY_TOO_LARGE The driver reports more than #QZ_CFW_APPLIST_DRIVER_ITEMS_MAX.
 * @retval positive         The Win32 error of a failed allocation or of the named mutex.
 * @retval other            The channel statuses.
 * @note Gated.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwGetAppListItems(QZ_CFW_APPLIST_DRIVER_ITEM** items, uint32_t* count);

/**
 * @brief Loads one list file into the WFP driver between load start and load finish; a null path
 * deletes every item.
 *
 * Takes the items of the lists whose kind meets the registry value "AppListKindOfInfo" (default 1)
 * and whose platform flags meet this system's platform bit. Items the driver holds already are
 * skipped. A failed part sends load finish with version 0.
 * @param[in] path  A format-2 container, or null.
 * @retval QZ_CFW_OK  Loaded, or deleted, or gated.
 * @retval other      As ReadPatternFile() and GetPatternSubPart() (the last part's status), or
 *                    qzCfwAppListAddItem()'s, or the channel statuses; a load that went well but
 *                    whose load finish the driver refused returns that refusal.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAppListLoadPatternFile(const char* path);

/**
 * @brief Loads the common list and then every "*.ptn" of the OEM directory into the WFP driver, in
 * one load; a null common path deletes every item.
 *
 * A common file that cannot be read or loaded stops the load; an OEM file that fails is logged
 * and skipped. Load finish carries the common file's version (0 when it failed).
 * @param[in] commonPath    The common list, or null.
 * @param[in] oemDirectory  The OEM folder, ending with a separator; null for none.
 * @retval QZ_CFW_OK           Loaded, or deleted.
 * @retval QZ_CFW_E_NO_MEMORY  No memory for the file list.
 * @retval other               The status of the last file taken, as qzCfwAppListLoadPatternFile(),
 *                             or the driver's refusal of load finish.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAppListLoadPatternFileEx(const char* commonPath, const char* oemDirectory);
/** @} */

/** @defgroup qz_appfilter Application filter
 * @brief The driver asks the service about a program's network access; the service answers.
 *
 * The questions arrive as events of type #QZ_CFW_EVT_APP_FILTER_1 (register a callback with
 * qzCfwSetEvent() before switching the filter on); answers may be pushed from any thread, the
 * event callback's included. qzCfwChannelInitialize() first.
 * @{ */
#define QZ_CFW_APPFILTER_ANSWER_1 1 /**< Answer 1 (its meaning is the driver's); needs both identifiers. */
#define QZ_CFW_APPFILTER_ANSWER_2 2 /**< Answer 2 (its meaning is the driver's); needs both identifiers. */
#define QZ_CFW_APPFILTER_ANSWER_3 3 /**< The only answer that needs no identifiers. */
#define QZ_CFW_APP_INFO_REPLY_SIZE 61 /**< The reply of qzCfwSetAppInfo(), in bytes (not handed back). */

#pragma pack(push, 1)
/** @brief The service's answer to one question of the driver (little-endian). */
typedef struct QZ_CFW_APPFILTER_ANSWER {
  uint32_t firstId;  /**< Both ids identify the question; non-zero for answers 1 and 2. */
  uint32_t secondId; /**< See firstId. */
  uint32_t answer;   /**< QZ_CFW_APPFILTER_ANSWER_*. */
  uint8_t rest[16];  /**< Passed to the driver unchanged. */
} QZ_CFW_APPFILTER_ANSWER;
#pragma pack(pop)
QZ_STATIC_ASSERT(sizeof(QZ_CFW_APPFILTER_ANSWER) == 28, "QZ_CFW_APPFILTER_ANSWER size");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPFILTER_ANSWER, secondId) == 4, "QZ_CFW_APPFILTER_ANSWER.secondId");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPFILTER_ANSWER, answer) == 8, "QZ_CFW_APPFILTER_ANSWER.answer");
QZ_STATIC_ASSERT(offsetof(QZ_CFW_APPFILTER_ANSWER, rest) == 12, "QZ_CFW_APPFILTER_ANSWER.rest");

/**
 * @brief Switches the application filter on: waits for the question event, switches the driver's
 * filter on and adds the resource-assignment monitor filters.
 *
 * Blocks for up to about 5 s while the event of #QZ_CFW_EVT_APP_FILTER_1 (which a registered
 * callback makes the event manager create) does not exist, and about a second per busy answer of
 * the driver. Any failure unregisters the #QZ_CFW_EVT_APP_FILTER_1 callback, also when called
 * from an event callback.
 * @retval QZ_CFW_OK                 On, or gated.
 * @retval QZ_CFW_APPFILTER_TIMEOUT  The question event did not appear: no callback was registered.
 * @retval QZ_CFW_E_DRIVER_BUSY      The driver stayed busy.
 * @retval other                     The channel statuses.
 * @note Gated.
 * @par Thread safety
 * Safe from any thread: switching on and off is serialised in the process, so the monitor filters
 * are present exactly while the filter is on. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwEnableAppFilter(void);

/**
 * @brief Switches the application filter off and removes the monitor filters.
 * @return #QZ_CFW_OK (also when gated), or the channel statuses.
 * @note Gated.
 * @par Thread safety
 * Safe from any thread: serialised with qzCfwEnableAppFilter(). Needs qzCfwChannelInitialize()
 * first.
 */
QZ_API int32_t QZ_CALL qzCfwDisableAppFilter(void);

/**
 * @brief Gives the driver the service's answer to one question.
 * @param[in] answer  The answer.
 * @retval QZ_CFW_OK        Given, or gated.
 * @retval QZ_CFW_E_INVALID @p answer is null, its answer is not 1 to 3, or answer 1 or 2 lacks an
 *                          identifier.
 * @retval other            The channel statuses.
 * @note Gated.
 * @par Thread safety
 * Safe from any thread, the event callback's included. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwPushAppFilterAskResult(const QZ_CFW_APPFILTER_ANSWER* answer);

/**
 * @brief Passes application data to the WFP driver as it is (the driver's reply is not handed
 * back).
 * @param[in] data    The data.
 * @param[in] length  Its length in bytes.
 * @retval QZ_CFW_OK        Sent.
 * @retval QZ_CFW_E_INVALID @p data is null.
 * @retval other            The channel statuses.
 * @par Thread safety
 * Safe from any thread. Needs qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwSetAppInfo(const void* data, uint32_t length);

/**
 * @brief Does nothing.
 * @retval QZ_CFW_OK  Always.
 * @par Thread safety
 * Safe from any thread. Needs no initialisation: no driver is asked.
 */
QZ_API int32_t QZ_CALL qzCfwGetAppInfo(void);
/** @} */

/** @defgroup qz_gss_records GSS rule records
 * @brief A GSS rule line parsed into the driver's binary form (#QZ_CFW_GSS_RULE), as the driver
 * and the GSS filters' provider data carry it.
 * @{ */
#define QZ_CFW_ADDR_KIND_ANY 0     /**< Address field: an empty field, any address. */
#define QZ_CFW_ADDR_KIND_NOT 1     /**< Address field: the "!" form, anything but the range. */
#define QZ_CFW_ADDR_KIND_RANGE 2   /**< Address field: a range (a single address is a range of one). */
#define QZ_CFW_ADDR_KIND_MACRO 3   /**< Address field: a named address list (a macro). */
#define QZ_CFW_ADDR_KIND_KEYWORD 4 /**< Address field: a built-in address keyword (QZ_CFW_ADDR_KW_*). */
#define QZ_CFW_ADDR_KW_LOCAL 0         /**< "%LocalIPAddress". */
#define QZ_CFW_ADDR_KW_NOT_LOCAL 1     /**< "%!LocalIPAddress". */
#define QZ_CFW_ADDR_KW_BROADCAST 2     /**< "%BroadcastIPAddress". */
#define QZ_CFW_ADDR_KW_LOCAL_NETWORK 3 /**< "%LocalNetwork". */
#define QZ_CFW_PORT_KIND_ANY 0   /**< Port field: any port. */
#define QZ_CFW_PORT_KIND_NOT 1   /**< Port field: anything but the range. */
#define QZ_CFW_PORT_KIND_RANGE 2 /**< Port field: a range (a single port is a range of one). */
#define QZ_CFW_PORT_KIND_MACRO 3 /**< Port field: a named port list (a macro). */
#define QZ_CFW_GSS_PROTO_ANY 1    /**< GSS protocol: any. */
#define QZ_CFW_GSS_PROTO_ICMP 2   /**< GSS protocol: ICMP. */
#define QZ_CFW_GSS_PROTO_TCP 3    /**< GSS protocol: TCP. */
#define QZ_CFW_GSS_PROTO_UDP 4    /**< GSS protocol: UDP. */
#define QZ_CFW_GSS_PROTO_TCPUDP 5 /**< GSS protocol: TCP and UDP. */
#define QZ_CFW_GSS_DIR_IN 1       /**< GSS direction: inbound. */
#define QZ_CFW_GSS_DIR_OUT 2      /**< GSS direction: outbound. */
#define QZ_CFW_GSS_DIR_ANY 3      /**< GSS direction: both. */
#define QZ_CFW_GSS_ACTION_ACCEPT 1 /**< GSS action: accept. */
#define QZ_CFW_GSS_ACTION_DROP 2   /**< GSS action: drop. */

/** @brief A macro definition held in the library's process memory; kind-3 specs point at one. */
struct QZ_CFW_MACRO;

#pragma pack(push, 1)

/** @brief An IPv4 range; addresses are host-order integers, the first dotted octet the most
 * significant byte. */
typedef struct QZ_CFW_IPV4_RANGE {
  uint32_t low;  /**< The low end. */
  uint32_t high; /**< The high end. */
} QZ_CFW_IPV4_RANGE;

/** @brief An address field of a GSS rule. */
typedef struct QZ_CFW_ADDR_SPEC {
  uint32_t kind;         /**< QZ_CFW_ADDR_KIND_*. */
  uint8_t reserved0[4];  /**< 0. */
  union {
    QZ_CFW_IPV4_RANGE range;    /**< Kinds 1 and 2. */
    uint16_t keyword;           /**< Kind 4: QZ_CFW_ADDR_KW_*. */
    struct QZ_CFW_MACRO* macro; /**< Kind 3: the macro, in this process's memory. */
  };
  uint8_t reserved1[24]; /**< Room for IPv6; the parser writes IPv4 only. */
} QZ_CFW_ADDR_SPEC;

/** @brief A port range. */
typedef struct QZ_CFW_PORT_RANGE {
  uint16_t low;  /**< The low end. */
  uint16_t high; /**< The high end. */
} QZ_CFW_PORT_RANGE;

/** @brief A port field of a GSS rule (for ICMP, the type or the code). */
typedef struct QZ_CFW_PORT_SPEC {
  uint32_t kind;        /**< QZ_CFW_PORT_KIND_*. */
  uint8_t reserved0[4]; /**< 0. */
  union {
    QZ_CFW_PORT_RANGE range;    /**< Kinds 1 and 2. */
    struct QZ_CFW_MACRO* macro; /**< Kind 3: the macro, in this process's memory. */
  };
} QZ_CFW_PORT_SPEC;

/** @brief The event field of a GSS rule. */
typedef struct QZ_CFW_EVENT_SPEC {
  uint16_t mask; /**< 0: no event; else 1 << (class - 1). */
  uint16_t code; /**< The event's code. */
  char name[64]; /**< The event's name, NUL-terminated. */
} QZ_CFW_EVENT_SPEC;

/** @brief A parsed GSS rule line; the caller zero-fills it. Fields are named after their position in
 * the line (field 2, the rule type, and field 15, the content, are not stored). */
typedef struct QZ_CFW_GSS_RULE {
  uint32_t protocol;        /**< Field 3: QZ_CFW_GSS_PROTO_*. */
  uint8_t reserved0[4];     /**< 0. */
  QZ_CFW_ADDR_SPEC srcAddr; /**< Field 4: the initiating side of the flow. */
  QZ_CFW_ADDR_SPEC dstAddr; /**< Field 5: the other side. */
  QZ_CFW_PORT_SPEC srcPort; /**< Field 6; ICMP: the type. */
  QZ_CFW_PORT_SPEC dstPort; /**< Field 7; ICMP: the code. */
  uint32_t direction;       /**< Field 8: QZ_CFW_GSS_DIR_*. */
  uint32_t number9;         /**< Field 9; numbers 9, 10, 11 and 13 belong to the driver. */
  uint32_t number10;        /**< Field 10, the driver's. */
  uint32_t number11;        /**< Field 11, the driver's. */
  uint32_t action;          /**< Field 12: QZ_CFW_GSS_ACTION_*. */
  uint32_t number13;        /**< Field 13, the driver's. */
  QZ_CFW_EVENT_SPEC event;  /**< Field 14: the event the driver raises. */
  uint8_t reserved1[4];     /**< 0. */
  uint64_t reserved2;       /**< 0. */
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
/** @} */

/** @defgroup qz_rule_records Rules and their filters
 * @brief The ACL and Teredo rule records of qzCfwAddRuleEx(), and the records the library and
 * the driver exchange about rules. Numbers are little-endian.
 * @{ */
#define QZ_CFW_RULE_TYPE_MACRO 1     /**< Rule type: a macro definition. */
#define QZ_CFW_RULE_TYPE_MACRO_GSS 2 /**< Rule type: a GSS macro definition (the firewall pattern's). */
#define QZ_CFW_RULE_TYPE_ACL 4       /**< Rule type: an ACL rule. */
#define QZ_CFW_RULE_TYPE_GSS 8       /**< Rule type: a GSS rule. */
#define QZ_CFW_RULE_TYPE_TEREDO 12   /**< Rule type: a Teredo rule. */

#define QZ_CFW_ACL_FAMILY_V4 2          /**< Rule family: IPv4 only (another value: both). */
#define QZ_CFW_ACL_FAMILY_V6 23         /**< Rule family: IPv6 only. */
#define QZ_CFW_ACL_PROTO_ANY 0xFFFFFFFFu /**< Rule protocol: any (else an IP protocol number). */
#define QZ_CFW_ACL_PROTO_TCPUDP 0x10000u /**< Rule protocol: TCP and UDP. */
#define QZ_CFW_ACL_DIR_IN 1             /**< Rule direction: inbound only (another value: both). */
#define QZ_CFW_ACL_DIR_OUT 2            /**< Rule direction: outbound only. */

#define QZ_CFW_ACL_ADDR_ANY 1    /**< Address field: any address. */
#define QZ_CFW_ACL_ADDR_SINGLE 2 /**< Address field: one address. */
#define QZ_CFW_ACL_ADDR_MASK 3   /**< Address field: an IPv4 address and mask. */
#define QZ_CFW_ACL_ADDR_PREFIX 4 /**< Address field: an address and prefix length. */
#define QZ_CFW_ACL_ADDR_RANGE 5  /**< Address field: a range. */
#define QZ_CFW_ACL_ADDR_TAGGED 6 /**< Address field: passed on as a kind with its tag. */
#define QZ_CFW_ACL_ADDR_NONE 7   /**< Address field: no address (the rule adds no filter for it). */

#define QZ_CFW_ACL_PORT_ANY 1      /**< Port field: any port. */
#define QZ_CFW_ACL_PORT_SINGLE 2   /**< Port field: one port. */
#define QZ_CFW_ACL_PORT_RANGE 3    /**< Port field: a range. */
#define QZ_CFW_ACL_PORT_LIST 4     /**< Port field: a list of ports and ranges. */
#define QZ_CFW_ACL_PORT_LIST_MAX 16 /**< Items of a port list at most. */

#define QZ_CFW_ACL_PATH_CHARS 261 /**< An application path field: 260 characters and a NUL. */
#define QZ_CFW_ACL_HASH_SIZE 20   /**< An application hash: SHA-1. */
#define QZ_CFW_RULE_SET_EMERGENCY 0xFFFF /**< The emergency rule set: its rule 1 also installs the emergency lock. */

#pragma pack(push, 1)

/** @brief An address field of an ACL rule. IPv4 addresses are u32 with the first octet most
 * significant. */
typedef struct QZ_CFW_ACL_ADDR {
  uint32_t kind;   /**< QZ_CFW_ACL_ADDR_*. */
  uint32_t tag;    /**< Passed to the driver. */
  uint32_t family; /**< 2 or 23; other values defer to the rule's family. */
  uint8_t address[16]; /**< The address, or the low end of a range. */
  uint8_t reserved[4]; /**< 0. */
  uint8_t extra[16]; /**< Kind 3: the IPv4 mask (u32); kind 4: the prefix length (first byte); kind 5: the high end. */
} QZ_CFW_ACL_ADDR;

/** @brief A port, a range, or an item of a port list. */
typedef struct QZ_CFW_ACL_PORT_ITEM {
  uint32_t tag;  /**< Passed to the driver. */
  uint16_t low;  /**< The port, or the low end of the range. */
  uint16_t high; /**< The high end of the range. */
} QZ_CFW_ACL_PORT_ITEM;

/** @brief The port list of a #QZ_CFW_ACL_PORT of kind 4. */
typedef struct QZ_CFW_ACL_PORT_ITEM_LIST {
  uint16_t count; /**< Items used, at most #QZ_CFW_ACL_PORT_LIST_MAX. */
  QZ_CFW_ACL_PORT_ITEM items[QZ_CFW_ACL_PORT_LIST_MAX]; /**< The items. */
} QZ_CFW_ACL_PORT_ITEM_LIST;

/** @brief A port field of an ACL rule. The member types are named outside the union: C++ allows no
 * type declared inside an anonymous union. */
typedef struct QZ_CFW_ACL_PORT {
  uint32_t kind; /**< QZ_CFW_ACL_PORT_*. */
  union {
    QZ_CFW_ACL_PORT_ITEM single;    /**< Kinds 2 and 3: low is the port, or the low end of the range. */
    QZ_CFW_ACL_PORT_ITEM_LIST list; /**< Kind 4. */
  };
} QZ_CFW_ACL_PORT;

/** @brief The ACL rule record of qzCfwAddRuleEx() with #QZ_CFW_ADD_RULE_EX_ACL. */
typedef struct QZ_CFW_ACL_RULE {
  uint32_t family;               /**< QZ_CFW_ACL_FAMILY_V4 or _V6 only; any other value both. */
  uint32_t protocol;             /**< An IP protocol number, #QZ_CFW_ACL_PROTO_ANY or #QZ_CFW_ACL_PROTO_TCPUDP. */
  uint32_t direction;            /**< QZ_CFW_ACL_DIR_IN or _OUT only; any other value both. */
  QZ_CFW_ACL_ADDR localAddress;  /**< The local address field. */
  QZ_CFW_ACL_ADDR remoteAddress; /**< The remote address field. */
  QZ_CFW_ACL_PORT localPort;     /**< The local port field. */
  QZ_CFW_ACL_PORT remotePort;    /**< The remote port field. */
  uint32_t option1;              /**< Passed to the driver (low byte). */
  uint32_t option2;              /**< Passed to the driver (low byte). */
  uint16_t value1;               /**< Passed to the driver. */
  uint8_t reserved0[2];          /**< 0. */
  uint16_t value2;               /**< Passed to the driver. */
  char label[64];                /**< At most 63 characters and a NUL, passed to the driver. */
  uint16_t appPath[QZ_CFW_ACL_PATH_CHARS]; /**< The application's DOS path (drive letter, colon, path), UTF-16 and NUL-terminated; empty for none. */
  uint8_t appHash[QZ_CFW_ACL_HASH_SIZE];   /**< SHA-1 of the application; all zero for none. */
} QZ_CFW_ACL_RULE;

/** @brief The Teredo rule record of qzCfwAddRuleEx() with #QZ_CFW_ADD_RULE_EX_TEREDO: the ACL rule
 * with the driver flag inserted before option1. */
typedef struct QZ_CFW_TEREDO_RULE {
  uint32_t family;               /**< As in #QZ_CFW_ACL_RULE. */
  uint32_t protocol;             /**< As in #QZ_CFW_ACL_RULE. */
  uint32_t direction;            /**< As in #QZ_CFW_ACL_RULE. */
  QZ_CFW_ACL_ADDR localAddress;  /**< As in #QZ_CFW_ACL_RULE. */
  QZ_CFW_ACL_ADDR remoteAddress; /**< As in #QZ_CFW_ACL_RULE. */
  QZ_CFW_ACL_PORT localPort;     /**< As in #QZ_CFW_ACL_RULE. */
  QZ_CFW_ACL_PORT remotePort;    /**< As in #QZ_CFW_ACL_RULE. */
  uint32_t driverFlag;           /**< 1: also install the rule in the driver; else it lives only as filters. */
  uint32_t option1;              /**< As in #QZ_CFW_ACL_RULE. */
  uint32_t option2;              /**< As in #QZ_CFW_ACL_RULE. */
  uint16_t value1;               /**< As in #QZ_CFW_ACL_RULE. */
  uint8_t reserved0[2];          /**< 0. */
  uint16_t value2;               /**< As in #QZ_CFW_ACL_RULE. */
  char label[64];                /**< As in #QZ_CFW_ACL_RULE. */
  uint16_t appPath[QZ_CFW_ACL_PATH_CHARS]; /**< As in #QZ_CFW_ACL_RULE. */
  uint8_t appHash[QZ_CFW_ACL_HASH_SIZE];   /**< As in #QZ_CFW_ACL_RULE. */
} QZ_CFW_TEREDO_RULE;

/** @brief The address range a filter context gives the driver. */
typedef struct QZ_CFW_ACL_RANGE {
  uint32_t tag;        /**< The address field's tag (0 for kinds 1 and 6). */
  uint32_t lowFamily;  /**< The family of the low end, 2 or 23. */
  uint8_t low[16];     /**< The low end. */
  uint32_t highFamily; /**< The family of the high end. */
  uint8_t high[16];    /**< The high end. */
} QZ_CFW_ACL_RANGE;

/** @brief The provider data of every ACL and Teredo filter, where the driver's callouts find the
 * rule. Source and destination follow the traffic: inbound, the source is the remote side. */
typedef struct QZ_CFW_FILTER_CONTEXT {
  uint16_t ruleSet;     /**< The rule set. */
  uint16_t ruleIndex;   /**< The rule index. */
  uint8_t direction;    /**< The rule's direction field (low byte). */
  uint32_t family;      /**< The rule's family field. */
  uint32_t protocol;    /**< The rule's protocol field. */
  uint8_t srcAddrKind;  /**< The source address field's kind. */
  uint8_t srcAddrTag;   /**< The source address field's tag (kind 6), else 0. */
  uint8_t dstAddrKind;  /**< The destination address field's kind. */
  uint8_t dstAddrTag;   /**< The destination address field's tag (kind 6), else 0. */
  uint32_t srcPortKind; /**< The source port field's kind. */
  uint32_t dstPortKind; /**< The destination port field's kind. */
  uint8_t srcPortAny;   /**< 1 when the source port field is "any". */
  uint8_t dstPortAny;   /**< 1 when the destination port field is "any". */
  uint8_t option1;      /**< The rule's option1 (low byte). */
  uint8_t option2;      /**< The rule's option2 (low byte). */
  uint16_t value1;      /**< The rule's value1. */
  uint16_t value2;      /**< The rule's value2. */
  char label[64];       /**< The rule's label. */
  uint8_t pathWithoutHash; /**< 1 when the rule has an application path and an all-zero hash. */
  QZ_CFW_ACL_RANGE srcRange; /**< The source address range of this filter. */
  QZ_CFW_ACL_RANGE dstRange; /**< The destination address range of this filter. */
  QZ_CFW_ACL_PORT_ITEM srcPort; /**< The source port element of this filter (all zero: any). */
  QZ_CFW_ACL_PORT_ITEM dstPort; /**< The destination port element of this filter. */
  uint8_t appHash[QZ_CFW_ACL_HASH_SIZE]; /**< The rule's application hash. */
  uint8_t hasPath;        /**< 1 when the rule has an application path. */
  uint16_t filterNumber;  /**< 1 for the rule's first filter, then 2, 3, ... */
  uint16_t directionPass; /**< 0 inbound, 1 outbound. */
  uint16_t appPath[QZ_CFW_ACL_PATH_CHARS]; /**< The application path, lower-cased. */
} QZ_CFW_FILTER_CONTEXT;

/** @brief The request record of most rule requests to the driver, and the reply of qzCfwShowRule(). */
typedef struct QZ_CFW_RULE_REQUEST {
  uint32_t reserved0;  /**< 0. */
  uint16_t ruleSet;    /**< The rule set (0: every set, where a request allows it). */
  uint16_t ruleIndex;  /**< The rule index (0: every index, where a request allows it). */
  uint16_t rangeStart; /**< The first index of a range request. */
  uint16_t rangeEnd;   /**< The last index of a range request. */
  uint16_t ruleType;   /**< QZ_CFW_RULE_TYPE_* (0: every type, where a request allows it). */
  char text[2304];     /**< The rule text, NUL-terminated (#QZ_CFW_RULE_TEXT_MAX bytes). */
  uint32_t cursor;     /**< qzCfwShowRule(): where the walk is, and in the reply where it goes on (0: done). */
  uint8_t reserved1[526]; /**< 0. */
} QZ_CFW_RULE_REQUEST;

#define QZ_CFW_FILTER_ID_MAX 8192 /**< Filter identifiers in one #QZ_CFW_FILTER_ID_LIST at most. */
/** @brief The driver's reply naming a rule's filters. */
typedef struct QZ_CFW_FILTER_ID_LIST {
  uint32_t count;  /**< The identifiers in this reply. */
  uint8_t more;    /**< Non-zero while the driver holds further identifiers: ask again. */
  uint8_t reserved[3]; /**< 0. */
  uint64_t ids[QZ_CFW_FILTER_ID_MAX]; /**< The filters' engine identifiers; the first 0 ends the list. */
} QZ_CFW_FILTER_ID_LIST;

/** @brief A GSS rule as the driver and the GSS filters' provider data carry it. */
typedef struct QZ_CFW_GSS_REQUEST {
  uint32_t ruleSet;   /**< The rule set. */
  uint32_t ruleIndex; /**< The rule index. */
  uint32_t ruleType;  /**< #QZ_CFW_RULE_TYPE_GSS. */
  char text[2304];    /**< The rule line, NUL-terminated. */
  uint16_t direction;    /**< Of the filter being added; 0 when sent to the driver. */
  uint16_t filterNumber; /**< Of the filter being added; 0 when sent to the driver. */
  QZ_CFW_GSS_RULE rule;  /**< The parsed line. */
} QZ_CFW_GSS_REQUEST;

#define QZ_CFW_NT_PATH_CHARS 361 /**< An NT path field: 360 characters and a NUL. */
/** @brief A Teredo rule as the driver receives it. */
typedef struct QZ_CFW_TEREDO_REQUEST {
  uint8_t reserved[16];     /**< 0. */
  uint32_t hasApp;          /**< 1 when the rule names an application. */
  uint32_t hasPath;         /**< 1 when the rule has an application path. */
  uint32_t pathWithoutHash; /**< 1 when the rule has a path and an all-zero hash. */
  uint32_t one;             /**< 1. */
  uint16_t ntPath[QZ_CFW_NT_PATH_CHARS]; /**< The application path with its drive as an NT device name, UTF-16; empty when it cannot be converted. */
  uint16_t ruleSet;         /**< The rule set. */
  uint16_t ruleIndex;       /**< The rule index. */
  QZ_CFW_TEREDO_RULE rule;  /**< The rule, its application path lower-cased. */
} QZ_CFW_TEREDO_REQUEST;

/** @brief The helper request of the rule commands. */
typedef struct QZ_CFW_HELPER_REQUEST {
  char name[64]; /**< "FTP". */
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
/** @} */

/** @defgroup qz_rules Rule commands
 * @brief Rule sets, ACL and Teredo rules as records, GSS rules and macro definitions as text lines.
 *
 * A rule is named by its rule set, index and type (QZ_CFW_RULE_TYPE_*). ACL and Teredo rules and
 * GSS rules become filters of the filtering engine, each rule's filters added in one transaction;
 * the driver keeps the link between a rule and its filters, and deleting a rule asks it for them.
 * GSS exception rules take the indexes 1 to the exception limit (qzCfwGetGssExceptLimit()), other
 * GSS rules the indexes above it.
 *
 * Not thread-safe: call the rule commands (and the pattern loaders, which use them) one at a time.
 * They need qzCfwChannelInitialize() first.
 * @{ */
#define QZ_CFW_RULE_TEXT_MAX 2304   /**< The text field's size, NUL included: a text holds 2303 characters at most. */
#define QZ_CFW_ADD_RULE_EX_ACL 1    /**< qzCfwAddRuleEx() type of an ACL rule (#QZ_CFW_ACL_RULE). */
#define QZ_CFW_ADD_RULE_EX_TEREDO 6 /**< qzCfwAddRuleEx() type of a Teredo rule (#QZ_CFW_TEREDO_RULE). */

/**
 * @brief Declares a rule set for the next batch of qzCfwAddRuleEx() rules: the order of declaration
 * decides the weights of their filters.
 *
 * The first declaration after a rule was converted starts a new order. Nothing is sent to a driver.
 * @param[in] ruleSet  The rule set; not 0.
 * @param[in] type     The rule type; not #QZ_CFW_RULE_TYPE_GSS, #QZ_CFW_RULE_TYPE_MACRO or
 *                     #QZ_CFW_RULE_TYPE_MACRO_GSS.
 * @retval QZ_CFW_OK        Declared, or gated.
 * @retval QZ_CFW_E_INVALID Rule set 0, or one of those types.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAddRuleSet(uint16_t ruleSet, uint16_t type);

/**
 * @brief Adds a macro definition (a type with bit 0 or 1) or a GSS rule line (a type with bit 3).
 *
 * A macro goes to the driver and into the library's macro list. A GSS rule is parsed, checked by
 * the driver (rules with content) and converted into filters of the filtering engine; an exception
 * rule (no content field) is also kept in the library's exception store. For any other type the
 * driver is only asked whether the rule exists.
 * @param[in] ruleSet      The rule set.
 * @param[in] index        The rule index (GSS: see the exception limit above).
 * @param[in] type         QZ_CFW_RULE_TYPE_*.
 * @param[in] text         The line, NUL-terminated, fewer than #QZ_CFW_RULE_TEXT_MAX characters.
 * @param     unused       Not used.
 * @param     unusedValue  Not used.
 * @retval QZ_CFW_OK                  Added.
 * @retval QZ_CFW_E_INVALID           @p text is null.
 * @retval QZ_CFW_E_TEXT_TOO_LONG     The text has #QZ_CFW_RULE_TEXT_MAX characters or more.
 * @retval QZ_CFW_E_NO_MEMORY         No memory for the driver's reply.
 * @retval QZ_CFW_RULE_EXISTS         The driver holds filters for the rule, or the exception index
 *                                    is taken.
 * @retval QZ_CFW_RULE_NO_FILTERS     A type that is neither macro nor GSS, and no such rule exists.
 * @retval QZ_CFW_RULE_SYNTAX_ERROR   The GSS line does not parse, or a second line follows it (a
 *                                    line end alone is allowed and not kept).
 * @retval QZ_CFW_RULE_COMMENT_LINE   The line is a comment; nothing added.
 * @retval QZ_CFW_RULE_EMPTY_LINE     The line is empty; nothing added.
 * @retval QZ_CFW_RULE_INDEX_RANGE    The index is on the wrong side of the exception limit (an
 *                                    exception rule also refuses index 0).
 * @retval QZ_CFW_E_TOO_BIG           The rule's fields expand to too many filters.
 * @retval QZ_CFW_GSS_CONVERT_FAILED  The filtering engine did not take the rule's filters.
 * @retval other                      The channel statuses (the driver refusing the macro or the
 *                                    GSS check).
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAddRule(uint16_t ruleSet, uint16_t index, uint16_t type, const char* text, void* unused,
                                    uint32_t unusedValue);

/**
 * @brief Adds an ACL or a Teredo rule: converts it into filters of the filtering engine (one per
 * combination of direction, family, protocol, address and port it allows, all in one
 * transaction), and sends a Teredo rule whose driver flag is 1 to the driver as well.
 *
 * The first rule of a batch (after qzCfwAddRuleSet()) asks the driver for its FTP helper. Rule 1
 * of #QZ_CFW_RULE_SET_EMERGENCY also installs the emergency lock. While the registry value
 * "DisableACL" is 1 (read until it is, then for the life of the process), nothing is converted and
 * the result is #QZ_CFW_OK. A Teredo rule the driver does not take, or whose path cannot be
 * converted, takes its filters back.
 * @param[in] ruleSet  The rule set.
 * @param[in] index    The rule index.
 * @param[in] type     #QZ_CFW_ADD_RULE_EX_ACL or #QZ_CFW_ADD_RULE_EX_TEREDO.
 * @param[in] rule     A #QZ_CFW_ACL_RULE or #QZ_CFW_TEREDO_RULE, copied.
 * @retval QZ_CFW_OK          Added, or gated, or ACL rules are disabled.
 * @retval QZ_CFW_E_INVALID   @p rule is null, another type, a rule the filtering engine did not
 *                            take (nothing of it stays), or a Teredo application path whose drive
 *                            or NT form is too long.
 * @retval QZ_CFW_E_NO_MEMORY No memory for the driver's reply.
 * @retval QZ_CFW_RULE_EXISTS The driver holds filters for the rule.
 * @retval other              Teredo with driver flag 1: the driver's refusal, as the channel
 *                            statuses.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwAddRuleEx(uint16_t ruleSet, uint16_t index, uint16_t type, const void* rule);

/**
 * @brief Deletes a rule set in the driver and the filters of its rules (best effort: the driver's
 * status is not used; rule set 0 with type 0 or 4 also drops the FTP helper). Type 0 also takes
 * the set's macros, as the driver forgets them, and the GSS interception filters once no GSS rule
 * is left. A filter the engine would not delete is tried again by the next deletion command.
 * @param[in] ruleSet  The rule set (0: every set).
 * @param[in] type     The rule type (0: every type); not #QZ_CFW_RULE_TYPE_GSS,
 *                     #QZ_CFW_RULE_TYPE_MACRO or #QZ_CFW_RULE_TYPE_MACRO_GSS.
 * @retval QZ_CFW_OK        Done, or gated.
 * @retval QZ_CFW_E_INVALID One of those types.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwDelRuleSet(uint16_t ruleSet, uint16_t type);

/**
 * @brief Deletes one rule: the filters the driver names for it and, by type, the GSS exception
 * rules, the macros, the emergency lock (rule 1 of #QZ_CFW_RULE_SET_EMERGENCY) and the driver's
 * copy of a Teredo rule.
 *
 * A GSS type with index 0 deletes every exception rule (a Teredo rule, type 12, touches none);
 * all of set 0, index 0 and a type of 0 or 4 also drop the FTP helper. A macro is deleted by
 * asking the driver to delete the rule's range. Filter deletions are best effort (logged).
 * @param[in] ruleSet  The rule set.
 * @param[in] index    The rule index.
 * @param[in] type     QZ_CFW_RULE_TYPE_*.
 * @retval QZ_CFW_OK    Done (deleting a rule that does not exist is not an error).
 * @retval QZ_CFW_E_IO  An emergency-lock filter could not be deleted (its identifier is kept for
 *                      the next deletion), or the driver named more filters than one rule can
 *                      hold (131072).
 * @retval other        A macro the driver would not delete (kept), or #QZ_CFW_RULE_TYPE_TEREDO
 *                      only, on Windows 7: the channel statuses of the driver's Teredo state or
 *                      Teredo deletion.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwDelRule(uint16_t ruleSet, uint16_t index, uint16_t type);

/**
 * @brief Deletes the rules @p start to @p end of a set, of every type: their filters and, as the
 * driver forgets them, their macros. Best effort: the driver's status is not used.
 * @param[in] ruleSet  The rule set.
 * @param[in] start    The first index.
 * @param[in] end      The last index.
 * @retval QZ_CFW_OK  Always.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwDelRuleRange(uint16_t ruleSet, uint16_t start, uint16_t end);

/**
 * @brief Deletes the ACL or GSS rules @p start to @p end of a set, as qzCfwInternalDelRuleRangeEx().
 * @param[in] ruleSet  The rule set.
 * @param[in] start    The first index.
 * @param[in] end      The last index.
 * @param[in] type     #QZ_CFW_RULE_TYPE_ACL or #QZ_CFW_RULE_TYPE_GSS.
 * @retval QZ_CFW_OK                 Done, or gated.
 * @retval QZ_CFW_E_RANGE_RULE_TYPE  Another type.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwDelRuleRangeEx(uint16_t ruleSet, uint16_t start, uint16_t end, uint32_t type);

/**
 * @brief Deletes the rules @p start to @p end of a set and type: their filters, for GSS rules the
 * exception rules of the range, and for type 0 or a macro type the macros of the range once the
 * driver says it forgot them. Best effort: driver failures are logged.
 * @param[in] ruleSet  The rule set.
 * @param[in] start    The first index.
 * @param[in] end      The last index.
 * @param[in] type     QZ_CFW_RULE_TYPE_*.
 * @retval QZ_CFW_OK  Always.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwInternalDelRuleRangeEx(uint16_t ruleSet, uint16_t start, uint16_t end, uint16_t type);

/**
 * @brief Reads one rule back from the driver into the caller's record; repeated calls walk the
 * rules of a scope.
 *
 * With `*cursor` 0 a walk starts: rule set 0 and index 0 read every rule, rule set 0 with an index
 * that index of every set, a set with index 0 every rule of the set (the seed is written back to
 * `*cursor`). The reply's cursor field says where the next call goes on: copy it into `*cursor`;
 * 0 after the last rule.
 * @param[in]     ruleSet  The rule set (0: every set).
 * @param[in]     index    The rule index (0: every index).
 * @param[in]     type     The rule type (0: every type).
 * @param[in,out] cursor   The walk's position.
 * @param[in]     out      `*out` is the caller's #QZ_CFW_RULE_REQUEST, which receives the rule (its
 *                         text always terminated); nothing is allocated.
 * @retval QZ_CFW_OK              Read, or gated.
 * @retval QZ_CFW_E_INVALID       @p cursor, @p out or `*out` is null.
 * @retval QZ_CFW_RULE_NO_FILTERS No (further) rule in the scope.
 * @retval other                  The channel statuses.
 * @note Gated.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL qzCfwShowRule(uint16_t ruleSet, uint16_t index, uint16_t type, uint32_t* cursor,
                                     QZ_CFW_RULE_REQUEST** out);

/**
 * @brief Deletes the filters a driver reply names, then the GSS stream filters when no GSS filter
 * is left (GSS types), then the macros of the type (type 0: #QZ_CFW_RULE_TYPE_MACRO).
 * @param[in] type  QZ_CFW_RULE_TYPE_*, or 0.
 * @param[in] list  The reply.
 * @retval QZ_CFW_OK        Done (each failed deletion is logged).
 * @retval QZ_CFW_E_INVALID @p list is null.
 * @par Thread safety
 * Not thread-safe: call the rule, pattern and application-list commands one at a time. Needs
 * qzCfwChannelInitialize() first.
 */
QZ_API int32_t QZ_CALL _rule_filter_delete(uint16_t type, const QZ_CFW_FILTER_ID_LIST* list);
/** @} */

#ifdef __cplusplus
}
#endif
#endif
