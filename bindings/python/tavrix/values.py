"""The kit's immutable value types.

Frozen dataclasses: equal and hashed by value, ``repr`` in the kit's own text form
(``ChargeLevel(level=512, complete=false)``). ``dataclasses.replace`` or ``copy`` gives a copy
with fields changed. Fields are range-checked on construction because they cross into C as
fixed-width integers; ``hash_code()`` is the kit's own hash code, for hosts that compare with it.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any, Optional, TypeVar

from tavrix.enums import CV, Ctrl, KitEnum, Met

_V = TypeVar("_V")

_U16 = 0xFFFF
_U32 = 0xFFFF_FFFF
_U64 = 0xFFFF_FFFF_FFFF_FFFF


def _check_uint(type_name: str, field: str, value: object, maximum: int) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{type_name}.{field} must be an int, not {type(value).__name__}")
    if not 0 <= value <= maximum:
        raise ValueError(f"{type_name}.{field} must be in 0..{maximum}, got {value}")


def _check_type(type_name: str, field: str, value: object, kind: type) -> None:
    if not isinstance(value, kind):
        raise TypeError(f"{type_name}.{field} must be {kind.__name__}, not {type(value).__name__}")


def _text(value: object) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, KitEnum):
        return value.name
    return str(value)


# The kit's hash code: 32-bit wrapping arithmetic, h = 31*h + field from the first field's hash.
def _i32(v: int) -> int:
    v &= _U32
    return v - (1 << 32) if v & 0x8000_0000 else v


def _hash_u16(v: int) -> int:
    return v - 0x1_0000 if v & 0x8000 else v


def _hash_u64(v: int) -> int:
    return _i32((v ^ (v >> 32)) & _U32)


def _hash_bool(v: bool) -> int:
    return 1231 if v else 1237


def _hash_text(s: str) -> int:
    h = 0
    units = s.encode("utf-16-be", "surrogatepass")
    for i in range(0, len(units), 2):
        h = (31 * h + (units[i] << 8 | units[i + 1])) & _U32
    return _i32(h)


def _hash_enum(e: Optional[KitEnum]) -> int:
    return 0 if e is None else e.ordinal + 1


def _fold(*fields: int) -> int:
    h = fields[0]
    for f in fields[1:]:
        h = 31 * h + f
    return _i32(h)


class _Value:
    def copy(self: _V, **changes: Any) -> _V:
        """A copy with the given fields changed."""
        return dataclasses.replace(self, **changes)

    def __repr__(self) -> str:
        fields = ", ".join(
            f"{_camel(f.name)}={_text(getattr(self, f.name))}"
            for f in dataclasses.fields(self)
        )
        return f"{type(self).__name__}({fields})"

    __str__ = __repr__


def _camel(name: str) -> str:
    """The kit's name of a field: ``total_motor_runtime`` is ``totalMotorRuntime``."""
    head, *rest = name.split("_")
    return head + "".join(part.capitalize() for part in rest)


@dataclass(frozen=True, repr=False)
class Device(_Value):
    """Handle of a discovered lock: the byte address where its mailbox starts in tag memory."""

    s: int

    def __post_init__(self) -> None:
        _check_uint("Device", "s", self.s, _U32)

    def shift(self, c: int) -> int:
        """Byte address of mailbox word ``c`` (0..65535); wraps modulo 2**32."""
        _check_uint("Device.shift", "c", c, _U16)
        return (self.s + 4 * c) & _U32

    def hash_code(self) -> int:
        return _i32(self.s)


@dataclass(frozen=True, repr=False)
class DeviceInfo(_Value):
    """Identity of a lock and whether it still reports itself as new."""

    id: int
    is_new: bool

    def __post_init__(self) -> None:
        _check_uint("DeviceInfo", "id", self.id, _U64)
        _check_type("DeviceInfo", "is_new", self.is_new, bool)

    def hash_code(self) -> int:
        return _fold(_hash_u64(self.id), _hash_bool(self.is_new))


@dataclass(frozen=True, repr=False)
class DeviceLog(_Value):
    """One access-log entry; ``ctrl`` is ``None`` when the lock's code matches no operation."""

    timestamp: int
    username: str
    ctrl: Optional[Ctrl]

    def __post_init__(self) -> None:
        _check_uint("DeviceLog", "timestamp", self.timestamp, _U64)
        _check_type("DeviceLog", "username", self.username, str)
        if self.ctrl is not None:
            _check_type("DeviceLog", "ctrl", self.ctrl, Ctrl)

    def hash_code(self) -> int:
        return _fold(_hash_u64(self.timestamp), _hash_text(self.username), _hash_enum(self.ctrl))


@dataclass(frozen=True, repr=False)
class ChargeLevel(_Value):
    """Charge of the lock's energy store as a percentage (it may exceed 100), and whether it is
    done."""

    level: int
    complete: bool

    def __post_init__(self) -> None:
        _check_uint("ChargeLevel", "level", self.level, _U16)
        _check_type("ChargeLevel", "complete", self.complete, bool)

    def hash_code(self) -> int:
        return _fold(_hash_u16(self.level), _hash_bool(self.complete))


@dataclass(frozen=True, repr=False)
class ControlProgress(_Value):
    """How far the motor has moved (100 or more: finished)."""

    progress: int
    complete: bool

    def __post_init__(self) -> None:
        _check_uint("ControlProgress", "progress", self.progress, _U16)
        _check_type("ControlProgress", "complete", self.complete, bool)

    def hash_code(self) -> int:
        return _fold(_hash_u16(self.progress), _hash_bool(self.complete))


@dataclass(frozen=True, repr=False)
class Parameters(_Value):
    """Motor settings: drive method, clamping voltage, total run time and the method's values."""

    method: Met
    clamping_voltage: CV
    total_motor_runtime: int
    p1: int
    p2: int

    def __post_init__(self) -> None:
        _check_type("Parameters", "method", self.method, Met)
        _check_type("Parameters", "clamping_voltage", self.clamping_voltage, CV)
        _check_uint("Parameters", "total_motor_runtime", self.total_motor_runtime, _U16)
        _check_uint("Parameters", "p1", self.p1, _U16)
        _check_uint("Parameters", "p2", self.p2, _U16)

    def hash_code(self) -> int:
        return _fold(
            _hash_enum(self.method),
            _hash_enum(self.clamping_voltage),
            _hash_u16(self.total_motor_runtime),
            _hash_u16(self.p1),
            _hash_u16(self.p2),
        )
