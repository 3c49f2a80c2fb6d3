"""The workflow engine: one run of a task per contact with a lock, the tag supplied by the host.
"""

from __future__ import annotations

import ctypes
import threading
import weakref
from typing import Any, Callable, Optional

from tavrix import _capi as C
from tavrix import _convert as conv
from tavrix import _ops
from tavrix._runtime import Completion, Finalizable, Registry, hold, trampoline
from tavrix.errors import OperationCancelledError
from tavrix.tag import NFCTag
from tavrix.tasks import CommonTask
from tavrix.values import DeviceInfo

GetNFCTag = Callable[[Any], Optional[NFCTag]]
OnDiscovered = Callable[[DeviceInfo, Optional[int]], Any]
OnFinished = Callable[[], Any]

_engines: Registry["weakref.ref[NFCHelper]"] = Registry()


class NFCHelper(Finalizable):
    """The engine. Each ``process(parameter)`` is one run: it asks ``get_nfc_tag(parameter)`` for
    the tag (pass a function, or override the method in a subclass), reads the lock's identity
    until a task is pending, runs the task and ends with a pause, ``on_finished`` and the pending
    slot emptied. One run at a time: a ``process`` while a run is under way returns at once.

    ``get_nfc_tag``, ``on_discovered(info, rssi)`` and ``on_finished()`` are called one at a time
    on the runtime's host-call threads and may block. ``pause_ms`` shortens the final pause
    (2000 ms) for tests and demos. ``close()`` (or leaving a ``with`` block) stops runs under way;
    their ``process`` calls raise ``OperationCancelledError``, and a ``process`` after it raises
    ``ValueError``."""

    _what = "engine"
    # At exit, freed before the tasks and tags its runs use.
    _exit_order = 0

    def __init__(self, get_nfc_tag: Optional[GetNFCTag] = None, *,
                 on_discovered: Optional[OnDiscovered] = None,
                 on_finished: Optional[OnFinished] = None,
                 pause_ms: Optional[int] = None) -> None:
        self._get_nfc_tag = get_nfc_tag
        self._on_discovered = on_discovered
        self._on_finished = on_finished
        self._task: Optional[CommonTask] = None
        # Tasks replaced while a run was under way: that run may have taken one of them, and
        # the task's callbacks must outlive it. Dropped when no run is under way any more.
        self._replaced: list[CommonTask] = []
        self._task_lock = threading.Lock()
        # Tokens of the runs started and not yet completed: failed by close(), since the kit
        # drops their completions when the engine is freed.
        self._runs: set[int] = set()
        token = _engines.add(weakref.ref(self))
        callbacks = C.NFCCallbacksStruct(ctypes.c_void_p(token), _ON_DISCOVERED, _ON_FINISHED)
        lib = C.lib()
        try:
            if pause_ms is None:
                handle = C.new_handle(lib.TAVRIXNFCHelper_new, ctypes.byref(callbacks),
                                      _GET_NFC_TAG, ctypes.c_void_p(token))
            else:
                handle = C.new_handle(lib.TAVRIXNFCHelper_newWithPause, ctypes.byref(callbacks),
                                      _GET_NFC_TAG, ctypes.c_void_p(token), pause_ms)
        except BaseException:
            _engines.pop(token)
            raise
        self._handle = handle
        self._own(_free_engine, handle, token, self._runs)

    @property
    def handle(self) -> int:
        if self.closed:
            raise ValueError("the engine is closed")
        return int(self._handle)

    def get_nfc_tag(self, parameter: Any) -> Optional[NFCTag]:
        """The tag of this run, or None; called on a host-call thread."""
        if self._get_nfc_tag is None:
            raise NotImplementedError("NFCHelper needs get_nfc_tag or an override")
        return self._get_nfc_tag(parameter)

    def set_task(self, task: Optional[CommonTask]) -> None:
        """Makes ``task`` the pending task, replacing any other; None clears the slot. The engine
        keeps the task (and its callbacks) alive until it is replaced and no run that may have
        taken it is under way."""
        if task is not None and not isinstance(task, CommonTask):
            raise TypeError(f"expected a task, got {type(task).__name__}")
        with self._task_lock, hold(self, task):
            C.call(C.lib().TAVRIXNFCHelper_setTask, self._handle,
                   task._handle if task is not None else None)
            if self._runs and self._task is not None:
                self._replaced.append(self._task)
            self._task = task

    def _start(self, started: list[int]) -> Callable[[ctypes.c_void_p, Any], Any]:
        def start(user: ctypes.c_void_p, op: Any) -> Any:
            # The run's parameter travels as the run's own token.
            with self._task_lock:
                rc = C.lib().TAVRIXNFCHelper_process(self._handle, user, _ops.ERROR_ONLY, user,
                                                     op)
                if rc == C.OK and user.value is not None:
                    self._runs.add(user.value)
                    started.append(user.value)
            return rc

        return start

    def _ended(self, started: list[int]) -> None:
        with self._task_lock:
            self._runs.difference_update(started)
            if not self._runs:
                self._replaced.clear()

    def process(self, parameter: Any = None) -> None:
        """One run, waited for on this thread."""
        started: list[int] = []
        try:
            _ops.run_blocking(self._start(started), (self,), parameter)
        finally:
            self._ended(started)

    async def process_async(self, parameter: Any = None) -> None:
        """One run, awaited."""
        started: list[int] = []
        try:
            await _ops.run_async(self._start(started), (self,), parameter)
        finally:
            self._ended(started)


def _free_engine(handle: int, token: int, runs: set[int]) -> None:
    C.lib().TAVRIXNFCHelper_free(handle)
    _engines.pop(token)
    for run in list(runs):
        completion = _ops.completions.pop(run)
        if completion is not None:
            completion.fail(OperationCancelledError("the engine was closed"))


def _engine(user: Optional[int]) -> Optional[NFCHelper]:
    ref = _engines.get(user)
    return ref() if ref is not None else None


def _get_nfc_tag(user: Optional[int], parameter: Optional[int], completion: int) -> None:
    lib = C.lib()
    engine = _engine(user)
    run: Optional[Completion[Any]] = _ops.completions.get(parameter)
    if engine is None:
        lib.TAVRIXCompletion_fail(completion, b"the engine was closed")
        return
    try:
        tag = engine.get_nfc_tag(run.parameter if run is not None else None)
        if tag is not None and not isinstance(tag, NFCTag):
            raise TypeError(f"get_nfc_tag must return an NFCTag or None, not "
                            f"{type(tag).__name__}")
        with hold(tag):
            lib.TAVRIXCompletion_tag(completion, tag._handle if tag is not None else None)
    except BaseException as e:
        lib.TAVRIXCompletion_fail(completion, str(e).encode("utf-8", "replace"))
        raise  # reported by ctypes through sys.unraisablehook


def _on_discovered(user: Optional[int], info: Any, rssi: Any) -> None:
    engine = _engine(user)
    if engine is not None and engine._on_discovered is not None:
        engine._on_discovered(conv.device_info(info), conv.uint(rssi))  # type: ignore[arg-type]


def _on_finished(user: Optional[int]) -> None:
    engine = _engine(user)
    if engine is not None and engine._on_finished is not None:
        engine._on_finished()


_GET_NFC_TAG = C.GetNFCTagFn(trampoline(_get_nfc_tag))
_ON_DISCOVERED = C.OnDiscoveredFn(trampoline(_on_discovered))
_ON_FINISHED = C.VoidFn(trampoline(_on_finished))
