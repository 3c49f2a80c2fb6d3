"""The kit's enumerations: each member's ``value`` is the code it carries on the wire."""

from __future__ import annotations

import enum
from typing import Optional, Type, TypeVar

_E = TypeVar("_E", bound="KitEnum")


class KitEnum(enum.Enum):
    """Common behaviour: ``name``, ``ordinal``, ``str`` and ``repr`` as the kit writes them, and
    lookups that answer ``None`` instead of raising, as the kit's do."""

    @property
    def ordinal(self) -> int:
        return tuple(type(self).__members__.values()).index(self)

    @classmethod
    def constants(cls: Type[_E]) -> list[_E]:
        """The constants in declaration order."""
        return list(cls)

    @classmethod
    def from_name(cls: Type[_E], name: Optional[str]) -> Optional[_E]:
        """Exact, case-sensitive lookup; ``None`` when no constant has that name."""
        if name is None:
            return None
        member = cls.__members__.get(name)
        return member

    @classmethod
    def from_value(cls: Type[_E], value: int) -> Optional[_E]:
        """The constant carrying ``value``; ``None`` when none does."""
        try:
            return cls(value)
        except ValueError:
            return None

    def __str__(self) -> str:
        return self.name

    def __repr__(self) -> str:
        return self.name


class Met(KitEnum):
    """Motor drive method."""

    SINGLE = 1
    VOLTAGE = 2
    TIMER = 3


class CV(KitEnum):
    """Clamping voltage, in millivolts."""

    LOW = 3000
    MEDIUM = 3300
    HIGH = 3600


class Ctrl(KitEnum):
    """Lock operation."""

    LOCK = 1
    UNLOCK = 2


class UserType(KitEnum):
    """Role selected on the lock; the supervisor's code is 0xFE."""

    NORMAL = 1
    SUPERVISOR = 254


class CustomDataConfig(KitEnum):
    """Direction of a custom-data operation."""

    WRITE = 1
    READ = 2


class Result(KitEnum):
    """Outcome of every lock command. It carries no wire code: its ``value`` is its ordinal, the
    number the C library uses for it."""

    OK = 0
    ERROR = 1
    UNAUTHORIZED = 2

    @property
    def ok(self) -> bool:
        return self is Result.OK
