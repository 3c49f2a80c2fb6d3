"""The result pair of a command that reads something."""

from __future__ import annotations

from typing import Generic, NamedTuple, Optional, TypeVar

from tavrix.enums import Result

T = TypeVar("T")


class Outcome(NamedTuple, Generic[T]):
    """``(result, value)``: ``value`` is present exactly when ``result`` is ``Result.OK``."""

    result: Result
    value: Optional[T]

    @property
    def ok(self) -> bool:
        return self.result is Result.OK
