"""Shared fixtures. The suite runs against the real libtavrix.so, found as the package finds it
(TAVRIX_LIBRARY in the build's test run)."""

from __future__ import annotations

import contextlib
import sys
import threading
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

# The package under test is the source tree's, unless it is installed.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import tavrix  # noqa: E402

TIMEOUT = 30.0  # generous: the suite also runs on loaded machines

# The simulated lock's defaults.
PASSWORD = "123456"
SUPERVISOR = "supervisor"


@pytest.fixture
def lock() -> Iterator[tavrix.SimulatedLock]:
    with tavrix.SimulatedLock() as lk:
        yield lk


@pytest.fixture
def reader() -> Iterator[tavrix.SimulatedReader]:
    with tavrix.SimulatedReader() as rd:
        yield rd


class Recorder:
    """Collects callback calls from the kit's threads; ``wait_for`` blocks until one arrives."""

    def __init__(self) -> None:
        self.calls: list[tuple[Any, ...]] = []
        self._cond = threading.Condition()

    def __call__(self, name: str) -> Callable[..., None]:
        def record(*args: Any) -> None:
            with self._cond:
                self.calls.append((name, *args))
                self._cond.notify_all()
        return record

    def named(self, name: str) -> list[tuple[Any, ...]]:
        with self._cond:
            return [c[1:] for c in self.calls if c[0] == name]

    def wait_for(self, name: str, count: int = 1, timeout: float = TIMEOUT,
                 required: bool = True) -> list[tuple[Any, ...]]:
        with self._cond:
            ok = self._cond.wait_for(
                lambda: sum(1 for c in self.calls if c[0] == name) >= count, timeout)
        assert ok or not required, f"no {name} callback within {timeout} s; got {self.calls}"
        return self.named(name) if ok else []


@pytest.fixture
def recorder() -> Recorder:
    return Recorder()


class Unraisables:
    def __init__(self) -> None:
        self.reports: list[Any] = []
        self._cond = threading.Condition()

    def hook(self, args: Any) -> None:
        with self._cond:
            self.reports.append(args)
            self._cond.notify_all()

    def wait(self, count: int = 1) -> list[BaseException]:
        with self._cond:
            assert self._cond.wait_for(lambda: len(self.reports) >= count, TIMEOUT)
            return [r.exc_value for r in self.reports]


@contextlib.contextmanager
def reported_exceptions() -> Iterator[Unraisables]:
    """Collects what reaches sys.unraisablehook inside the block. (A fixture cannot do it:
    pytest installs its own hook around the test's body.)"""
    u = Unraisables()
    previous = sys.unraisablehook
    sys.unraisablehook = u.hook
    try:
        yield u
    finally:
        sys.unraisablehook = previous
