/*
 * tavrix.h: the C interface of TAVRIX (libtavrix.so, pkg-config "tavrix", CMake "tavrix::c").
 * Valid C11 and C++. Every name starts with TAVRIX.
 *
 * NAMING RULE
 *   A kit type T becomes TAVRIX<T>; its operation op becomes the function TAVRIX<T>_<op>. The
 *   object runtime's selector for op is op plus its argument names; in C the arguments simply
 *   follow in the same order, after the handle, so the selector's argument names are dropped:
 *   setKeyT:d:info:key:sKey:completionHandler: is TAVRIXDeviceManager_setKey(t, d, info, key,
 *   keySize, sKey, sKeySize, fn, user, op). Further rules:
 *     - initWith...:  is TAVRIX<T>_new (handles) or TAVRIX<T>_make (plain value structs);
 *     - doCopy...:    is TAVRIX<T>_copy (tasks) or TAVRIX<T>_make (a value struct is a plain copy);
 *     - field getters of value structs are the struct's members; of tasks, TAVRIX<Kind>_<field>;
 *     - isEqual: / hash / description are TAVRIX<T>_isEqual / _hash / _description;
 *     - completionHandler: is the pair (fn, user) plus an optional TAVRIXOperation** out;
 *     - enumeration constants are TAVRIX<Enum>_<NAME> (the kit's name, upper case);
 *     - C has no overloading, so endScan with a message keeps its argument name:
 *       endScanErrorMessage: is TAVRIXIOSNFCHelper_endScanErrorMessage.
 *
 * SELECTOR -> C FUNCTION
 *   TAVRIXIOSNFCHelper
 *     initWithCallback:                    TAVRIXIOSNFCHelper_new (+ a reader platform handle)
 *     startScan                            TAVRIXIOSNFCHelper_startScan
 *     endScan                              TAVRIXIOSNFCHelper_endScan
 *     endScanErrorMessage:                 TAVRIXIOSNFCHelper_endScanErrorMessage
 *     cancel                               TAVRIXIOSNFCHelper_cancel
 *     lockPassword:                        TAVRIXIOSNFCHelper_lock
 *     unlockPassword:                      TAVRIXIOSNFCHelper_unlock
 *     setKeyPassword:sKey:                 TAVRIXIOSNFCHelper_setKey
 *     customDataOperationConfig:customData: TAVRIXIOSNFCHelper_customDataOperation
 *     byteArrayToNSDataData:               TAVRIXIOSNFCHelper_byteArrayToNSData
 *     nsDataToByteArrayData:               TAVRIXIOSNFCHelper_nsDataToByteArray
 *   TAVRIXIOSNFCCallbacks (struct of function pointers)
 *     discoveredId:isNew:rssi:             .discovered
 *     finished                             .finished
 *     chargingRes:level:                   .charging
 *     controllingRes:progress:ctrl:        .controlling
 *     setKeyRes:password:                  .setKey
 *     customDataRes:config:data:           .customData
 *   TAVRIXDeviceManager (shared, deviceManager: no instance is needed in C)
 *     doInitT:completionHandler:                    TAVRIXDeviceManager_init
 *     getRssiT:d:completionHandler:                 TAVRIXDeviceManager_getRssi
 *     getInfoT:d:completionHandler:                 TAVRIXDeviceManager_getInfo
 *     selectT:d:type:completionHandler:             TAVRIXDeviceManager_select
 *     getVersionT:d:key:completionHandler:          TAVRIXDeviceManager_getVersion
 *     getChargeLevelT:d:key:completionHandler:      TAVRIXDeviceManager_getChargeLevel
 *     controlT:d:key:ctrl:completionHandler:        TAVRIXDeviceManager_control
 *     getControlProgressT:d:key:completionHandler:  TAVRIXDeviceManager_getControlProgress
 *     setKeyT:d:info:key:sKey:completionHandler:    TAVRIXDeviceManager_setKey
 *     setParametersT:d:key:p:completionHandler:     TAVRIXDeviceManager_setParameters
 *     getLogT:d:key:completionHandler:              TAVRIXDeviceManager_getLog
 *     encKey:info:                                  TAVRIXDeviceManager_enc
 *     toFixed16Input:                               TAVRIXDeviceManager_toFixed16
 *   TAVRIXNFCHelper
 *     initWithCallback:                    TAVRIXNFCHelper_new (with the host's getNFCTag)
 *     processParameter:completionHandler:  TAVRIXNFCHelper_process
 *     getNFCTagParameter:completionHandler: the TAVRIXGetNFCTagFn given to TAVRIXNFCHelper_new,
 *                                          answered with TAVRIXCompletion_tag / _fail
 *     setTaskTask:                         TAVRIXNFCHelper_setTask
 *   TAVRIXNFCCallbacks (struct of function pointers)
 *     onDiscoveredInfo:rssi:               .onDiscovered
 *     onFinished                           .onFinished
 *   TAVRIXNFCTag
 *     transceiveData:completionHandler:    TAVRIXNFCTag_transceive (on any tag); a host tag
 *                                          implements it with the TAVRIXTransceiveFn given to
 *                                          TAVRIXNFCTag_new, answered with
 *                                          TAVRIXCompletion_bytes / _fail
 *   TAVRIXCommonTask and the six kinds (one handle type, TAVRIXCommonTask)
 *     password, userType, onSelectError    TAVRIXCommonTask_password / _userType / _onSelectError
 *     isEqual:, hash, description          TAVRIXCommonTask_isEqual / _hash / _description
 *     a host subclass (password, userType, onSelectError overridden): TAVRIXCommonTask_new
 *     initWithPassword:userType:ctrl:ignoreProgress:chargeCallback:controlCallback:
 *                                          TAVRIXControlTask_new   (doCopy...: _copy)
 *     initWithPassword:userType:sKey:callback:         TAVRIXSetKeyTask_new (_copy)
 *     initWithPassword:userType:parameters:callback:   TAVRIXSetParametersTask_new (_copy)
 *     initWithPassword:userType:callback:              TAVRIXGetLogTask_new (_copy)
 *     initWithPassword:userType:callback:              TAVRIXGetVersionTask_new (_copy)
 *     initWithPassword:userType:data:index:callback:   TAVRIXCallFunctionTask_new (_copy)
 *     field getters                        TAVRIX<Kind>_<field>, e.g. TAVRIXControlTask_ctrl
 *     callback fields (blocks)             TAVRIXTaskCallback handles, TAVRIXTaskCallback_new*
 *   Value classes (plain structs)
 *     TAVRIXDevice initWithS: / doCopyS:   TAVRIXDevice_make;    shiftC: TAVRIXDevice_shift
 *     TAVRIXDeviceInfo initWithId:isNew:   TAVRIXDeviceInfo_make
 *     TAVRIXDeviceLog initWithTimestamp:username:ctrl:         TAVRIXDeviceLog_make
 *     TAVRIXChargeLevel initWithLevel:complete:                TAVRIXChargeLevel_make
 *     TAVRIXControlProgress initWithProgress:complete:         TAVRIXControlProgress_make
 *     TAVRIXParameters initWithMethod:clampingVoltage:totalMotorRuntime:p1:p2:
 *                                                              TAVRIXParameters_make
 *     isEqual:, hash, description          TAVRIX<Value>_isEqual / _hash / _description
 *   Enumerations TAVRIXMet, TAVRIXCV, TAVRIXCtrl, TAVRIXUserType, TAVRIXCustomDataConfig,
 *   TAVRIXResult
 *     constant properties (lock, unlock)   TAVRIXCtrl_LOCK, TAVRIXCtrl_UNLOCK, ...
 *     values, entries                      TAVRIX<Enum>_values(&count)
 *     value, name, ordinal                 TAVRIX<Enum>_value / _name / _ordinal
 *     hash, compareToOther:, isEqual:      TAVRIX<Enum>_hash, TAVRIX<Enum>_compareTo, C's ==
 *     description                          TAVRIX<Enum>_name
 *     fromValueValue:                      TAVRIX<Enum>_fromValue (Met, CV, Ctrl, UserType)
 *     fromNameName:                        TAVRIXCustomDataConfig_fromName
 *   Platform services
 *     platformGetCurrentTimestamp          TAVRIXPlatformServices_platformGetCurrentTimestamp
 *     platformGetName                      TAVRIXPlatformServices_platformGetName
 *   The binding's own types
 *     data object (NSData)                 TAVRIXData
 *     byte array                           const uint8_t* + size_t
 *     word list / object array             const uint32_t* / const T* + size_t count
 *     pair (first, second)                 (TAVRIXResult result, const T* value or NULL)
 *     number boxes (TAVRIXUInt or nil)     const uint32_t* or NULL
 *     error hierarchy, cancellation        int error codes, TAVRIXError, TAVRIXOperation_cancel
 *
 * ERRORS
 *   Functions that can fail return an int: TAVRIX_OK (0) or a negative TAVRIX_ERROR_* code, and
 *   give their results through out-pointers, which are written only on success. The message of
 *   the last failure on the calling thread (the kit's own text, such as "Custom data size must
 *   be 56") is TAVRIXError_lastMessage(). Pure functions that cannot fail return their value
 *   directly. No C++ exception leaves the library and nothing in it aborts the host.
 *
 * ASYNCHRONOUS OPERATIONS
 *   They take a completion function, a void* user passed back unchanged, and an optional
 *   TAVRIXOperation** out. The completion is called exactly once if and only if the call
 *   returned TAVRIX_OK, from a host-call thread (never from inside the call itself), with
 *   error == NULL and the result pair on success. Values passed to a completion (structs, word
 *   lists, texts) are valid only during the call: copy what you keep. error != NULL means:
 *     - code TAVRIX_CANCELLED (0): the operation was cancelled through TAVRIXOperation_cancel;
 *       message is the cancellation's message, or NULL when it had none;
 *     - code TAVRIX_ERROR_INVALID_ARGUMENT: the kit rejected an argument when it ran, with its
 *       message (for example "Key length must be 16 bytes (128 bits)"); nothing was sent;
 *     - another negative code: any other failure inside the kit.
 *   With an error the result is TAVRIXResult_ERROR and the value NULL.
 *
 * THE HOST'S SIDE OF AN EXCHANGE
 *   A host-implemented tag (TAVRIXNFCTag_new) and a host-supplied getNFCTag receive a
 *   TAVRIXCompletion token, which the host answers exactly once, from any thread and at any
 *   time (also from inside the call), with a value or with an error. A second answer, an answer
 *   after the kit stopped waiting (the operation was cancelled) or an unknown token returns
 *   TAVRIX_ERROR_ALREADY_COMPLETED and changes nothing. Tokens are never reused.
 *
 * OWNERSHIP
 *   Every handle made by a *_new, *_copy or *_as* function, or handed out through an out
 *   pointer, belongs to the caller and is released with the matching *_free (free functions
 *   accept NULL). Handles passed into a call are borrowed: the kit keeps its own reference to
 *   what it needs later (a tag under a running command, a task made pending, a platform), so
 *   such a handle may be freed as soon as the call returns. Strings and arrays passed in are
 *   copied before the call returns. Strings and arrays returned from a handle
 *   (TAVRIXCommonTask_password, TAVRIXData_bytes) live as long as that handle.
 *   The exception are the objects through which the kit calls the host: a host-implemented
 *   TAVRIXNFCTag, a TAVRIXTaskCallback or host TAVRIXCommonTask made by its *_new, a
 *   TAVRIXNFCHelper and a TAVRIXIOSNFCHelper. Freeing one of these is how the host says it no
 *   longer listens: keep it as long as its functions should be called.
 *
 * THREADS (the runtime contract of every exported interface: C, Objective-C and, through C,
 * Python; bindings/README.md points here)
 *   Every function may be called from any thread. One runtime per process, owned by the binding
 *   library and never torn down (a host may free everything and exit while work still ends),
 *   runs everything else:
 *     - the kit's pool: max(2, hardware threads) threads, fixed. It runs the kit's own work
 *       (commands, engine runs, re-arm waits) and never any host code.
 *     - host-call threads: every call into the host (completions, IOSNFCCallbacks, NFCCallbacks,
 *       task callbacks, onSelectError, a host tag's transceive, a host getNFCTag) runs on them.
 *       The set is elastic: a thread starts whenever all are busy, and one idle for 2 s exits.
 *       Calls for one object come one at a time, in order (an engine's run, its task callbacks
 *       and its completion count as one object; so does one DeviceManager operation; calls of one
 *       TAVRIXTaskCallback never overlap either); calls for different objects may come at the
 *       same time on different threads. Never the host's own
 *       thread: hand user-interface work over to it.
 *     - a simulated reader: one thread of its own per reader, for its delegate calls and
 *       completions; a libnfc reader likewise.
 *   The C++ IOSNFCHelper keeps a small pool of its own unless the host hands it an executor;
 *   the bindings hand it the kit's pool and call the host through the host-call threads.
 *
 *   A host call MAY block, for as long as it likes: relaying one tag's exchange to another tag,
 *   or waiting for another operation's completion, is a real use. Blocked host calls hold only
 *   host-call threads, so no number of them starves the kit's work; only the object whose call
 *   blocks waits (its later calls queue behind it).
 *
 *   A completion or callback never runs inside the call that started the operation, whatever
 *   thread made that call (a host-call thread included): chaining operations from inside a
 *   completion, under the host's own lock, is safe.
 *
 *   When *_free of one of the objects through which the kit calls the host returns, none of its
 *   functions is running (unless *_free was called from inside one of them) and none will be
 *   called again; exchanges the host still holds for a freed tag or engine fail, and operations
 *   still running on a freed TAVRIXNFCHelper are cancelled without their completions being
 *   called. Every other completion is always called, also when the handles involved were freed
 *   meanwhile. Freeing any handle is allowed anywhere: from inside one of its own callbacks,
 *   inside another object's host call, or on a reader's thread. What must wait (an adapter's
 *   run, a reader's thread) is torn down on a host-call thread after the call in progress has
 *   returned; nothing aborts and nothing waits for itself.
 */
#ifndef TAVRIX_HOST_BINDING_TAVRIX_H
#define TAVRIX_HOST_BINDING_TAVRIX_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(TAVRIX_BUILDING_LIBRARY)
#define TAVRIX_API __attribute__((visibility("default")))
#else
#define TAVRIX_API
#endif

/* Enumerations are int-sized in both languages. In C++ they get int as their fixed underlying
 * type, so that any int a host passes (from C, or through a foreign-function interface) is a
 * valid value of the type, and the binding can reject it instead of meeting undefined
 * behaviour. */
#ifdef __cplusplus
#define TAVRIX_ENUM(name) enum name : int
#else
#define TAVRIX_ENUM(name) enum name
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------ */
/* Errors                                                                                     */

#define TAVRIX_OK 0
/* In a TAVRIXError of a completion: the operation was cancelled. */
#define TAVRIX_CANCELLED 0
/* The kit rejected an argument (wrong key length, wrong custom-data size, empty array...). */
#define TAVRIX_ERROR_INVALID_ARGUMENT (-1)
/* A required handle or pointer is NULL. */
#define TAVRIX_ERROR_NULL_ARGUMENT (-2)
/* A TAVRIXCompletion answered twice, after its operation ended, or never issued. */
#define TAVRIX_ERROR_ALREADY_COMPLETED (-3)
#define TAVRIX_ERROR_NO_MEMORY (-4)
/* A file or device could not be used (simulated lock state files, libnfc readers). */
#define TAVRIX_ERROR_IO (-5)
/* The object does not offer this operation (a task field of another kind). */
#define TAVRIX_ERROR_WRONG_KIND (-6)
/* Any other failure inside the kit. */
#define TAVRIX_ERROR_INTERNAL (-7)

/* A fixed description of an error code ("invalid argument", ...); never NULL. */
TAVRIX_API const char* TAVRIXError_string(int code);
/* The message of the last failing call on this thread, "" when none; valid until the next call
 * into the library on this thread. */
TAVRIX_API const char* TAVRIXError_lastMessage(void);

/* Passed to completions; valid during the call. */
typedef struct TAVRIXError {
  int32_t code;        /* TAVRIX_CANCELLED or a TAVRIX_ERROR_* code */
  const char* message; /* may be NULL for a cancellation without message */
} TAVRIXError;

/* ------------------------------------------------------------------------------------------ */
/* Enumerations: constants carry the kit's codes (Result: its ordinal). 0 is no constant of    */
/* Met, CV, Ctrl, UserType and CustomDataConfig; where a value may be absent, 0 means absent,  */
/* and the lookups return 0 for "no such constant". Functions given something that is not a    */
/* constant return NULL (name), -1 (ordinal) or 0.                                              */

/* clang-format off */
typedef TAVRIX_ENUM(TAVRIXMet) {
  TAVRIXMet_SINGLE = 1,
  TAVRIXMet_VOLTAGE = 2,
  TAVRIXMet_TIMER = 3
} TAVRIXMet;

typedef TAVRIX_ENUM(TAVRIXCV) {
  TAVRIXCV_LOW = 3000,
  TAVRIXCV_MEDIUM = 3300,
  TAVRIXCV_HIGH = 3600
} TAVRIXCV;

typedef TAVRIX_ENUM(TAVRIXCtrl) {
  TAVRIXCtrl_NONE = 0,
  TAVRIXCtrl_LOCK = 1,
  TAVRIXCtrl_UNLOCK = 2
} TAVRIXCtrl;

typedef TAVRIX_ENUM(TAVRIXUserType) {
  TAVRIXUserType_NONE = 0,
  TAVRIXUserType_NORMAL = 1,
  TAVRIXUserType_SUPERVISOR = 254
} TAVRIXUserType;

typedef TAVRIX_ENUM(TAVRIXCustomDataConfig) {
  TAVRIXCustomDataConfig_WRITE = 1,
  TAVRIXCustomDataConfig_READ = 2
} TAVRIXCustomDataConfig;

typedef TAVRIX_ENUM(TAVRIXResult) {
  TAVRIXResult_OK = 0,
  TAVRIXResult_ERROR = 1,
  TAVRIXResult_UNAUTHORIZED = 2
} TAVRIXResult;
/* clang-format on */

/* The constants in declaration order; *count receives their number. */
TAVRIX_API const TAVRIXMet* TAVRIXMet_values(size_t* count);
TAVRIX_API const char* TAVRIXMet_name(TAVRIXMet e);
TAVRIX_API int32_t TAVRIXMet_ordinal(TAVRIXMet e);
TAVRIX_API uint8_t TAVRIXMet_value(TAVRIXMet e);
TAVRIX_API int32_t TAVRIXMet_hash(TAVRIXMet e);
TAVRIX_API int32_t TAVRIXMet_compareTo(TAVRIXMet a, TAVRIXMet b);
TAVRIX_API TAVRIXMet TAVRIXMet_fromValue(uint8_t value);

TAVRIX_API const TAVRIXCV* TAVRIXCV_values(size_t* count);
TAVRIX_API const char* TAVRIXCV_name(TAVRIXCV e);
TAVRIX_API int32_t TAVRIXCV_ordinal(TAVRIXCV e);
TAVRIX_API uint16_t TAVRIXCV_value(TAVRIXCV e);
TAVRIX_API int32_t TAVRIXCV_hash(TAVRIXCV e);
TAVRIX_API int32_t TAVRIXCV_compareTo(TAVRIXCV a, TAVRIXCV b);
TAVRIX_API TAVRIXCV TAVRIXCV_fromValue(uint16_t value);

TAVRIX_API const TAVRIXCtrl* TAVRIXCtrl_values(size_t* count);
TAVRIX_API const char* TAVRIXCtrl_name(TAVRIXCtrl e);
TAVRIX_API int32_t TAVRIXCtrl_ordinal(TAVRIXCtrl e);
TAVRIX_API uint8_t TAVRIXCtrl_value(TAVRIXCtrl e);
TAVRIX_API int32_t TAVRIXCtrl_hash(TAVRIXCtrl e);
TAVRIX_API int32_t TAVRIXCtrl_compareTo(TAVRIXCtrl a, TAVRIXCtrl b);
TAVRIX_API TAVRIXCtrl TAVRIXCtrl_fromValue(uint8_t value);

TAVRIX_API const TAVRIXUserType* TAVRIXUserType_values(size_t* count);
TAVRIX_API const char* TAVRIXUserType_name(TAVRIXUserType e);
TAVRIX_API int32_t TAVRIXUserType_ordinal(TAVRIXUserType e);
TAVRIX_API uint8_t TAVRIXUserType_value(TAVRIXUserType e);
TAVRIX_API int32_t TAVRIXUserType_hash(TAVRIXUserType e);
TAVRIX_API int32_t TAVRIXUserType_compareTo(TAVRIXUserType a, TAVRIXUserType b);
TAVRIX_API TAVRIXUserType TAVRIXUserType_fromValue(uint8_t value);

TAVRIX_API const TAVRIXCustomDataConfig* TAVRIXCustomDataConfig_values(size_t* count);
TAVRIX_API const char* TAVRIXCustomDataConfig_name(TAVRIXCustomDataConfig e);
TAVRIX_API int32_t TAVRIXCustomDataConfig_ordinal(TAVRIXCustomDataConfig e);
TAVRIX_API uint32_t TAVRIXCustomDataConfig_value(TAVRIXCustomDataConfig e);
TAVRIX_API int32_t TAVRIXCustomDataConfig_hash(TAVRIXCustomDataConfig e);
TAVRIX_API int32_t TAVRIXCustomDataConfig_compareTo(TAVRIXCustomDataConfig a,
                                                    TAVRIXCustomDataConfig b);
/* Exact and case-sensitive: "READ" gives READ, "Read" and NULL give 0. */
TAVRIX_API TAVRIXCustomDataConfig TAVRIXCustomDataConfig_fromName(const char* name);

TAVRIX_API const TAVRIXResult* TAVRIXResult_values(size_t* count);
TAVRIX_API const char* TAVRIXResult_name(TAVRIXResult e);
TAVRIX_API int32_t TAVRIXResult_ordinal(TAVRIXResult e);
TAVRIX_API int32_t TAVRIXResult_hash(TAVRIXResult e);
TAVRIX_API int32_t TAVRIXResult_compareTo(TAVRIXResult a, TAVRIXResult b);

/* ------------------------------------------------------------------------------------------ */
/* Values: plain structs. _isEqual and _hash are the kit's equality and hash code; a NULL      */
/* pointer stands for an absent value (equal only to NULL, hash 0, text "null"). _description  */
/* writes the kit's text form like snprintf: at most size - 1 bytes and a terminating NUL      */
/* (nothing when buf is NULL or size is 0), and returns the length of the whole text.          */

typedef struct TAVRIXDevice {
  uint32_t s;
} TAVRIXDevice;

typedef struct TAVRIXDeviceInfo {
  uint64_t id;
  bool isNew;
} TAVRIXDeviceInfo;

typedef struct TAVRIXDeviceLog {
  uint64_t timestamp;
  const char* username; /* UTF-8; NULL reads as "" */
  TAVRIXCtrl ctrl;      /* TAVRIXCtrl_NONE when absent */
} TAVRIXDeviceLog;

typedef struct TAVRIXChargeLevel {
  uint16_t level;
  bool complete;
} TAVRIXChargeLevel;

typedef struct TAVRIXControlProgress {
  uint16_t progress;
  bool complete;
} TAVRIXControlProgress;

typedef struct TAVRIXParameters {
  TAVRIXMet method;
  TAVRIXCV clampingVoltage;
  uint16_t totalMotorRuntime;
  uint16_t p1;
  uint16_t p2;
} TAVRIXParameters;

TAVRIX_API TAVRIXDevice TAVRIXDevice_make(uint32_t s);
/* s + 4·c modulo 2^32: the byte address of mailbox word c. */
TAVRIX_API uint32_t TAVRIXDevice_shift(const TAVRIXDevice* d, uint16_t c);
TAVRIX_API bool TAVRIXDevice_isEqual(const TAVRIXDevice* a, const TAVRIXDevice* b);
TAVRIX_API int32_t TAVRIXDevice_hash(const TAVRIXDevice* v);
TAVRIX_API size_t TAVRIXDevice_description(const TAVRIXDevice* v, char* buf, size_t size);

TAVRIX_API TAVRIXDeviceInfo TAVRIXDeviceInfo_make(uint64_t id, bool isNew);
TAVRIX_API bool TAVRIXDeviceInfo_isEqual(const TAVRIXDeviceInfo* a, const TAVRIXDeviceInfo* b);
TAVRIX_API int32_t TAVRIXDeviceInfo_hash(const TAVRIXDeviceInfo* v);
TAVRIX_API size_t TAVRIXDeviceInfo_description(const TAVRIXDeviceInfo* v, char* buf, size_t size);

/* The struct borrows `username`. */
TAVRIX_API TAVRIXDeviceLog TAVRIXDeviceLog_make(uint64_t timestamp, const char* username,
                                                TAVRIXCtrl ctrl);
TAVRIX_API bool TAVRIXDeviceLog_isEqual(const TAVRIXDeviceLog* a, const TAVRIXDeviceLog* b);
TAVRIX_API int32_t TAVRIXDeviceLog_hash(const TAVRIXDeviceLog* v);
TAVRIX_API size_t TAVRIXDeviceLog_description(const TAVRIXDeviceLog* v, char* buf, size_t size);

TAVRIX_API TAVRIXChargeLevel TAVRIXChargeLevel_make(uint16_t level, bool complete);
TAVRIX_API bool TAVRIXChargeLevel_isEqual(const TAVRIXChargeLevel* a, const TAVRIXChargeLevel* b);
TAVRIX_API int32_t TAVRIXChargeLevel_hash(const TAVRIXChargeLevel* v);
TAVRIX_API size_t TAVRIXChargeLevel_description(const TAVRIXChargeLevel* v, char* buf, size_t size);

TAVRIX_API TAVRIXControlProgress TAVRIXControlProgress_make(uint16_t progress, bool complete);
TAVRIX_API bool TAVRIXControlProgress_isEqual(const TAVRIXControlProgress* a,
                                              const TAVRIXControlProgress* b);
TAVRIX_API int32_t TAVRIXControlProgress_hash(const TAVRIXControlProgress* v);
TAVRIX_API size_t TAVRIXControlProgress_description(const TAVRIXControlProgress* v, char* buf,
                                                    size_t size);

TAVRIX_API TAVRIXParameters TAVRIXParameters_make(TAVRIXMet method, TAVRIXCV clampingVoltage,
                                                  uint16_t totalMotorRuntime, uint16_t p1,
                                                  uint16_t p2);
TAVRIX_API bool TAVRIXParameters_isEqual(const TAVRIXParameters* a, const TAVRIXParameters* b);
TAVRIX_API int32_t TAVRIXParameters_hash(const TAVRIXParameters* v);
TAVRIX_API size_t TAVRIXParameters_description(const TAVRIXParameters* v, char* buf, size_t size);

/* ------------------------------------------------------------------------------------------ */
/* The platform's data object (NSData): immutable bytes shared by reference, so that the kit   */
/* can hand a host back "the very object" it passed.                                           */

typedef struct TAVRIXData TAVRIXData;

/* A new object holding a copy of `size` bytes (bytes may be NULL when size is 0). */
TAVRIX_API int TAVRIXData_new(const uint8_t* bytes, size_t size, TAVRIXData** out);
/* A new handle on the same object. */
TAVRIX_API int TAVRIXData_copy(const TAVRIXData* data, TAVRIXData** out);
TAVRIX_API void TAVRIXData_free(TAVRIXData* data);
TAVRIX_API size_t TAVRIXData_length(const TAVRIXData* data);
/* NULL for an empty object; valid as long as the handle. */
TAVRIX_API const uint8_t* TAVRIXData_bytes(const TAVRIXData* data);
/* Whether two handles refer to the same object (not merely equal bytes). */
TAVRIX_API bool TAVRIXData_isSame(const TAVRIXData* a, const TAVRIXData* b);

/* ------------------------------------------------------------------------------------------ */
/* Cancellation handles and completion tokens                                                 */

typedef struct TAVRIXOperation TAVRIXOperation;

/* Cancels the operation if it is still running: its completion then receives
 * TAVRIX_CANCELLED with `message` (copied; NULL for none). Cancelling a finished operation
 * does nothing. */
TAVRIX_API int TAVRIXOperation_cancel(TAVRIXOperation* op, const char* message);
/* Releases the handle; the operation goes on and still completes. */
TAVRIX_API void TAVRIXOperation_free(TAVRIXOperation* op);

/* Issued by the kit to a host-implemented tag or getNFCTag; answered exactly once. */
typedef uint64_t TAVRIXCompletion;

typedef struct TAVRIXNFCTag TAVRIXNFCTag;

/* Answers a transceive with the tag's answer (an empty answer is a failed exchange). */
TAVRIX_API int TAVRIXCompletion_bytes(TAVRIXCompletion completion, const uint8_t* data,
                                      size_t size);
/* Answers a getNFCTag with a tag, or NULL for none. The kit keeps its own reference. */
TAVRIX_API int TAVRIXCompletion_tag(TAVRIXCompletion completion, const TAVRIXNFCTag* tag);
/* Answers either kind with an error (message copied, may be NULL): the step fails. */
TAVRIX_API int TAVRIXCompletion_fail(TAVRIXCompletion completion, const char* message);

/* ------------------------------------------------------------------------------------------ */
/* NFCTag: one raw exchange with the lock's tag front end.                                    */

/* Called on a host-call thread for every exchange (it may block, see THREADS); answer with
 * TAVRIXCompletion_bytes or _fail. */
typedef void (*TAVRIXTransceiveFn)(void* user, const uint8_t* data, size_t size,
                                   TAVRIXCompletion completion);

/* A tag implemented by the host. After TAVRIXNFCTag_free the function is no longer called and
 * further exchanges of the kit with this tag fail. */
TAVRIX_API int TAVRIXNFCTag_new(TAVRIXTransceiveFn transceive, void* user, TAVRIXNFCTag** out);
TAVRIX_API void TAVRIXNFCTag_free(TAVRIXNFCTag* tag);

/* data is NULL exactly when there is no answer (error != NULL). */
typedef void (*TAVRIXBytesCompletionFn)(void* user, const TAVRIXError* error, const uint8_t* data,
                                        size_t size);
/* One raw exchange with any tag (a simulated lock's, a host's): the tag's answer, empty for a
 * failed exchange, or an error when the tag raised one. */
TAVRIX_API int TAVRIXNFCTag_transceive(const TAVRIXNFCTag* tag, const uint8_t* data, size_t size,
                                       TAVRIXBytesCompletionFn fn, void* user,
                                       TAVRIXOperation** op);

/* ------------------------------------------------------------------------------------------ */
/* DeviceManager: the lock's commands. t is the tag, d the device; key and sKey are byte       */
/* arrays (16 bytes; the kit rejects other lengths through the completion).                    */

typedef void (*TAVRIXResultCompletionFn)(void* user, const TAVRIXError* error, TAVRIXResult result);
typedef void (*TAVRIXDeviceCompletionFn)(void* user, const TAVRIXError* error, TAVRIXResult result,
                                         const TAVRIXDevice* value);
typedef void (*TAVRIXUIntCompletionFn)(void* user, const TAVRIXError* error, TAVRIXResult result,
                                       const uint32_t* value);
typedef void (*TAVRIXDeviceInfoCompletionFn)(void* user, const TAVRIXError* error,
                                             TAVRIXResult result, const TAVRIXDeviceInfo* value);
/* words is NULL exactly when the value is absent (an empty list is a non-NULL words, count 0). */
typedef void (*TAVRIXWordsCompletionFn)(void* user, const TAVRIXError* error, TAVRIXResult result,
                                        const uint32_t* words, size_t count);
typedef void (*TAVRIXChargeLevelCompletionFn)(void* user, const TAVRIXError* error,
                                              TAVRIXResult result, const TAVRIXChargeLevel* value);
typedef void (*TAVRIXControlProgressCompletionFn)(void* user, const TAVRIXError* error,
                                                  TAVRIXResult result,
                                                  const TAVRIXControlProgress* value);
/* logs is NULL exactly when the value is absent. */
typedef void (*TAVRIXDeviceLogsCompletionFn)(void* user, const TAVRIXError* error,
                                             TAVRIXResult result, const TAVRIXDeviceLog* logs,
                                             size_t count);

TAVRIX_API int TAVRIXDeviceManager_init(const TAVRIXNFCTag* t, TAVRIXDeviceCompletionFn fn,
                                        void* user, TAVRIXOperation** op);
TAVRIX_API int TAVRIXDeviceManager_getRssi(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                           TAVRIXUIntCompletionFn fn, void* user,
                                           TAVRIXOperation** op);
TAVRIX_API int TAVRIXDeviceManager_getInfo(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                           TAVRIXDeviceInfoCompletionFn fn, void* user,
                                           TAVRIXOperation** op);
TAVRIX_API int TAVRIXDeviceManager_select(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                          TAVRIXUserType type, TAVRIXResultCompletionFn fn,
                                          void* user, TAVRIXOperation** op);
TAVRIX_API int TAVRIXDeviceManager_getVersion(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                              const uint8_t* key, size_t keySize,
                                              TAVRIXWordsCompletionFn fn, void* user,
                                              TAVRIXOperation** op);
TAVRIX_API int TAVRIXDeviceManager_getChargeLevel(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                                  const uint8_t* key, size_t keySize,
                                                  TAVRIXChargeLevelCompletionFn fn, void* user,
                                                  TAVRIXOperation** op);
TAVRIX_API int TAVRIXDeviceManager_control(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                           const uint8_t* key, size_t keySize, TAVRIXCtrl ctrl,
                                           TAVRIXResultCompletionFn fn, void* user,
                                           TAVRIXOperation** op);
TAVRIX_API int TAVRIXDeviceManager_getControlProgress(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                                      const uint8_t* key, size_t keySize,
                                                      TAVRIXControlProgressCompletionFn fn,
                                                      void* user, TAVRIXOperation** op);
TAVRIX_API int TAVRIXDeviceManager_setKey(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                          const TAVRIXDeviceInfo* info, const uint8_t* key,
                                          size_t keySize, const uint8_t* sKey, size_t sKeySize,
                                          TAVRIXResultCompletionFn fn, void* user,
                                          TAVRIXOperation** op);
TAVRIX_API int TAVRIXDeviceManager_setParameters(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                                 const uint8_t* key, size_t keySize,
                                                 const TAVRIXParameters* p,
                                                 TAVRIXResultCompletionFn fn, void* user,
                                                 TAVRIXOperation** op);
TAVRIX_API int TAVRIXDeviceManager_getLog(const TAVRIXNFCTag* t, const TAVRIXDevice* d,
                                          const uint8_t* key, size_t keySize,
                                          TAVRIXDeviceLogsCompletionFn fn, void* user,
                                          TAVRIXOperation** op);
/* The session key: key (16 bytes) applied to the lock's identity; out receives 16 bytes. */
TAVRIX_API int TAVRIXDeviceManager_enc(const uint8_t* key, size_t keySize,
                                       const TAVRIXDeviceInfo* info, uint8_t out[16]);
/* The password's UTF-8 bytes cut or zero-padded to 16. */
TAVRIX_API int TAVRIXDeviceManager_toFixed16(const char* input, uint8_t out[16]);

/* ------------------------------------------------------------------------------------------ */
/* Tasks. One handle type for the six kinds and host-made tasks. Text fields are UTF-8;        */
/* userType may be TAVRIXUserType_NONE. Callback fields are TAVRIXTaskCallback handles (NULL:   */
/* no callback); a task compares its callbacks by identity, so two tasks built with the same    */
/* callback handles and equal fields are equal. Getters on a task of another kind return        */
/* TAVRIX_ERROR_WRONG_KIND.                                                                     */

typedef struct TAVRIXCommonTask TAVRIXCommonTask;
typedef struct TAVRIXTaskCallback TAVRIXTaskCallback;

/* clang-format off */
typedef TAVRIX_ENUM(TAVRIXTaskKind) {
  TAVRIXTaskKind_HOST = 0, /* made by TAVRIXCommonTask_new */
  TAVRIXTaskKind_CONTROL = 1,
  TAVRIXTaskKind_SET_KEY = 2,
  TAVRIXTaskKind_SET_PARAMETERS = 3,
  TAVRIXTaskKind_GET_LOG = 4,
  TAVRIXTaskKind_GET_VERSION = 5,
  TAVRIXTaskKind_CALL_FUNCTION = 6
} TAVRIXTaskKind;
/* clang-format on */

/* Task callbacks, called on the engine's thread; values valid during the call. */
typedef void (*TAVRIXChargeCallbackFn)(void* user, TAVRIXResult result,
                                       const TAVRIXChargeLevel* level);
typedef void (*TAVRIXControlCallbackFn)(void* user, TAVRIXResult result,
                                        const TAVRIXControlProgress* progress);
typedef void (*TAVRIXResultCallbackFn)(void* user, TAVRIXResult result);
typedef void (*TAVRIXLogCallbackFn)(void* user, TAVRIXResult result, const TAVRIXDeviceLog* logs,
                                    size_t count);
typedef void (*TAVRIXWordsCallbackFn)(void* user, TAVRIXResult result, const uint32_t* words,
                                      size_t count);

/* One callback object each; the kind must fit the field it is given to. */
TAVRIX_API int TAVRIXTaskCallback_newCharge(TAVRIXChargeCallbackFn fn, void* user,
                                            TAVRIXTaskCallback** out);
TAVRIX_API int TAVRIXTaskCallback_newControl(TAVRIXControlCallbackFn fn, void* user,
                                             TAVRIXTaskCallback** out);
TAVRIX_API int TAVRIXTaskCallback_newResult(TAVRIXResultCallbackFn fn, void* user,
                                            TAVRIXTaskCallback** out);
TAVRIX_API int TAVRIXTaskCallback_newLog(TAVRIXLogCallbackFn fn, void* user,
                                         TAVRIXTaskCallback** out);
TAVRIX_API int TAVRIXTaskCallback_newWords(TAVRIXWordsCallbackFn fn, void* user,
                                           TAVRIXTaskCallback** out);
/* Freeing the handle a TAVRIXTaskCallback_new* function made stops the function for good, also
 * in tasks that hold the callback; a handle from a task's getter only releases itself. */
TAVRIX_API void TAVRIXTaskCallback_free(TAVRIXTaskCallback* callback);
/* Whether two handles are the same callback object (identity, as tasks compare them). */
TAVRIX_API bool TAVRIXTaskCallback_isSame(const TAVRIXTaskCallback* a, const TAVRIXTaskCallback* b);

/* A host task: password, userType and onSelectError are the host's. The engine runs only the
 * kit's six kinds; a run given a host task ends without running it. */
typedef void (*TAVRIXSelectErrorFn)(void* user);
TAVRIX_API int TAVRIXCommonTask_new(const char* password, TAVRIXUserType userType,
                                    TAVRIXSelectErrorFn onSelectError, void* user,
                                    TAVRIXCommonTask** out);
TAVRIX_API void TAVRIXCommonTask_free(TAVRIXCommonTask* task);
TAVRIX_API TAVRIXTaskKind TAVRIXCommonTask_kind(const TAVRIXCommonTask* task);
/* Valid as long as the handle; NULL for a NULL task. */
TAVRIX_API const char* TAVRIXCommonTask_password(const TAVRIXCommonTask* task);
TAVRIX_API TAVRIXUserType TAVRIXCommonTask_userType(const TAVRIXCommonTask* task);
TAVRIX_API int TAVRIXCommonTask_onSelectError(const TAVRIXCommonTask* task);
TAVRIX_API bool TAVRIXCommonTask_isEqual(const TAVRIXCommonTask* a, const TAVRIXCommonTask* b);
TAVRIX_API int32_t TAVRIXCommonTask_hash(const TAVRIXCommonTask* task);
TAVRIX_API size_t TAVRIXCommonTask_description(const TAVRIXCommonTask* task, char* buf,
                                               size_t size);

TAVRIX_API int TAVRIXControlTask_new(const char* password, TAVRIXUserType userType, TAVRIXCtrl ctrl,
                                     bool ignoreProgress, const TAVRIXTaskCallback* chargeCallback,
                                     const TAVRIXTaskCallback* controlCallback,
                                     TAVRIXCommonTask** out);
/* A copy with all fields given anew; `task` must be a ControlTask. */
TAVRIX_API int TAVRIXControlTask_copy(const TAVRIXCommonTask* task, const char* password,
                                      TAVRIXUserType userType, TAVRIXCtrl ctrl, bool ignoreProgress,
                                      const TAVRIXTaskCallback* chargeCallback,
                                      const TAVRIXTaskCallback* controlCallback,
                                      TAVRIXCommonTask** out);
TAVRIX_API int TAVRIXControlTask_ctrl(const TAVRIXCommonTask* task, TAVRIXCtrl* out);
TAVRIX_API int TAVRIXControlTask_ignoreProgress(const TAVRIXCommonTask* task, bool* out);
/* New handles on the task's callback objects (NULL when it has none). */
TAVRIX_API int TAVRIXControlTask_chargeCallback(const TAVRIXCommonTask* task,
                                                TAVRIXTaskCallback** out);
TAVRIX_API int TAVRIXControlTask_controlCallback(const TAVRIXCommonTask* task,
                                                 TAVRIXTaskCallback** out);

TAVRIX_API int TAVRIXSetKeyTask_new(const char* password, TAVRIXUserType userType, const char* sKey,
                                    const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out);
TAVRIX_API int TAVRIXSetKeyTask_copy(const TAVRIXCommonTask* task, const char* password,
                                     TAVRIXUserType userType, const char* sKey,
                                     const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out);
/* Valid as long as the task handle. */
TAVRIX_API int TAVRIXSetKeyTask_sKey(const TAVRIXCommonTask* task, const char** out);

TAVRIX_API int TAVRIXSetParametersTask_new(const char* password, TAVRIXUserType userType,
                                           const TAVRIXParameters* parameters,
                                           const TAVRIXTaskCallback* callback,
                                           TAVRIXCommonTask** out);
TAVRIX_API int TAVRIXSetParametersTask_copy(const TAVRIXCommonTask* task, const char* password,
                                            TAVRIXUserType userType,
                                            const TAVRIXParameters* parameters,
                                            const TAVRIXTaskCallback* callback,
                                            TAVRIXCommonTask** out);
TAVRIX_API int TAVRIXSetParametersTask_parameters(const TAVRIXCommonTask* task,
                                                  TAVRIXParameters* out);

TAVRIX_API int TAVRIXGetLogTask_new(const char* password, TAVRIXUserType userType,
                                    const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out);
TAVRIX_API int TAVRIXGetLogTask_copy(const TAVRIXCommonTask* task, const char* password,
                                     TAVRIXUserType userType, const TAVRIXTaskCallback* callback,
                                     TAVRIXCommonTask** out);

TAVRIX_API int TAVRIXGetVersionTask_new(const char* password, TAVRIXUserType userType,
                                        const TAVRIXTaskCallback* callback, TAVRIXCommonTask** out);
TAVRIX_API int TAVRIXGetVersionTask_copy(const TAVRIXCommonTask* task, const char* password,
                                         TAVRIXUserType userType,
                                         const TAVRIXTaskCallback* callback,
                                         TAVRIXCommonTask** out);

/* data may be NULL when count is 0. */
TAVRIX_API int TAVRIXCallFunctionTask_new(const char* password, TAVRIXUserType userType,
                                          const uint32_t* data, size_t count, uint8_t index,
                                          const TAVRIXTaskCallback* callback,
                                          TAVRIXCommonTask** out);
TAVRIX_API int TAVRIXCallFunctionTask_copy(const TAVRIXCommonTask* task, const char* password,
                                           TAVRIXUserType userType, const uint32_t* data,
                                           size_t count, uint8_t index,
                                           const TAVRIXTaskCallback* callback,
                                           TAVRIXCommonTask** out);
/* The words stay valid as long as the task handle. */
TAVRIX_API int TAVRIXCallFunctionTask_data(const TAVRIXCommonTask* task, const uint32_t** words,
                                           size_t* count);
TAVRIX_API int TAVRIXCallFunctionTask_index(const TAVRIXCommonTask* task, uint8_t* out);

/* The `callback` field of SetKeyTask, SetParametersTask, GetLogTask, GetVersionTask and
 * CallFunctionTask: a new handle on the callback object (NULL when it has none). */
TAVRIX_API int TAVRIXCommonTask_callback(const TAVRIXCommonTask* task, TAVRIXTaskCallback** out);

/* ------------------------------------------------------------------------------------------ */
/* NFCHelper: the workflow engine, with the host supplying each run's tag.                     */

typedef struct TAVRIXNFCHelper TAVRIXNFCHelper;

/* NFCCallbacks; copied at construction. A NULL member is not called. */
typedef struct TAVRIXNFCCallbacks {
  void* user;
  /* rssi is NULL when the signal strength could not be read. */
  void (*onDiscovered)(void* user, const TAVRIXDeviceInfo* info, const uint32_t* rssi);
  void (*onFinished)(void* user);
} TAVRIXNFCCallbacks;

/* getNFCTag: `parameter` is the one given to TAVRIXNFCHelper_process, unchanged. Answer with
 * TAVRIXCompletion_tag (a tag or NULL) or TAVRIXCompletion_fail. */
typedef void (*TAVRIXGetNFCTagFn)(void* user, void* parameter, TAVRIXCompletion completion);

typedef void (*TAVRIXErrorCompletionFn)(void* user, const TAVRIXError* error);

/* callbacks may be NULL (nothing is reported); getNFCTag is required. The engine's final pause
 * is 2000 ms. */
TAVRIX_API int TAVRIXNFCHelper_new(const TAVRIXNFCCallbacks* callbacks, TAVRIXGetNFCTagFn getNFCTag,
                                   void* user, TAVRIXNFCHelper** out);
/* The same with a final pause of pauseMs milliseconds instead (for tests and demos). */
TAVRIX_API int TAVRIXNFCHelper_newWithPause(const TAVRIXNFCCallbacks* callbacks,
                                            TAVRIXGetNFCTagFn getNFCTag, void* user,
                                            uint32_t pauseMs, TAVRIXNFCHelper** out);
TAVRIX_API void TAVRIXNFCHelper_free(TAVRIXNFCHelper* helper);
/* Makes the task the pending one (the engine keeps its own reference); NULL clears it. */
TAVRIX_API int TAVRIXNFCHelper_setTask(TAVRIXNFCHelper* helper, const TAVRIXCommonTask* task);
/* One run; fn(user, NULL) when it has ended (after onFinished). A run refused because another
 * one is under way completes at once. */
TAVRIX_API int TAVRIXNFCHelper_process(TAVRIXNFCHelper* helper, void* parameter,
                                       TAVRIXErrorCompletionFn fn, void* user,
                                       TAVRIXOperation** op);

/* ------------------------------------------------------------------------------------------ */
/* Reader platforms and IOSNFCHelper, the front door for host applications.                    */

/* A reader platform (simulated reader, libnfc or PC/SC reader), made by the platform's own
 * functions. */
typedef struct TAVRIXReaderPlatform TAVRIXReaderPlatform;
TAVRIX_API void TAVRIXReaderPlatform_free(TAVRIXReaderPlatform* platform);

typedef struct TAVRIXIOSNFCHelper TAVRIXIOSNFCHelper;

/* IOSNFCCallbacks; copied at construction. A NULL member is not called. Texts are valid during
 * the call; res is "OK", "ERROR" or "UNAUTHORIZED", ctrl "LOCK" or "UNLOCK". */
typedef struct TAVRIXIOSNFCCallbacks {
  void* user;
  void (*discovered)(void* user, const char* id, bool isNew, int32_t rssi);
  void (*finished)(void* user);
  void (*charging)(void* user, const char* res, int32_t level);
  void (*controlling)(void* user, const char* res, int32_t progress, const char* ctrl);
  void (*setKey)(void* user, const char* res, const char* password);
  /* data: for WRITE a handle on the host's own object (or NULL), for READ the 56 bytes read;
   * NULL on failure. Valid during the call; TAVRIXData_copy keeps it. */
  void (*customData)(void* user, const char* res, TAVRIXCustomDataConfig config,
                     const TAVRIXData* data);
} TAVRIXIOSNFCCallbacks;

/* clang-format off */
typedef TAVRIX_ENUM(TAVRIXScanStatus) {
  TAVRIXScanStatus_STARTED = 0,
  TAVRIXScanStatus_NOT_READY = 1, /* a scan is open or re-arming */
  TAVRIXScanStatus_NO_READER = 2 /* the platform could not make a scan; see lastMessage */
} TAVRIXScanStatus;
/* clang-format on */

/* The reader platform the adapter scans with is the extra argument `platform` (borrowed: the
 * adapter keeps its own reference). */
TAVRIX_API int TAVRIXIOSNFCHelper_new(const TAVRIXIOSNFCCallbacks* callback,
                                      const TAVRIXReaderPlatform* platform,
                                      TAVRIXIOSNFCHelper** out);
/* The same with every pause (the engine's final pause, the 2000 ms re-arm wait) lasting
 * pauseMs milliseconds instead (for tests and demos). */
TAVRIX_API int TAVRIXIOSNFCHelper_newWithPause(const TAVRIXIOSNFCCallbacks* callback,
                                               const TAVRIXReaderPlatform* platform,
                                               uint32_t pauseMs, TAVRIXIOSNFCHelper** out);
/* Ends any scan and stops a run under way; no callback begins after it has returned. Called
 * from inside a host call (one of the adapter's own callbacks, a host tag's exchange), it leaves
 * the rest of the teardown to a host-call thread once that call has returned. */
TAVRIX_API void TAVRIXIOSNFCHelper_free(TAVRIXIOSNFCHelper* helper);
/* status may be NULL. With NO_READER, TAVRIXError_lastMessage() gives the platform's reason. */
TAVRIX_API int TAVRIXIOSNFCHelper_startScan(TAVRIXIOSNFCHelper* helper, TAVRIXScanStatus* status);
TAVRIX_API int TAVRIXIOSNFCHelper_endScan(TAVRIXIOSNFCHelper* helper);
TAVRIX_API int TAVRIXIOSNFCHelper_endScanErrorMessage(TAVRIXIOSNFCHelper* helper,
                                                      const char* errorMessage);
TAVRIX_API int TAVRIXIOSNFCHelper_cancel(TAVRIXIOSNFCHelper* helper);
TAVRIX_API int TAVRIXIOSNFCHelper_lock(TAVRIXIOSNFCHelper* helper, const char* password);
TAVRIX_API int TAVRIXIOSNFCHelper_unlock(TAVRIXIOSNFCHelper* helper, const char* password);
TAVRIX_API int TAVRIXIOSNFCHelper_setKey(TAVRIXIOSNFCHelper* helper, const char* password,
                                         const char* sKey);
/* customData may be NULL (56 zero bytes are sent); any size but 56 gives
 * TAVRIX_ERROR_INVALID_ARGUMENT "Custom data size must be 56" and changes nothing. */
TAVRIX_API int TAVRIXIOSNFCHelper_customDataOperation(TAVRIXIOSNFCHelper* helper,
                                                      TAVRIXCustomDataConfig config,
                                                      const TAVRIXData* customData);
/* A new data object holding a copy of the bytes; the array must not be empty. */
TAVRIX_API int TAVRIXIOSNFCHelper_byteArrayToNSData(const uint8_t* data, size_t size,
                                                    TAVRIXData** out);
/* Copies min(capacity, length) bytes of the object into out (which may be NULL when capacity
 * is 0) and stores the object's whole length in *length. NULL data reads as empty. */
TAVRIX_API int TAVRIXIOSNFCHelper_nsDataToByteArray(const TAVRIXData* data, uint8_t* out,
                                                    size_t capacity, size_t* length);

/* Platform services. */
TAVRIX_API int64_t TAVRIXPlatformServices_platformGetCurrentTimestamp(void);
TAVRIX_API const char* TAVRIXPlatformServices_platformGetName(void);

/* ------------------------------------------------------------------------------------------ */
/* The simulated lock and the simulated reader, so that hosts can develop without hardware.    */
/* They are not part of the kit; libtavrix.so carries them for convenience.                    */

typedef struct TAVRIXSimulatedLock TAVRIXSimulatedLock;

/* How a simulated lock is made. TAVRIXLockConfig_default fills in the defaults (strings are
 * static); the strings are copied by TAVRIXSimulatedLock_new. */
typedef struct TAVRIXLockConfig {
  uint64_t id;
  bool isNew;
  const char* password;         /* the lock's key derives from it and the identity */
  const char* supervisorSecret; /* the supervisor key, which authorises key changes */
  uint32_t firmwareVersion;
  uint32_t rssi;
  uint32_t startAddress;
  uint16_t chargeTarget; /* full charge */
  uint16_t chargeStep;   /* added by each charge reading */
  uint8_t motorStep;     /* added to the progress by each reading */
  bool locked;
  uint64_t randomSeed;
} TAVRIXLockConfig;

TAVRIX_API void TAVRIXLockConfig_default(TAVRIXLockConfig* out);
/* config may be NULL for the defaults. */
TAVRIX_API int TAVRIXSimulatedLock_new(const TAVRIXLockConfig* config, TAVRIXSimulatedLock** out);
TAVRIX_API void TAVRIXSimulatedLock_free(TAVRIXSimulatedLock* lock);
/* A tag handle on the lock, for TAVRIXDeviceManager_*, getNFCTag or a simulated reader. */
TAVRIX_API int TAVRIXSimulatedLock_asNFCTag(TAVRIXSimulatedLock* lock, TAVRIXNFCTag** out);
TAVRIX_API int TAVRIXSimulatedLock_isLocked(const TAVRIXSimulatedLock* lock, bool* out);
/* The whole lasting state as JSON (keys, motor, custom data, log), snprintf-like into buf. */
TAVRIX_API int TAVRIXSimulatedLock_stateJson(const TAVRIXSimulatedLock* lock, char* buf,
                                             size_t size, size_t* length);
TAVRIX_API int TAVRIXSimulatedLock_setStateJson(TAVRIXSimulatedLock* lock, const char* json);
TAVRIX_API int TAVRIXSimulatedLock_saveState(const TAVRIXSimulatedLock* lock, const char* path);
TAVRIX_API int TAVRIXSimulatedLock_loadState(TAVRIXSimulatedLock* lock, const char* path);
TAVRIX_API int TAVRIXSimulatedLock_exchangeCount(const TAVRIXSimulatedLock* lock, uint64_t* out);
/* Faults: a wait before every exchange; from exchange n on (counted from 1) the tag has left
 * the field (0 brings it back). */
TAVRIX_API int TAVRIXSimulatedLock_setLatencyMs(TAVRIXSimulatedLock* lock, uint32_t ms);
TAVRIX_API int TAVRIXSimulatedLock_setLeaveFieldAt(TAVRIXSimulatedLock* lock, uint64_t n);

typedef struct TAVRIXSimulatedReader TAVRIXSimulatedReader;

/* clang-format off */
typedef TAVRIX_ENUM(TAVRIXDetection) {
  TAVRIXDetection_NORMAL = 0,
  TAVRIXDetection_TWO_TAGS = 1,
  TAVRIXDetection_EMPTY = 2,
  TAVRIXDetection_NON_TAG = 3,
  TAVRIXDetection_NON_MIFARE = 4
} TAVRIXDetection;
/* clang-format on */

/* clang-format off */
typedef TAVRIX_ENUM(TAVRIXEndedBy) {
  TAVRIXEndedBy_OWNER = 0,
  TAVRIXEndedBy_USER = 1,
  TAVRIXEndedBy_TIME_LIMIT = 2
} TAVRIXEndedBy;
/* clang-format on */

TAVRIX_API int TAVRIXSimulatedReader_new(TAVRIXSimulatedReader** out);
TAVRIX_API void TAVRIXSimulatedReader_free(TAVRIXSimulatedReader* reader);
TAVRIX_API int TAVRIXSimulatedReader_asReaderPlatform(TAVRIXSimulatedReader* reader,
                                                      TAVRIXReaderPlatform** out);
TAVRIX_API int TAVRIXSimulatedReader_bringIntoField(TAVRIXSimulatedReader* reader,
                                                    const TAVRIXNFCTag* tag);
TAVRIX_API int TAVRIXSimulatedReader_takeAway(TAVRIXSimulatedReader* reader);
/* Scan creation fails with `message` while set; NULL clears. */
TAVRIX_API int TAVRIXSimulatedReader_setNoReader(TAVRIXSimulatedReader* reader,
                                                 const char* message);
TAVRIX_API int TAVRIXSimulatedReader_setNextDetection(TAVRIXSimulatedReader* reader,
                                                      TAVRIXDetection detection);
TAVRIX_API int TAVRIXSimulatedReader_failNextConnection(TAVRIXSimulatedReader* reader, int32_t code,
                                                        const char* message);
TAVRIX_API int TAVRIXSimulatedReader_failSendAt(TAVRIXSimulatedReader* reader, uint64_t n,
                                                int32_t code, const char* message);
TAVRIX_API int TAVRIXSimulatedReader_userCloses(TAVRIXSimulatedReader* reader);
TAVRIX_API int TAVRIXSimulatedReader_expireTimeLimit(TAVRIXSimulatedReader* reader);
/* Blocks until the reader's thread has delivered everything queued so far. */
TAVRIX_API int TAVRIXSimulatedReader_drain(TAVRIXSimulatedReader* reader);
TAVRIX_API int TAVRIXSimulatedReader_alertMessageCount(const TAVRIXSimulatedReader* reader,
                                                       size_t* out);
/* Sheet text number i (from 0), snprintf-like into buf. */
TAVRIX_API int TAVRIXSimulatedReader_alertMessage(const TAVRIXSimulatedReader* reader, size_t i,
                                                  char* buf, size_t size, size_t* length);
TAVRIX_API int TAVRIXSimulatedReader_scanEndCount(const TAVRIXSimulatedReader* reader, size_t* out);
/* End of scan number i: who ended it and its error text (hasMessage false: none). */
TAVRIX_API int TAVRIXSimulatedReader_scanEnd(const TAVRIXSimulatedReader* reader, size_t i,
                                             TAVRIXEndedBy* by, bool* hasMessage, char* buf,
                                             size_t size, size_t* length);
TAVRIX_API int TAVRIXSimulatedReader_sessionsCreated(const TAVRIXSimulatedReader* reader,
                                                     size_t* out);
TAVRIX_API int TAVRIXSimulatedReader_sends(const TAVRIXSimulatedReader* reader, size_t* out);

/* ------------------------------------------------------------------------------------------ */
/* The libnfc reader: real readers (PN532, PN533, ACR122U). Present when the library was built  */
/* with libnfc; users of the package then see TAVRIX_HAS_LIBNFC defined.                       */

/* A reader platform on the device named by the libnfc connection string (NULL or "" for
 * libnfc's default device). The device is opened at the first scan; TAVRIXLibnfcReader_open
 * opens it now and reports why it cannot be opened. */
TAVRIX_API int TAVRIXLibnfcReader_new(const char* connstring, TAVRIXReaderPlatform** out);
TAVRIX_API int TAVRIXLibnfcReader_open(TAVRIXReaderPlatform* reader);
/* The connection strings libnfc finds, one per line, snprintf-like into buf. */
TAVRIX_API int TAVRIXLibnfcReader_listDevices(char* buf, size_t size, size_t* length);
TAVRIX_API const char* TAVRIXLibnfcReader_libnfcVersion(void);

/* ------------------------------------------------------------------------------------------ */
/* The PC/SC reader: contactless readers through the smart-card service (pcscd). Present when  */
/* the library was built with pcsc-lite; users of the package then see TAVRIX_HAS_PCSC.        */

/* A reader platform on the PC/SC reader whose name contains `name` (case-insensitive; NULL or
 * "" for the first reader). The service and the reader are looked up at every scan;
 * TAVRIXPcscReader_open looks now and reports why there is none. */
TAVRIX_API int TAVRIXPcscReader_new(const char* name, TAVRIXReaderPlatform** out);
TAVRIX_API int TAVRIXPcscReader_open(TAVRIXReaderPlatform* reader);
/* The reader names the service lists, one per line, snprintf-like into buf. */
TAVRIX_API int TAVRIXPcscReader_listReaders(char* buf, size_t size, size_t* length);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIX_HOST_BINDING_TAVRIX_H */
