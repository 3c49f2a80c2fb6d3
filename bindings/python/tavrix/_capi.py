"""ctypes declarations of tavrix.h (the C binding), and error checking."""

from __future__ import annotations

import ctypes
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_bool,
    c_char_p,
    c_int,
    c_int32,
    c_int64,
    c_size_t,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)
from typing import Any, Callable, Optional

from tavrix import _library
from tavrix.errors import InvalidArgumentError, TavrixError

OK = 0
CANCELLED = 0
ERROR_INVALID_ARGUMENT = -1
ERROR_NULL_ARGUMENT = -2
ERROR_ALREADY_COMPLETED = -3
ERROR_NO_MEMORY = -4
ERROR_IO = -5
ERROR_WRONG_KIND = -6
ERROR_INTERNAL = -7

# C enums are ints.
c_enum = c_int


class Error(Structure):
    _fields_ = [("code", c_int32), ("message", c_char_p)]


class DeviceStruct(Structure):
    _fields_ = [("s", c_uint32)]


class DeviceInfoStruct(Structure):
    _fields_ = [("id", c_uint64), ("isNew", c_bool)]


class DeviceLogStruct(Structure):
    _fields_ = [("timestamp", c_uint64), ("username", c_char_p), ("ctrl", c_enum)]


class ChargeLevelStruct(Structure):
    _fields_ = [("level", c_uint16), ("complete", c_bool)]


class ControlProgressStruct(Structure):
    _fields_ = [("progress", c_uint16), ("complete", c_bool)]


class ParametersStruct(Structure):
    _fields_ = [
        ("method", c_enum),
        ("clampingVoltage", c_enum),
        ("totalMotorRuntime", c_uint16),
        ("p1", c_uint16),
        ("p2", c_uint16),
    ]


class LockConfigStruct(Structure):
    _fields_ = [
        ("id", c_uint64),
        ("isNew", c_bool),
        ("password", c_char_p),
        ("supervisorSecret", c_char_p),
        ("firmwareVersion", c_uint32),
        ("rssi", c_uint32),
        ("startAddress", c_uint32),
        ("chargeTarget", c_uint16),
        ("chargeStep", c_uint16),
        ("motorStep", c_uint8),
        ("locked", c_bool),
        ("randomSeed", c_uint64),
    ]


ErrorP = POINTER(Error)
u8p = POINTER(c_uint8)
u32p = POINTER(c_uint32)
Completion = c_uint64

# Completion functions of the asynchronous operations.
ResultCompletionFn = CFUNCTYPE(None, c_void_p, ErrorP, c_enum)
DeviceCompletionFn = CFUNCTYPE(None, c_void_p, ErrorP, c_enum, POINTER(DeviceStruct))
UIntCompletionFn = CFUNCTYPE(None, c_void_p, ErrorP, c_enum, u32p)
DeviceInfoCompletionFn = CFUNCTYPE(None, c_void_p, ErrorP, c_enum, POINTER(DeviceInfoStruct))
WordsCompletionFn = CFUNCTYPE(None, c_void_p, ErrorP, c_enum, u32p, c_size_t)
ChargeLevelCompletionFn = CFUNCTYPE(None, c_void_p, ErrorP, c_enum, POINTER(ChargeLevelStruct))
ControlProgressCompletionFn = CFUNCTYPE(
    None, c_void_p, ErrorP, c_enum, POINTER(ControlProgressStruct)
)
DeviceLogsCompletionFn = CFUNCTYPE(None, c_void_p, ErrorP, c_enum, POINTER(DeviceLogStruct), c_size_t)
ErrorCompletionFn = CFUNCTYPE(None, c_void_p, ErrorP)
BytesCompletionFn = CFUNCTYPE(None, c_void_p, ErrorP, u8p, c_size_t)

# The host's side of an exchange.
TransceiveFn = CFUNCTYPE(None, c_void_p, u8p, c_size_t, Completion)
GetNFCTagFn = CFUNCTYPE(None, c_void_p, c_void_p, Completion)

# Task callbacks.
ChargeCallbackFn = CFUNCTYPE(None, c_void_p, c_enum, POINTER(ChargeLevelStruct))
ControlCallbackFn = CFUNCTYPE(None, c_void_p, c_enum, POINTER(ControlProgressStruct))
ResultCallbackFn = CFUNCTYPE(None, c_void_p, c_enum)
LogCallbackFn = CFUNCTYPE(None, c_void_p, c_enum, POINTER(DeviceLogStruct), c_size_t)
WordsCallbackFn = CFUNCTYPE(None, c_void_p, c_enum, u32p, c_size_t)
SelectErrorFn = CFUNCTYPE(None, c_void_p)

# Engine and adapter callbacks.
OnDiscoveredFn = CFUNCTYPE(None, c_void_p, POINTER(DeviceInfoStruct), u32p)
VoidFn = CFUNCTYPE(None, c_void_p)
DiscoveredFn = CFUNCTYPE(None, c_void_p, c_char_p, c_bool, c_int32)
ChargingFn = CFUNCTYPE(None, c_void_p, c_char_p, c_int32)
ControllingFn = CFUNCTYPE(None, c_void_p, c_char_p, c_int32, c_char_p)
SetKeyFn = CFUNCTYPE(None, c_void_p, c_char_p, c_char_p)
CustomDataFn = CFUNCTYPE(None, c_void_p, c_char_p, c_enum, c_void_p)


class NFCCallbacksStruct(Structure):
    _fields_ = [("user", c_void_p), ("onDiscovered", OnDiscoveredFn), ("onFinished", VoidFn)]


class IOSNFCCallbacksStruct(Structure):
    _fields_ = [
        ("user", c_void_p),
        ("discovered", DiscoveredFn),
        ("finished", VoidFn),
        ("charging", ChargingFn),
        ("controlling", ControllingFn),
        ("setKey", SetKeyFn),
        ("customData", CustomDataFn),
    ]


P = c_void_p  # every opaque handle
PP = POINTER(c_void_p)

_I = c_int
_SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "TAVRIXError_string": (c_char_p, [c_int]),
    "TAVRIXError_lastMessage": (c_char_p, []),
    # values
    "TAVRIXDevice_hash": (c_int32, [POINTER(DeviceStruct)]),
    "TAVRIXDevice_description": (c_size_t, [POINTER(DeviceStruct), c_void_p, c_size_t]),
    "TAVRIXDevice_shift": (c_uint32, [POINTER(DeviceStruct), c_uint16]),
    "TAVRIXDeviceInfo_hash": (c_int32, [POINTER(DeviceInfoStruct)]),
    "TAVRIXDeviceInfo_description": (c_size_t, [POINTER(DeviceInfoStruct), c_void_p, c_size_t]),
    "TAVRIXDeviceLog_hash": (c_int32, [POINTER(DeviceLogStruct)]),
    "TAVRIXDeviceLog_description": (c_size_t, [POINTER(DeviceLogStruct), c_void_p, c_size_t]),
    "TAVRIXChargeLevel_hash": (c_int32, [POINTER(ChargeLevelStruct)]),
    "TAVRIXChargeLevel_description": (c_size_t, [POINTER(ChargeLevelStruct), c_void_p, c_size_t]),
    "TAVRIXControlProgress_hash": (c_int32, [POINTER(ControlProgressStruct)]),
    "TAVRIXControlProgress_description": (
        c_size_t, [POINTER(ControlProgressStruct), c_void_p, c_size_t]),
    "TAVRIXParameters_hash": (c_int32, [POINTER(ParametersStruct)]),
    "TAVRIXParameters_description": (c_size_t, [POINTER(ParametersStruct), c_void_p, c_size_t]),
    # data objects
    "TAVRIXData_new": (_I, [u8p, c_size_t, PP]),
    "TAVRIXData_free": (None, [P]),
    "TAVRIXData_length": (c_size_t, [P]),
    "TAVRIXData_bytes": (u8p, [P]),
    "TAVRIXData_isSame": (c_bool, [P, P]),
    # operations and completions
    "TAVRIXOperation_cancel": (_I, [P, c_char_p]),
    "TAVRIXOperation_free": (None, [P]),
    "TAVRIXCompletion_bytes": (_I, [Completion, u8p, c_size_t]),
    "TAVRIXCompletion_tag": (_I, [Completion, P]),
    "TAVRIXCompletion_fail": (_I, [Completion, c_char_p]),
    "TAVRIXNFCTag_new": (_I, [TransceiveFn, c_void_p, PP]),
    "TAVRIXNFCTag_free": (None, [P]),
    "TAVRIXNFCTag_transceive": (_I, [P, u8p, c_size_t, BytesCompletionFn, c_void_p, PP]),
    # device manager
    "TAVRIXDeviceManager_init": (_I, [P, DeviceCompletionFn, c_void_p, PP]),
    "TAVRIXDeviceManager_getRssi": (_I, [P, POINTER(DeviceStruct), UIntCompletionFn, c_void_p, PP]),
    "TAVRIXDeviceManager_getInfo": (
        _I, [P, POINTER(DeviceStruct), DeviceInfoCompletionFn, c_void_p, PP]),
    "TAVRIXDeviceManager_select": (
        _I, [P, POINTER(DeviceStruct), c_enum, ResultCompletionFn, c_void_p, PP]),
    "TAVRIXDeviceManager_getVersion": (
        _I, [P, POINTER(DeviceStruct), u8p, c_size_t, WordsCompletionFn, c_void_p, PP]),
    "TAVRIXDeviceManager_getChargeLevel": (
        _I, [P, POINTER(DeviceStruct), u8p, c_size_t, ChargeLevelCompletionFn, c_void_p, PP]),
    "TAVRIXDeviceManager_control": (
        _I, [P, POINTER(DeviceStruct), u8p, c_size_t, c_enum, ResultCompletionFn, c_void_p, PP]),
    "TAVRIXDeviceManager_getControlProgress": (
        _I, [P, POINTER(DeviceStruct), u8p, c_size_t, ControlProgressCompletionFn, c_void_p, PP]),
    "TAVRIXDeviceManager_setKey": (
        _I, [P, POINTER(DeviceStruct), POINTER(DeviceInfoStruct), u8p, c_size_t, u8p, c_size_t,
             ResultCompletionFn, c_void_p, PP]),
    "TAVRIXDeviceManager_setParameters": (
        _I, [P, POINTER(DeviceStruct), u8p, c_size_t, POINTER(ParametersStruct),
             ResultCompletionFn, c_void_p, PP]),
    "TAVRIXDeviceManager_getLog": (
        _I, [P, POINTER(DeviceStruct), u8p, c_size_t, DeviceLogsCompletionFn, c_void_p, PP]),
    "TAVRIXDeviceManager_enc": (_I, [u8p, c_size_t, POINTER(DeviceInfoStruct), u8p]),
    "TAVRIXDeviceManager_toFixed16": (_I, [c_char_p, u8p]),
    # tasks
    "TAVRIXTaskCallback_newCharge": (_I, [ChargeCallbackFn, c_void_p, PP]),
    "TAVRIXTaskCallback_newControl": (_I, [ControlCallbackFn, c_void_p, PP]),
    "TAVRIXTaskCallback_newResult": (_I, [ResultCallbackFn, c_void_p, PP]),
    "TAVRIXTaskCallback_newLog": (_I, [LogCallbackFn, c_void_p, PP]),
    "TAVRIXTaskCallback_newWords": (_I, [WordsCallbackFn, c_void_p, PP]),
    "TAVRIXTaskCallback_free": (None, [P]),
    "TAVRIXTaskCallback_isSame": (c_bool, [P, P]),
    "TAVRIXCommonTask_new": (_I, [c_char_p, c_enum, SelectErrorFn, c_void_p, PP]),
    "TAVRIXCommonTask_free": (None, [P]),
    "TAVRIXCommonTask_kind": (c_enum, [P]),
    "TAVRIXCommonTask_password": (c_char_p, [P]),
    "TAVRIXCommonTask_userType": (c_enum, [P]),
    "TAVRIXCommonTask_onSelectError": (_I, [P]),
    "TAVRIXCommonTask_isEqual": (c_bool, [P, P]),
    "TAVRIXCommonTask_hash": (c_int32, [P]),
    "TAVRIXCommonTask_description": (c_size_t, [P, c_void_p, c_size_t]),
    "TAVRIXCommonTask_callback": (_I, [P, PP]),
    "TAVRIXControlTask_new": (_I, [c_char_p, c_enum, c_enum, c_bool, P, P, PP]),
    "TAVRIXControlTask_ctrl": (_I, [P, POINTER(c_enum)]),
    "TAVRIXControlTask_ignoreProgress": (_I, [P, POINTER(c_bool)]),
    "TAVRIXSetKeyTask_new": (_I, [c_char_p, c_enum, c_char_p, P, PP]),
    "TAVRIXSetKeyTask_sKey": (_I, [P, POINTER(c_char_p)]),
    "TAVRIXSetParametersTask_new": (_I, [c_char_p, c_enum, POINTER(ParametersStruct), P, PP]),
    "TAVRIXSetParametersTask_parameters": (_I, [P, POINTER(ParametersStruct)]),
    "TAVRIXGetLogTask_new": (_I, [c_char_p, c_enum, P, PP]),
    "TAVRIXGetVersionTask_new": (_I, [c_char_p, c_enum, P, PP]),
    "TAVRIXCallFunctionTask_new": (_I, [c_char_p, c_enum, u32p, c_size_t, c_uint8, P, PP]),
    "TAVRIXCallFunctionTask_data": (_I, [P, POINTER(u32p), POINTER(c_size_t)]),
    "TAVRIXCallFunctionTask_index": (_I, [P, POINTER(c_uint8)]),
    # engine
    "TAVRIXNFCHelper_new": (_I, [POINTER(NFCCallbacksStruct), GetNFCTagFn, c_void_p, PP]),
    "TAVRIXNFCHelper_newWithPause": (
        _I, [POINTER(NFCCallbacksStruct), GetNFCTagFn, c_void_p, c_uint32, PP]),
    "TAVRIXNFCHelper_free": (None, [P]),
    "TAVRIXNFCHelper_setTask": (_I, [P, P]),
    "TAVRIXNFCHelper_process": (_I, [P, c_void_p, ErrorCompletionFn, c_void_p, PP]),
    # adapter
    "TAVRIXReaderPlatform_free": (None, [P]),
    "TAVRIXIOSNFCHelper_new": (_I, [POINTER(IOSNFCCallbacksStruct), P, PP]),
    "TAVRIXIOSNFCHelper_newWithPause": (_I, [POINTER(IOSNFCCallbacksStruct), P, c_uint32, PP]),
    "TAVRIXIOSNFCHelper_free": (None, [P]),
    "TAVRIXIOSNFCHelper_startScan": (_I, [P, POINTER(c_enum)]),
    "TAVRIXIOSNFCHelper_endScan": (_I, [P]),
    "TAVRIXIOSNFCHelper_endScanErrorMessage": (_I, [P, c_char_p]),
    "TAVRIXIOSNFCHelper_cancel": (_I, [P]),
    "TAVRIXIOSNFCHelper_lock": (_I, [P, c_char_p]),
    "TAVRIXIOSNFCHelper_unlock": (_I, [P, c_char_p]),
    "TAVRIXIOSNFCHelper_setKey": (_I, [P, c_char_p, c_char_p]),
    "TAVRIXIOSNFCHelper_customDataOperation": (_I, [P, c_enum, P]),
    "TAVRIXIOSNFCHelper_byteArrayToNSData": (_I, [u8p, c_size_t, PP]),
    "TAVRIXIOSNFCHelper_nsDataToByteArray": (_I, [P, u8p, c_size_t, POINTER(c_size_t)]),
    "TAVRIXPlatformServices_platformGetCurrentTimestamp": (c_int64, []),
    "TAVRIXPlatformServices_platformGetName": (c_char_p, []),
    # simulated lock and reader
    "TAVRIXLockConfig_default": (None, [POINTER(LockConfigStruct)]),
    "TAVRIXSimulatedLock_new": (_I, [POINTER(LockConfigStruct), PP]),
    "TAVRIXSimulatedLock_free": (None, [P]),
    "TAVRIXSimulatedLock_asNFCTag": (_I, [P, PP]),
    "TAVRIXSimulatedLock_isLocked": (_I, [P, POINTER(c_bool)]),
    "TAVRIXSimulatedLock_stateJson": (_I, [P, c_void_p, c_size_t, POINTER(c_size_t)]),
    "TAVRIXSimulatedLock_setStateJson": (_I, [P, c_char_p]),
    "TAVRIXSimulatedLock_saveState": (_I, [P, c_char_p]),
    "TAVRIXSimulatedLock_loadState": (_I, [P, c_char_p]),
    "TAVRIXSimulatedLock_exchangeCount": (_I, [P, POINTER(c_uint64)]),
    "TAVRIXSimulatedLock_setLatencyMs": (_I, [P, c_uint32]),
    "TAVRIXSimulatedLock_setLeaveFieldAt": (_I, [P, c_uint64]),
    "TAVRIXSimulatedReader_new": (_I, [PP]),
    "TAVRIXSimulatedReader_free": (None, [P]),
    "TAVRIXSimulatedReader_asReaderPlatform": (_I, [P, PP]),
    "TAVRIXSimulatedReader_bringIntoField": (_I, [P, P]),
    "TAVRIXSimulatedReader_takeAway": (_I, [P]),
    "TAVRIXSimulatedReader_setNoReader": (_I, [P, c_char_p]),
    "TAVRIXSimulatedReader_setNextDetection": (_I, [P, c_enum]),
    "TAVRIXSimulatedReader_failNextConnection": (_I, [P, c_int32, c_char_p]),
    "TAVRIXSimulatedReader_failSendAt": (_I, [P, c_uint64, c_int32, c_char_p]),
    "TAVRIXSimulatedReader_userCloses": (_I, [P]),
    "TAVRIXSimulatedReader_expireTimeLimit": (_I, [P]),
    "TAVRIXSimulatedReader_drain": (_I, [P]),
    "TAVRIXSimulatedReader_alertMessageCount": (_I, [P, POINTER(c_size_t)]),
    "TAVRIXSimulatedReader_alertMessage": (
        _I, [P, c_size_t, c_void_p, c_size_t, POINTER(c_size_t)]),
    "TAVRIXSimulatedReader_scanEndCount": (_I, [P, POINTER(c_size_t)]),
    "TAVRIXSimulatedReader_scanEnd": (
        _I, [P, c_size_t, POINTER(c_enum), POINTER(c_bool), c_void_p, c_size_t,
             POINTER(c_size_t)]),
    "TAVRIXSimulatedReader_sessionsCreated": (_I, [P, POINTER(c_size_t)]),
    "TAVRIXSimulatedReader_sends": (_I, [P, POINTER(c_size_t)]),
}

# Present only when the library was built with the libnfc reader.
_OPTIONAL: dict[str, tuple[Any, list[Any]]] = {
    "TAVRIXLibnfcReader_new": (_I, [c_char_p, PP]),
    "TAVRIXLibnfcReader_open": (_I, [P]),
    "TAVRIXLibnfcReader_listDevices": (_I, [c_void_p, c_size_t, POINTER(c_size_t)]),
    "TAVRIXLibnfcReader_libnfcVersion": (c_char_p, []),
    # and with the PC/SC reader.
    "TAVRIXPcscReader_new": (_I, [c_char_p, PP]),
    "TAVRIXPcscReader_open": (_I, [P]),
    "TAVRIXPcscReader_listReaders": (_I, [c_void_p, c_size_t, POINTER(c_size_t)]),
}


def _declare(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    for name, (restype, argtypes) in _OPTIONAL.items():
        fn = getattr(lib, name, None)
        if fn is not None:
            fn.restype = restype
            fn.argtypes = argtypes


_library._declare = _declare


def lib() -> ctypes.CDLL:
    return _library.load_library()


def has(name: str) -> bool:
    return getattr(lib(), name, None) is not None


def last_message() -> str:
    raw = lib().TAVRIXError_lastMessage()
    return str(raw.decode("utf-8", "replace")) if raw else ""


def error_for(code: int, message: Optional[str]) -> TavrixError:
    """The Python exception for a C error code and its message (the kit's own text)."""
    if not message:
        raw = lib().TAVRIXError_string(code)
        message = raw.decode() if raw else f"error {code}"
    if code in (ERROR_INVALID_ARGUMENT, ERROR_NULL_ARGUMENT):
        return InvalidArgumentError(message)
    return TavrixError(message)


def check(rc: int) -> None:
    """Raises the error of a failed call (read on the calling thread, right after the call)."""
    if rc != OK:
        raise error_for(rc, last_message())


def call(fn: Callable[..., int], *args: Any) -> None:
    check(fn(*args))


def new_handle(fn: Callable[..., int], *args: Any) -> int:
    """Calls a *_new style function whose last argument is the out-pointer; returns the handle."""
    out = c_void_p()
    check(fn(*args, ctypes.byref(out)))
    if not out.value:
        raise TavrixError(f"{getattr(fn, '__name__', 'call')} gave no handle")
    return out.value


def read_text(fn: Callable[..., int], *args: Any) -> str:
    """Reads a text through an snprintf-like function ``fn(*args, buf, size, &length)``."""
    length = c_size_t()
    check(fn(*args, None, 0, ctypes.byref(length)))
    buf = ctypes.create_string_buffer(length.value + 1)
    check(fn(*args, buf, len(buf), ctypes.byref(length)))
    return buf.value.decode("utf-8", "replace")


def describe(fn: Callable[..., int], *args: Any) -> str:
    """Reads a text through a ``description(v, buf, size) -> length`` function."""
    length = fn(*args, None, 0)
    buf = ctypes.create_string_buffer(length + 1)
    fn(*args, buf, len(buf))
    return str(buf.value.decode("utf-8", "replace"))


def byte_buffer(data: bytes) -> Any:
    """A C array holding ``data`` (never NULL, also when empty), and its length."""
    return (c_uint8 * max(len(data), 1)).from_buffer_copy(data if data else b"\0")


def as_bytes(ptr: Any, size: int) -> bytes:
    return ctypes.string_at(ptr, size) if size and ptr else b""


def words_array(words: list[int]) -> Any:
    return (c_uint32 * max(len(words), 1))(*words)


def as_words(ptr: Any, count: int) -> list[int]:
    return [ptr[i] for i in range(count)] if ptr else []


def text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "replace") if raw is not None else ""


def c_text(value: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"expected str, got {type(value).__name__}")
    if "\0" in value:
        raise InvalidArgumentError("text must not contain NUL characters")
    return value.encode("utf-8")

