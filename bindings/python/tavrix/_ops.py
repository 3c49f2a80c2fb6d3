"""Running one asynchronous kit operation: the completion trampolines, and the blocking and
asyncio ways of waiting for them."""

from __future__ import annotations

import asyncio
import ctypes
import threading
from typing import Any, Callable, Optional, TypeVar

from tavrix import _capi as C
from tavrix import _convert as conv
from tavrix._runtime import Completion, Finalizable, hold, trampoline
from tavrix._runtime import completions as completions
from tavrix.errors import OperationCancelledError, TavrixError
from tavrix.outcome import Outcome

T = TypeVar("T")

# start(user, op_out) makes the C call and returns its code.
Start = Callable[[ctypes.c_void_p, Any], Any]


def _error(err: Any) -> TavrixError:
    e = err.contents
    message = C.text(e.message) if e.message else None
    if e.code == C.CANCELLED:
        return OperationCancelledError(message or "cancelled")
    return C.error_for(e.code, message)


def _finish(user: Optional[int], err: Any, value: Callable[[], Any]) -> None:
    completion = completions.pop(user)
    if completion is None:
        return
    if err:
        completion.fail(_error(err))
        return
    try:
        completion.succeed(value())
    except BaseException as e:  # a conversion the kit's answer does not fit
        completion.fail(e)


def _result_done(user: Optional[int], err: Any, result: int) -> None:
    _finish(user, err, lambda: conv.result(result))


def _device_done(user: Optional[int], err: Any, result: int, value: Any) -> None:
    _finish(user, err, lambda: Outcome(conv.result(result), conv.device(value)))


def _uint_done(user: Optional[int], err: Any, result: int, value: Any) -> None:
    _finish(user, err, lambda: Outcome(conv.result(result), conv.uint(value)))


def _device_info_done(user: Optional[int], err: Any, result: int, value: Any) -> None:
    _finish(user, err, lambda: Outcome(conv.result(result), conv.device_info(value)))


def _words_done(user: Optional[int], err: Any, result: int, words: Any, count: int) -> None:
    _finish(user, err, lambda: Outcome(conv.result(result), conv.words(words, count)))


def _charge_level_done(user: Optional[int], err: Any, result: int, value: Any) -> None:
    _finish(user, err, lambda: Outcome(conv.result(result), conv.charge_level(value)))


def _control_progress_done(user: Optional[int], err: Any, result: int, value: Any) -> None:
    _finish(user, err, lambda: Outcome(conv.result(result), conv.control_progress(value)))


def _device_logs_done(user: Optional[int], err: Any, result: int, logs: Any, count: int) -> None:
    _finish(user, err, lambda: Outcome(conv.result(result), conv.device_logs(logs, count)))


def _error_done(user: Optional[int], err: Any) -> None:
    _finish(user, err, lambda: None)


def _bytes_done(user: Optional[int], err: Any, data: Any, size: int) -> None:
    _finish(user, err, lambda: C.as_bytes(data, size))


# One trampoline per completion shape, for the life of the module: the kit only ever sees these
# few function pointers, never a per-call object that could die before it is called.
RESULT = C.ResultCompletionFn(trampoline(_result_done))
DEVICE = C.DeviceCompletionFn(trampoline(_device_done))
UINT = C.UIntCompletionFn(trampoline(_uint_done))
DEVICE_INFO = C.DeviceInfoCompletionFn(trampoline(_device_info_done))
WORDS = C.WordsCompletionFn(trampoline(_words_done))
CHARGE_LEVEL = C.ChargeLevelCompletionFn(trampoline(_charge_level_done))
CONTROL_PROGRESS = C.ControlProgressCompletionFn(trampoline(_control_progress_done))
DEVICE_LOGS = C.DeviceLogsCompletionFn(trampoline(_device_logs_done))
ERROR_ONLY = C.ErrorCompletionFn(trampoline(_error_done))
BYTES = C.BytesCompletionFn(trampoline(_bytes_done))


class Operation:
    """The cancellation handle of one operation in flight. Cancelling (from the waiting side or
    from the exit step) and releasing may race, so both take its lock."""

    __slots__ = ("ptr", "_lock")

    def __init__(self) -> None:
        self.ptr = ctypes.c_void_p()
        self._lock = threading.Lock()

    def cancel(self, message: bytes) -> None:
        with self._lock:
            if self.ptr.value:
                C.lib().TAVRIXOperation_cancel(self.ptr, message)

    def release(self) -> None:
        with self._lock:
            if self.ptr.value:
                C.lib().TAVRIXOperation_free(self.ptr)
                self.ptr.value = None


def begin(start: Start, completion: Completion[Any]) -> Operation:
    """Registers ``completion`` and starts the operation; raises what the start reports. The
    handles of ``completion.keep`` stay valid during the start (a ``close()`` racing with it
    waits, or makes it raise ``ValueError``); afterwards the kit holds its own references."""
    token = completions.add(completion)
    op = Operation()
    try:
        with hold(*(k for k in completion.keep if isinstance(k, Finalizable))):
            rc = int(start(ctypes.c_void_p(token), ctypes.byref(op.ptr)))
            message = C.last_message() if rc != C.OK else ""
    except BaseException:
        completions.pop(token)
        raise
    if rc != C.OK:
        # The completion will never be called: forget it, and report the kit's message.
        completions.pop(token)
        raise C.error_for(rc, message)
    completion.op = op.cancel
    return op


def run_blocking(start: Start, keep: tuple[Any, ...] = (), parameter: Any = None) -> Any:
    """Starts the operation and waits for its completion on this thread. An interruption
    (KeyboardInterrupt) cancels the operation in the kit before it propagates."""
    completion: Completion[Any] = Completion(keep, parameter)
    op = begin(start, completion)
    try:
        return completion.wait()
    except BaseException:
        if not completion.done:
            op.cancel(b"interrupted")
        raise
    finally:
        op.release()


async def run_async(start: Start, keep: tuple[Any, ...] = (), parameter: Any = None) -> Any:
    """Starts the operation and awaits its completion, which reaches this loop through its
    thread-safe call. Cancelling the awaiting task cancels the operation in the kit."""
    completion: Completion[Any] = Completion(keep, parameter)
    future = completion.bind_loop()
    op = begin(start, completion)
    try:
        return await future
    except asyncio.CancelledError:
        if not completion.done:
            op.cancel(b"cancelled")
        raise
    finally:
        op.release()
