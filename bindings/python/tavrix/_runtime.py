"""Plumbing between the runtime's threads and Python: the trampolines every call from C goes
through, keeping callback targets alive, delivering completions to blocking callers and to
asyncio futures, freeing C handles safely, and the exit step.

Three rules hold here:
- Code run by the cycle collector (the finalizers below) never blocks and never takes a lock:
  it only queues the handle, and the reaper thread frees it.
- A C handle is used only while its owner's guard counts the use; ``close()`` marks the owner
  closed (new uses raise ``ValueError``), waits for the uses under way, then frees.
- At interpreter exit every owned handle is freed and every operation in flight is cancelled
  and drained, so that no thread of the runtime calls into Python once finalization begins.
"""

from __future__ import annotations

import asyncio
import atexit
import itertools
import queue
import threading
import time
import weakref
from typing import Any, Callable, Generic, Optional, TypeVar

from tavrix import _capi

T = TypeVar("T")

# ---- Calls from C ---------------------------------------------------------------------------

# Per thread: how deeply the thread is inside calls from C. Freeing a handle from there could
# make the runtime wait for the very call the thread is in, so such frees go to the reaper.
_thread = threading.local()
# How many calls from C are running Python code right now (all threads). Changed only by
# statements that cannot hand the interpreter lock to another thread in between (no calls), so
# when the exit step sees 0, every such thread has left Python for good.
_inside = [0]


def in_kit_callback() -> bool:
    return bool(getattr(_thread, "depth", 0))


def trampoline(fn: Callable[..., None]) -> Callable[..., None]:
    """Wraps a function the C library calls (a completion, a callback, a host tag)."""

    def call(*args: Any) -> None:
        _inside[0] += 1
        _thread.depth = getattr(_thread, "depth", 0) + 1
        try:
            fn(*args)
        finally:
            _thread.depth -= 1
            _inside[0] -= 1

    call.__name__ = call.__qualname__ = fn.__name__
    return call


class Registry(Generic[T]):
    """Objects the C library may still call, under small integer tokens that travel through its
    ``void*`` user data. An object stays here, and so alive, until it is removed."""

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

    def values(self) -> list[T]:
        with self._lock:
            return list(self._items.values())

    def __len__(self) -> int:
        with self._lock:
            return len(self._items)


# ---- Completions ----------------------------------------------------------------------------

class Completion(Generic[T]):
    """The single result of one asynchronous kit operation, delivered from a runtime thread
    either to a blocked caller or to an asyncio future (through the loop's thread-safe call)."""

    __slots__ = ("_event", "_value", "_error", "_loop", "_future", "keep", "parameter", "op",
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
        # Cancels the operation in the kit (set once it has started): used by the exit step.
        self.op: Optional[Callable[[bytes], None]] = None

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
        self.op = None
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


# Operations in flight. An entry is removed by the operation's completion; until then it keeps
# the Completion (and what it holds) alive.
completions: Registry[Completion[Any]] = Registry()

# ---- Owned handles --------------------------------------------------------------------------


class Guard:
    """The C handles of one Python object, the uses of them under way, and how to free them."""

    __slots__ = ("free", "args", "what", "order", "_cond", "_users", "closing", "_claimed",
                 "freed")

    def __init__(self, free: Callable[..., None], args: tuple[Any, ...], what: str,
                 order: int) -> None:
        self.free = free
        self.args = args
        self.what = what
        # Lower frees first at exit: whatever calls into Python goes before what it uses.
        self.order = order
        self._cond = threading.Condition(threading.Lock())
        self._users = 0
        self.closing = False
        self._claimed = False
        self.freed = threading.Event()

    def enter(self) -> None:
        with self._cond:
            if self.closing:
                raise ValueError(f"the {self.what} is closed")
            self._users += 1

    def leave(self) -> None:
        with self._cond:
            self._users -= 1
            if self._users == 0 and self.closing:
                self._cond.notify_all()

    def mark_closing(self) -> bool:
        """Closes the object to new uses; whether this call did it."""
        with self._cond:
            if self.closing:
                return False
            self.closing = True
            return True

    def free_when_unused(self) -> None:
        """Waits for the uses under way, then frees the handles; only the first caller frees."""
        with self._cond:
            self._cond.wait_for(lambda: self._users == 0)
            if self._claimed:
                return
            self._claimed = True
        try:
            self.free(*self.args)
        finally:
            self.args = ()
            _owned.pop(id(self), None)
            _count(-1)
            self.freed.set()


class Finalizable:
    """A Python object owning C handles: freed by ``close()``, by leaving a ``with`` block, or
    when the object is collected, whichever comes first."""

    _guard: Optional[Guard] = None
    _finalizer: Optional[weakref.finalize] = None
    _what = "object"
    # Order of the frees at exit (see Guard.order).
    _exit_order = 5

    def _own(self, free: Callable[..., None], *args: Any) -> None:
        guard = Guard(free, args, self._what, self._exit_order)
        self._guard = guard
        _owned[id(guard)] = guard
        _count(1)
        _start_reaper()
        self._finalizer = weakref.finalize(self, _collected, guard)
        self._finalizer.atexit = False  # the exit step below frees what is left

    _handle: Any = None

    def _checked(self, fn: Callable[..., int], *args: Any) -> None:
        """``fn(handle, *args)`` while the handle is in use; raises the error it reports."""
        with self._use():
            rc = fn(self._handle, *args)
            message = _capi.last_message() if rc != _capi.OK else ""
        if rc != _capi.OK:
            raise _capi.error_for(rc, message)

    def _use(self) -> "Use":
        guard = self._guard
        if guard is None:
            raise ValueError(f"the {self._what} is closed")
        return Use(guard)

    def close(self) -> None:
        """Frees the C handles, after any call using them on another thread has returned.
        Called from inside a callback, the free finishes on the reaper thread once the uses
        under way have ended."""
        guard = self._guard
        if guard is None or not guard.mark_closing():
            return
        if self._finalizer is not None:
            self._finalizer.detach()
        if in_kit_callback():
            _reap.put(guard)
        else:
            guard.free_when_unused()

    @property
    def closed(self) -> bool:
        guard = self._guard
        return guard is None or guard.closing

    def __enter__(self: T) -> T:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Use:
    """``with obj._use():`` around every C call that takes ``obj``'s handle."""

    __slots__ = ("_guard",)

    def __init__(self, guard: Guard) -> None:
        self._guard = guard

    def __enter__(self) -> None:
        self._guard.enter()

    def __exit__(self, *exc: object) -> None:
        self._guard.leave()


class hold:
    """``with hold(a, b):`` uses several objects' handles at once (any may be None)."""

    __slots__ = ("_guards", "_entered")

    def __init__(self, *objects: Optional[Finalizable]) -> None:
        self._guards: list[Guard] = []
        for o in objects:
            if o is None:
                continue
            if o._guard is None:
                raise ValueError(f"the {o._what} is closed")
            self._guards.append(o._guard)
        self._entered: list[Guard] = []

    def __enter__(self) -> None:
        try:
            for g in self._guards:
                g.enter()
                self._entered.append(g)
        except BaseException:
            self.__exit__()
            raise

    def __exit__(self, *exc: object) -> None:
        while self._entered:
            self._entered.pop().leave()


# Every guard whose handles are not freed yet (a plain dict: the collector's finalizers only
# read it through the queue below).
_owned: dict[int, Guard] = {}
_live_lock = threading.Lock()
_live = 0


def live_handles() -> int:
    """How many C handles (owners of handles) the package holds right now (for leak checks)."""
    with _live_lock:
        return _live


def _count(delta: int) -> None:
    global _live
    with _live_lock:
        _live += delta


# ---- The reaper -----------------------------------------------------------------------------

# SimpleQueue.put may be called from finalizers: it takes no lock the interrupted code could
# hold, and it never blocks.
_reap: "queue.SimpleQueue[Optional[Guard]]" = queue.SimpleQueue()
_reaper_lock = threading.Lock()
_reaper: Optional[threading.Thread] = None


def _collected(guard: Guard) -> None:
    # Run by the cycle collector or by reference counting, on whatever thread that happens: no
    # lock, no waiting, no call into C.
    guard.closing = True
    _reap.put(guard)


def _reap_forever() -> None:
    while True:
        guard = _reap.get()
        if guard is None:
            return
        try:
            guard.free_when_unused()
        except BaseException:  # a free never raises; keep reaping whatever happens
            pass
        del guard


def _start_reaper() -> None:
    global _reaper
    if _reaper is not None:
        return
    with _reaper_lock:
        if _reaper is None:
            _reaper = threading.Thread(target=_reap_forever, name="tavrix-reaper", daemon=True)
            _reaper.start()


def settle(timeout: float = 10.0) -> bool:
    """Waits until every handle dropped so far has been freed; whether it happened in time.
    Handles of collected objects are freed on the reaper thread, shortly after collection."""
    deadline = time.monotonic() + timeout
    while True:
        pending = [g for g in list(_owned.values()) if g.closing]
        if not pending:
            return True
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not pending[0].freed.wait(remaining):
            return False


# ---- Interpreter exit -----------------------------------------------------------------------

EXIT_TIMEOUT = 5.0


def _wait_until(condition: Callable[[], bool], deadline: float) -> bool:
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.002)
    return True


def _shutdown() -> None:
    """Stops the runtime's threads from calling into Python before the interpreter finalizes:
    cancels every operation in flight, frees every handle still owned (callback owners first;
    a free returns once none of the object's functions runs and none will again), and waits
    until every call from C has left Python. Bounded: a host function that never returns is
    left behind after EXIT_TIMEOUT seconds, and then it never returns into the interpreter."""
    deadline = time.monotonic() + EXIT_TIMEOUT
    for completion in completions.values():
        cancel = completion.op
        if cancel is not None:
            try:
                cancel(b"the interpreter is exiting")
            except BaseException:
                pass

    # The reaper frees them (no new thread may start at exit), so that a free stuck behind a
    # host function that never returns cannot hold the exit up for longer than the deadline.
    guards = sorted(list(_owned.values()), key=lambda g: g.order)
    for guard in guards:
        guard.mark_closing()
        _reap.put(guard)
    for guard in guards:
        if not guard.freed.wait(max(0.0, deadline - time.monotonic())):
            break
    _wait_until(lambda: len(completions) == 0, deadline)
    _wait_until(lambda: _inside[0] == 0, deadline)


atexit.register(_shutdown)

