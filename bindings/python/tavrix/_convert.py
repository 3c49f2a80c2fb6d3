"""Conversions between the value types and their C structs."""

from __future__ import annotations

from typing import Any, Optional

from tavrix import _capi as C
from tavrix.enums import CV, Ctrl, Met, Result, UserType
from tavrix.values import ChargeLevel, ControlProgress, Device, DeviceInfo, DeviceLog, Parameters


def result(code: int) -> Result:
    return Result(code)


def device_to_c(d: Device) -> C.DeviceStruct:
    if not isinstance(d, Device):
        raise TypeError(f"expected Device, got {type(d).__name__}")
    return C.DeviceStruct(d.s)


def device_info_to_c(info: DeviceInfo) -> C.DeviceInfoStruct:
    if not isinstance(info, DeviceInfo):
        raise TypeError(f"expected DeviceInfo, got {type(info).__name__}")
    return C.DeviceInfoStruct(info.id, info.is_new)


def parameters_to_c(p: Parameters) -> C.ParametersStruct:
    if not isinstance(p, Parameters):
        raise TypeError(f"expected Parameters, got {type(p).__name__}")
    return C.ParametersStruct(
        p.method.value, p.clamping_voltage.value, p.total_motor_runtime, p.p1, p.p2
    )


def device_log_to_c(log: DeviceLog) -> tuple[C.DeviceLogStruct, bytes]:
    """The struct and the UTF-8 username it borrows (keep both alive together)."""
    name = log.username.encode("utf-8")
    return C.DeviceLogStruct(log.timestamp, name, log.ctrl.value if log.ctrl else 0), name


def charge_level_to_c(v: ChargeLevel) -> C.ChargeLevelStruct:
    return C.ChargeLevelStruct(v.level, v.complete)


def control_progress_to_c(v: ControlProgress) -> C.ControlProgressStruct:
    return C.ControlProgressStruct(v.progress, v.complete)


def user_type_to_c(u: Optional[UserType]) -> int:
    if u is None:
        return 0
    if not isinstance(u, UserType):
        raise TypeError(f"expected UserType or None, got {type(u).__name__}")
    return u.value


def ctrl_to_c(c: Ctrl) -> int:
    if not isinstance(c, Ctrl):
        raise TypeError(f"expected Ctrl, got {type(c).__name__}")
    return c.value


def device(p: Any) -> Optional[Device]:
    return Device(p.contents.s) if p else None


def device_info(p: Any) -> Optional[DeviceInfo]:
    return DeviceInfo(p.contents.id, bool(p.contents.isNew)) if p else None


def charge_level(p: Any) -> Optional[ChargeLevel]:
    return ChargeLevel(p.contents.level, bool(p.contents.complete)) if p else None


def control_progress(p: Any) -> Optional[ControlProgress]:
    return ControlProgress(p.contents.progress, bool(p.contents.complete)) if p else None


def uint(p: Any) -> Optional[int]:
    return int(p.contents.value) if p else None


def words(p: Any, count: int) -> Optional[list[int]]:
    return [int(p[i]) for i in range(count)] if p else None


def device_logs(p: Any, count: int) -> Optional[list[DeviceLog]]:
    if not p:
        return None
    logs = []
    for i in range(count):
        e = p[i]
        logs.append(DeviceLog(e.timestamp, C.text(e.username), Ctrl.from_value(e.ctrl)))
    return logs


def parameters(s: C.ParametersStruct) -> Parameters:
    return Parameters(Met(s.method), CV(s.clampingVoltage), s.totalMotorRuntime, s.p1, s.p2)


def key_bytes(key: Any, what: str = "key") -> bytes:
    if isinstance(key, (bytes, bytearray, memoryview)):
        return bytes(key)
    raise TypeError(f"{what} must be bytes, not {type(key).__name__}")


def byte_array(data: bytes) -> tuple[Any, int]:
    return C.byte_buffer(data), len(data)

