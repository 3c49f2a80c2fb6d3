"""The lock's commands, one call each.

Every command comes twice: a blocking function (``get_version``) that waits on the calling
thread, and a coroutine (``get_version_async``) for asyncio programs. Both return a ``Result``,
or an ``Outcome`` (``(result, value)``, the value present exactly when the result is OK).
Arguments the kit rejects raise ``InvalidArgumentError`` with the kit's message; cancelling
the awaiting task cancels the command in the kit. ``t`` is an ``NFCTag`` or a
``SimulatedLock``; keys are 16 ``bytes``.

The blocking forms may be called from any thread, also from inside a callback or a host tag's
``transceive``: those run on the runtime's host-call threads, never on the threads that run the
kit's own work, so waiting there cannot starve the kit (a host tag relaying to another tag is a
real use). Completions arrive on a runtime thread, never inside the call that started the
command. A tag closed while a command starts on it makes the command raise ``ValueError``; once
started, the command goes on (the kit holds its own reference to the tag).
"""

from __future__ import annotations

import ctypes
from typing import Any

from tavrix import _capi as C
from tavrix import _convert as conv
from tavrix import _ops
from tavrix._ops import Start
from tavrix.enums import Ctrl, Result, UserType
from tavrix.outcome import Outcome
from tavrix.tag import tag_handle, tag_of
from tavrix.values import ChargeLevel, ControlProgress, Device, DeviceInfo, DeviceLog, Parameters


def _lib() -> ctypes.CDLL:
    return C.lib()


def _init(t: Any) -> tuple[Start, tuple[Any, ...]]:
    tag = tag_handle(t)
    return (lambda user, op: _lib().TAVRIXDeviceManager_init(tag, _ops.DEVICE, user, op)), (tag_of(t),)


def _get_rssi(t: Any, d: Device) -> tuple[Start, tuple[Any, ...]]:
    tag, dev = tag_handle(t), conv.device_to_c(d)
    return (lambda user, op: _lib().TAVRIXDeviceManager_getRssi(
        tag, ctypes.byref(dev), _ops.UINT, user, op)), (tag_of(t),)


def _get_info(t: Any, d: Device) -> tuple[Start, tuple[Any, ...]]:
    tag, dev = tag_handle(t), conv.device_to_c(d)
    return (lambda user, op: _lib().TAVRIXDeviceManager_getInfo(
        tag, ctypes.byref(dev), _ops.DEVICE_INFO, user, op)), (tag_of(t),)


def _select(t: Any, d: Device, type: UserType) -> tuple[Start, tuple[Any, ...]]:
    tag, dev = tag_handle(t), conv.device_to_c(d)
    if not isinstance(type, UserType):
        raise TypeError(f"expected UserType, got {type.__class__.__name__}")
    code = type.value
    return (lambda user, op: _lib().TAVRIXDeviceManager_select(
        tag, ctypes.byref(dev), code, _ops.RESULT, user, op)), (tag_of(t),)


def _keyed(name: str, fn: Any, t: Any, d: Device, key: bytes,
           *extra: Any) -> tuple[Start, tuple[Any, ...]]:
    tag, dev = tag_handle(t), conv.device_to_c(d)
    k = conv.key_bytes(key)
    buf = C.byte_buffer(k)
    return (lambda user, op: getattr(_lib(), name)(
        tag, ctypes.byref(dev), buf, len(k), *extra, fn, user, op)), (tag_of(t),)


def _set_key(t: Any, d: Device, info: DeviceInfo, key: bytes,
             s_key: bytes) -> tuple[Start, tuple[Any, ...]]:
    tag, dev, inf = tag_handle(t), conv.device_to_c(d), conv.device_info_to_c(info)
    k, s = conv.key_bytes(key), conv.key_bytes(s_key, "s_key")
    kb, sb = C.byte_buffer(k), C.byte_buffer(s)
    return (lambda user, op: _lib().TAVRIXDeviceManager_setKey(
        tag, ctypes.byref(dev), ctypes.byref(inf), kb, len(k), sb, len(s), _ops.RESULT, user,
        op)), (tag_of(t),)


def _set_parameters(t: Any, d: Device, key: bytes, p: Parameters) -> tuple[Start, tuple[Any, ...]]:
    params = conv.parameters_to_c(p)
    return _keyed("TAVRIXDeviceManager_setParameters", _ops.RESULT, t, d, key,
                  ctypes.byref(params))


def _control(t: Any, d: Device, key: bytes, ctrl: Ctrl) -> tuple[Start, tuple[Any, ...]]:
    return _keyed("TAVRIXDeviceManager_control", _ops.RESULT, t, d, key, conv.ctrl_to_c(ctrl))


# Blocking forms.

def init(t: Any) -> Outcome[Device]:
    """Wakes the tag and finds the lock's mailbox."""
    result: Outcome[Device] = _ops.run_blocking(*_init(t))
    return result


def get_rssi(t: Any, d: Device) -> Outcome[int]:
    result: Outcome[int] = _ops.run_blocking(*_get_rssi(t, d))
    return result


def get_info(t: Any, d: Device) -> Outcome[DeviceInfo]:
    result: Outcome[DeviceInfo] = _ops.run_blocking(*_get_info(t, d))
    return result


def select(t: Any, d: Device, type: UserType) -> Result:
    result: Result = _ops.run_blocking(*_select(t, d, type))
    return result


def get_version(t: Any, d: Device, key: bytes) -> Outcome[list[int]]:
    """The four version words."""
    result: Outcome[list[int]] = _ops.run_blocking(
        *_keyed("TAVRIXDeviceManager_getVersion", _ops.WORDS, t, d, key))
    return result


def get_charge_level(t: Any, d: Device, key: bytes) -> Outcome[ChargeLevel]:
    result: Outcome[ChargeLevel] = _ops.run_blocking(
        *_keyed("TAVRIXDeviceManager_getChargeLevel", _ops.CHARGE_LEVEL, t, d, key))
    return result


def control(t: Any, d: Device, key: bytes, ctrl: Ctrl) -> Result:
    result: Result = _ops.run_blocking(*_control(t, d, key, ctrl))
    return result


def get_control_progress(t: Any, d: Device, key: bytes) -> Outcome[ControlProgress]:
    result: Outcome[ControlProgress] = _ops.run_blocking(
        *_keyed("TAVRIXDeviceManager_getControlProgress", _ops.CONTROL_PROGRESS, t, d, key))
    return result


def set_key(t: Any, d: Device, info: DeviceInfo, key: bytes, s_key: bytes) -> Result:
    """Installs ``key`` (the new session key), authorised by the supervisor key ``s_key``."""
    result: Result = _ops.run_blocking(*_set_key(t, d, info, key, s_key))
    return result


def set_parameters(t: Any, d: Device, key: bytes, p: Parameters) -> Result:
    result: Result = _ops.run_blocking(*_set_parameters(t, d, key, p))
    return result


def get_log(t: Any, d: Device, key: bytes) -> Outcome[list[DeviceLog]]:
    result: Outcome[list[DeviceLog]] = _ops.run_blocking(
        *_keyed("TAVRIXDeviceManager_getLog", _ops.DEVICE_LOGS, t, d, key))
    return result


# asyncio forms.

async def init_async(t: Any) -> Outcome[Device]:
    result: Outcome[Device] = await _ops.run_async(*_init(t))
    return result


async def get_rssi_async(t: Any, d: Device) -> Outcome[int]:
    result: Outcome[int] = await _ops.run_async(*_get_rssi(t, d))
    return result


async def get_info_async(t: Any, d: Device) -> Outcome[DeviceInfo]:
    result: Outcome[DeviceInfo] = await _ops.run_async(*_get_info(t, d))
    return result


async def select_async(t: Any, d: Device, type: UserType) -> Result:
    result: Result = await _ops.run_async(*_select(t, d, type))
    return result


async def get_version_async(t: Any, d: Device, key: bytes) -> Outcome[list[int]]:
    result: Outcome[list[int]] = await _ops.run_async(
        *_keyed("TAVRIXDeviceManager_getVersion", _ops.WORDS, t, d, key))
    return result


async def get_charge_level_async(t: Any, d: Device, key: bytes) -> Outcome[ChargeLevel]:
    result: Outcome[ChargeLevel] = await _ops.run_async(
        *_keyed("TAVRIXDeviceManager_getChargeLevel", _ops.CHARGE_LEVEL, t, d, key))
    return result


async def control_async(t: Any, d: Device, key: bytes, ctrl: Ctrl) -> Result:
    result: Result = await _ops.run_async(*_control(t, d, key, ctrl))
    return result


async def get_control_progress_async(t: Any, d: Device, key: bytes) -> Outcome[ControlProgress]:
    result: Outcome[ControlProgress] = await _ops.run_async(
        *_keyed("TAVRIXDeviceManager_getControlProgress", _ops.CONTROL_PROGRESS, t, d, key))
    return result


async def set_key_async(t: Any, d: Device, info: DeviceInfo, key: bytes, s_key: bytes) -> Result:
    result: Result = await _ops.run_async(*_set_key(t, d, info, key, s_key))
    return result


async def set_parameters_async(t: Any, d: Device, key: bytes, p: Parameters) -> Result:
    result: Result = await _ops.run_async(*_set_parameters(t, d, key, p))
    return result


async def get_log_async(t: Any, d: Device, key: bytes) -> Outcome[list[DeviceLog]]:
    result: Outcome[list[DeviceLog]] = await _ops.run_async(
        *_keyed("TAVRIXDeviceManager_getLog", _ops.DEVICE_LOGS, t, d, key))
    return result


# Key derivation (no tag involved).

def to_fixed16(password: str) -> bytes:
    """The password's UTF-8 bytes cut or zero-padded to 16."""
    out = (ctypes.c_uint8 * 16)()
    C.call(_lib().TAVRIXDeviceManager_toFixed16, C.c_text(password), out)
    return bytes(out)


def enc(key: bytes, info: DeviceInfo) -> bytes:
    """The session key: the 16-byte ``key`` applied to the lock's identity."""
    k = conv.key_bytes(key)
    inf = conv.device_info_to_c(info)
    out = (ctypes.c_uint8 * 16)()
    C.call(_lib().TAVRIXDeviceManager_enc, C.byte_buffer(k), len(k), ctypes.byref(inf), out)
    return bytes(out)


def session_key(password: str, info: DeviceInfo) -> bytes:
    """``enc(to_fixed16(password), info)``: the key a run derives from a password."""
    return enc(to_fixed16(password), info)


