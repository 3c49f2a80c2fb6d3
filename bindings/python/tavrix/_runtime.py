"""Plumbing between the kit's threads and Python: keeping callback targets alive, delivering
completions to blocking callers and to asyncio futures, and freeing C handles safely."""

from __future__ import annotations

import asyncio
import itertools
import threading
import weakref
from typing import Any, Callable, Generic, Optional, TypeVar

T = TypeVar("T")

# Set while a kit thread is inside one of our callbacks. Freeing a handle from there could make
# the kit wait for the very thread it is running on, so such frees are handed to another thread.
_kit_thread = threading.local()


def in_kit_callback() -> bool:
    return bool(getattr(_kit_thread, "depth", 0))


class KitCallbackScope:
    """``with KitCallbackScope():`` around every call that arrives from a kit thread."""

    __slots__ = ()

    def __enter__(self) -> None:
        _kit_thread.depth = getattr(_kit_thread, "depth", 0) + 1

    def __exit__(self, *exc: object) -> None:
        _kit_thread.depth -= 1


kit_callback = KitCallbackScope()


class Registry(Generic[T]):
    """Objects the kit may still call, under small integer tokens that travel through the C
    side's ``void*`` user data. An object stays here, and so alive, until it is removed."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._items: dict[int, T] = {}
        self._next = itertools.count(1)

    def add(self, item: T) -> int:
        with self._lock:
            token = next(self._next)
            self._items[token] = item
            return token

    def get(self, token: Optional[int]) -> Optional[T]:
        with self._lock:
            return self._items.get(token or 0)

    def pop(self, token: Optional[int]) -> Optional[T]:
        with self._lock:
            return self._items.pop(token or 0, None)

    def __len__(self) -> int:
        with self._lock:
            return len(self._items)


def free_later_if_on_kit_thread(free: Callable[[], None]) -> None:
    """Runs ``free`` now, or on a helper thread when called from inside a kit callback."""
    if in_kit_callback():
        threading.Thread(target=free, name="tavrix-free", daemon=True).start()
    else:
        free()


class Completion(Generic[T]):
    """The single result of one asynchronous kit operation, delivered from a kit thread either to
    a blocked caller or to an asyncio future (through the loop's thread-safe call)."""

    __slots__ = ("_event", "_value", "_error", "_loop", "_future", "keep", "parameter",
                 "__weakref__")

    def __init__(self, keep: tuple[Any, ...] = (), parameter: Any = None) -> None:
        self._event = threading.Event()
        self._value: Optional[T] = None
        self._error: Optional[BaseException] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._future: Optional["asyncio.Future[T]"] = None
        # Python objects whose C handles the operation uses: alive until it completes.
        self.keep = keep
        # What the operation hands back to the host on the way (NFCHelper.process's parameter).
        self.parameter = parameter

    def bind_loop(self) -> "asyncio.Future[T]":
        self._loop = asyncio.get_running_loop()
        self._future = self._loop.create_future()
        return self._future

    def succeed(self, value: T) -> None:
        self._value = value
        self._deliver()

    def fail(self, error: BaseException) -> None:
        self._error = error
        self._deliver()

    @property
    def done(self) -> bool:
        return self._event.is_set()

    def _deliver(self) -> None:
        self.keep = ()
        self.parameter = None
        if self._loop is not None:
            try:
                self._loop.call_soon_threadsafe(self._settle)
            except RuntimeError:
                pass  # the loop is closed: nobody is waiting any more
        self._event.set()

    def _settle(self) -> None:
        future = self._future
        if future is None or future.done():
            return
        if self._error is not None:
            future.set_exception(self._error)
        else:
            future.set_result(self._value)  # type: ignore[arg-type]

    def wait(self) -> T:
        self._event.wait()
        if self._error is not None:
            raise self._error
        return self._value  # type: ignore[return-value]


class Finalizable:
    """A Python object owning one C handle: freed by ``close()``, by leaving a ``with`` block, or
    when the object is collected, whichever comes first."""

    _finalizer: Optional[weakref.finalize]

    def _own(self, free: Callable[..., None], *args: Any) -> None:
        self._finalizer = weakref.finalize(self, _free_handle, free, *args)
        _count(1)

    def close(self) -> None:
        finalizer = getattr(self, "_finalizer", None)
        if finalizer is not None:
            finalizer()

    @property
    def closed(self) -> bool:
        finalizer = getattr(self, "_finalizer", None)
        return finalizer is None or not finalizer.alive

    def __enter__(self: T) -> T:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


_live_lock = threading.Lock()
_live = 0


def live_handles() -> int:
    """How many C handles the package owns right now (for leak checks)."""
    with _live_lock:
        return _live


def _count(delta: int) -> None:
    global _live
    with _live_lock:
        _live += delta


def _free_handle(free: Callable[..., None], *args: Any) -> None:
    def run() -> None:
        try:
            free(*args)
        finally:
            _count(-1)

    free_later_if_on_kit_thread(run)
