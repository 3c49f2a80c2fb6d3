"""Tasks: one unit of work for one contact with a lock, run by ``NFCHelper``.

A task is immutable. Its callbacks are plain callables, called one at a time on the runtime's
host-call threads with the ``Result`` and the value (``None`` when absent); they may block
without starving the kit. An exception raised in one is reported through
``sys.unraisablehook`` and the run goes on. A task, with its callbacks, stays alive as long as
a run that took it is under way, whatever happens to the host's references. Tasks compare
their callbacks by identity, as the kit does: ``copy()`` keeps them, so a copy with the same
fields is equal to its original, while two tasks built from the same function are not.
"""

from __future__ import annotations

import ctypes
import weakref
from typing import Any, Callable, Optional, TypeVar

from tavrix import _capi as C
from tavrix import _convert as conv
from tavrix._runtime import Finalizable, Registry, hold, trampoline
from tavrix.enums import Ctrl, Result, UserType
from tavrix.values import ChargeLevel, ControlProgress, DeviceLog, Parameters

ChargeCallback = Callable[[Result, Optional[ChargeLevel]], Any]
ControlCallback = Callable[[Result, Optional[ControlProgress]], Any]
ResultCallback = Callable[[Result], Any]
LogCallback = Callable[[Result, Optional[list[DeviceLog]]], Any]
WordsCallback = Callable[[Result, Optional[list[int]]], Any]

_T = TypeVar("_T", bound="CommonTask")

_callbacks: Registry["weakref.ref[_TaskCallback]"] = Registry()


class _TaskCallback(Finalizable):
    """One C callback object around a Python callable; its identity is the task's."""

    _what = "task callback"
    _exit_order = 2

    def __init__(self, kind: str, fn: Callable[..., Any]) -> None:
        if not callable(fn):
            raise TypeError(f"a task callback must be callable, not {type(fn).__name__}")
        self.fn = fn
        token = _callbacks.add(weakref.ref(self))
        new, function = _KINDS[kind]
        try:
            self._handle = C.new_handle(getattr(C.lib(), new), function,
                                        ctypes.c_void_p(token))
        except BaseException:
            _callbacks.pop(token)
            raise
        self._own(_free_callback, self._handle, token)


def _free_callback(handle: int, token: int) -> None:
    C.lib().TAVRIXTaskCallback_free(handle)
    _callbacks.pop(token)


def _dispatch(user: Optional[int], *args: Any) -> None:
    ref = _callbacks.get(user)
    target = ref() if ref is not None else None
    if target is not None:
        target.fn(*args)  # an exception propagates to ctypes, which reports it


def _charge(user: Optional[int], result: int, level: Any) -> None:
    _dispatch(user, Result(result), conv.charge_level(level))


def _control(user: Optional[int], result: int, progress: Any) -> None:
    _dispatch(user, Result(result), conv.control_progress(progress))


def _result(user: Optional[int], result: int) -> None:
    _dispatch(user, Result(result))


def _log(user: Optional[int], result: int, logs: Any, count: int) -> None:
    _dispatch(user, Result(result), conv.device_logs(logs, count))


def _words(user: Optional[int], result: int, words: Any, count: int) -> None:
    _dispatch(user, Result(result), conv.words(words, count))


def _select_error(user: Optional[int]) -> None:
    ref = _host_tasks.get(user)
    task = ref() if ref is not None else None
    if task is not None:
        task.on_select_error()


_KINDS: dict[str, tuple[str, Any]] = {
    "charge": ("TAVRIXTaskCallback_newCharge", C.ChargeCallbackFn(trampoline(_charge))),
    "control": ("TAVRIXTaskCallback_newControl", C.ControlCallbackFn(trampoline(_control))),
    "result": ("TAVRIXTaskCallback_newResult", C.ResultCallbackFn(trampoline(_result))),
    "log": ("TAVRIXTaskCallback_newLog", C.LogCallbackFn(trampoline(_log))),
    "words": ("TAVRIXTaskCallback_newWords", C.WordsCallbackFn(trampoline(_words))),
}
_SELECT_ERROR = C.SelectErrorFn(trampoline(_select_error))


def _wrap(kind: str, fn: Any) -> Optional[_TaskCallback]:
    if fn is None:
        return None
    if isinstance(fn, _TaskCallback):
        return fn
    return _TaskCallback(kind, fn)


def _ptr(cb: Optional[_TaskCallback]) -> Optional[int]:
    return cb._handle if cb is not None else None


class CommonTask(Finalizable):
    """What every task has: the password the session key derives from and the user selected."""

    _what = "task"
    _password: str
    _user_type: Optional[UserType]

    def _adopt(self, handle: int) -> None:
        self._handle = handle
        self._own(_free_task, handle)

    @property
    def handle(self) -> int:
        if self.closed:
            raise ValueError("the task is closed")
        return int(self._handle)

    @property
    def password(self) -> str:
        return self._password

    @property
    def user_type(self) -> Optional[UserType]:
        return self._user_type

    def on_select_error(self) -> None:
        """Reports that the task's user could not be selected on the lock."""
        self._checked(C.lib().TAVRIXCommonTask_onSelectError)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, CommonTask):
            return NotImplemented
        with hold(self, other):
            return bool(C.lib().TAVRIXCommonTask_isEqual(self._handle, other._handle))

    def __hash__(self) -> int:
        with self._use():
            return int(C.lib().TAVRIXCommonTask_hash(self._handle))

    def __repr__(self) -> str:
        with self._use():
            return C.describe(C.lib().TAVRIXCommonTask_description, self._handle)


def _free_task(handle: int) -> None:
    C.lib().TAVRIXCommonTask_free(handle)


def _base(task: CommonTask, password: str, user_type: Optional[UserType]) -> tuple[bytes, int]:
    task._password = password
    task._user_type = user_type
    return C.c_text(password), conv.user_type_to_c(user_type)


class ControlTask(CommonTask):
    """Lock or unlock: follows the charging, sends the control command and follows the motor.
    ``charge_callback`` hears every charge reading (``(ERROR, None)`` when the user cannot be
    selected); ``control_callback`` hears the command (no progress), then every reading unless
    ``ignore_progress``."""

    def __init__(self, password: str, user_type: Optional[UserType], ctrl: Ctrl,
                 ignore_progress: bool = False,
                 charge_callback: Optional[ChargeCallback] = None,
                 control_callback: Optional[ControlCallback] = None) -> None:
        pw, ut = _base(self, password, user_type)
        self._ctrl = ctrl
        self._ignore_progress = bool(ignore_progress)
        self._charge = _wrap("charge", charge_callback)
        self._control = _wrap("control", control_callback)
        self._adopt(C.new_handle(C.lib().TAVRIXControlTask_new, pw, ut, conv.ctrl_to_c(ctrl),
                                 self._ignore_progress, _ptr(self._charge), _ptr(self._control)))

    ctrl = property(lambda self: self._ctrl)
    ignore_progress = property(lambda self: self._ignore_progress)
    charge_callback = property(lambda self: self._charge.fn if self._charge else None)
    control_callback = property(lambda self: self._control.fn if self._control else None)

    def copy(self, **changes: Any) -> "ControlTask":
        fields: dict[str, Any] = dict(
            password=self._password, user_type=self._user_type, ctrl=self._ctrl,
            ignore_progress=self._ignore_progress, charge_callback=self._charge,
            control_callback=self._control)
        fields.update(changes)
        return ControlTask(**fields)


class SetKeyTask(CommonTask):
    """Installs the key derived from ``password``, authorised by the supervisor secret
    ``s_key``."""

    def __init__(self, password: str, user_type: Optional[UserType], s_key: str,
                 callback: Optional[ResultCallback] = None) -> None:
        pw, ut = _base(self, password, user_type)
        self._s_key = s_key
        self._callback = _wrap("result", callback)
        self._adopt(C.new_handle(C.lib().TAVRIXSetKeyTask_new, pw, ut, C.c_text(s_key),
                                 _ptr(self._callback)))

    s_key = property(lambda self: self._s_key)
    callback = property(lambda self: self._callback.fn if self._callback else None)

    def copy(self, **changes: Any) -> "SetKeyTask":
        fields: dict[str, Any] = dict(password=self._password, user_type=self._user_type,
                                      s_key=self._s_key, callback=self._callback)
        fields.update(changes)
        return SetKeyTask(**fields)


class SetParametersTask(CommonTask):
    """Writes the motor parameters."""

    def __init__(self, password: str, user_type: Optional[UserType], parameters: Parameters,
                 callback: Optional[ResultCallback] = None) -> None:
        pw, ut = _base(self, password, user_type)
        self._parameters = parameters
        self._callback = _wrap("result", callback)
        params = conv.parameters_to_c(parameters)
        self._adopt(C.new_handle(C.lib().TAVRIXSetParametersTask_new, pw, ut,
                                 ctypes.byref(params), _ptr(self._callback)))

    parameters = property(lambda self: self._parameters)
    callback = property(lambda self: self._callback.fn if self._callback else None)

    def copy(self, **changes: Any) -> "SetParametersTask":
        fields: dict[str, Any] = dict(password=self._password, user_type=self._user_type,
                                      parameters=self._parameters, callback=self._callback)
        fields.update(changes)
        return SetParametersTask(**fields)


class GetLogTask(CommonTask):
    """Reads the access log."""

    def __init__(self, password: str, user_type: Optional[UserType],
                 callback: Optional[LogCallback] = None) -> None:
        pw, ut = _base(self, password, user_type)
        self._callback = _wrap("log", callback)
        self._adopt(C.new_handle(C.lib().TAVRIXGetLogTask_new, pw, ut, _ptr(self._callback)))

    callback = property(lambda self: self._callback.fn if self._callback else None)

    def copy(self, **changes: Any) -> "GetLogTask":
        fields: dict[str, Any] = dict(password=self._password, user_type=self._user_type,
                                      callback=self._callback)
        fields.update(changes)
        return GetLogTask(**fields)


class GetVersionTask(CommonTask):
    """Reads the firmware version (four words)."""

    def __init__(self, password: str, user_type: Optional[UserType],
                 callback: Optional[WordsCallback] = None) -> None:
        pw, ut = _base(self, password, user_type)
        self._callback = _wrap("words", callback)
        self._adopt(C.new_handle(C.lib().TAVRIXGetVersionTask_new, pw, ut, _ptr(self._callback)))

    callback = property(lambda self: self._callback.fn if self._callback else None)

    def copy(self, **changes: Any) -> "GetVersionTask":
        fields: dict[str, Any] = dict(password=self._password, user_type=self._user_type,
                                      callback=self._callback)
        fields.update(changes)
        return GetVersionTask(**fields)


class CallFunctionTask(CommonTask):
    """Calls the lock's function number ``index`` with the ``data`` words and hands the 16
    answer words to the callback as they are."""

    def __init__(self, password: str, user_type: Optional[UserType], data: list[int],
                 index: int, callback: Optional[WordsCallback] = None) -> None:
        pw, ut = _base(self, password, user_type)
        self._data = [int(w) for w in data]
        for w in self._data:
            if not 0 <= w <= 0xFFFF_FFFF:
                raise ValueError(f"data words must be in 0..4294967295, got {w}")
        if not 0 <= index <= 0xFF:
            raise ValueError(f"index must be in 0..255, got {index}")
        self._index = index
        self._callback = _wrap("words", callback)
        self._adopt(C.new_handle(C.lib().TAVRIXCallFunctionTask_new, pw, ut,
                                 C.words_array(self._data), len(self._data), index,
                                 _ptr(self._callback)))

    data = property(lambda self: list(self._data))
    index = property(lambda self: self._index)
    callback = property(lambda self: self._callback.fn if self._callback else None)

    def copy(self, **changes: Any) -> "CallFunctionTask":
        fields: dict[str, Any] = dict(password=self._password, user_type=self._user_type,
                                      data=self._data, index=self._index,
                                      callback=self._callback)
        fields.update(changes)
        return CallFunctionTask(**fields)


_host_tasks: Registry["weakref.ref[HostTask]"] = Registry()


class HostTask(CommonTask):
    """A task of the host's own making. The engine runs only the kit's kinds: a run given one
    of these ends without running it."""

    _exit_order = 2

    def __init__(self, password: str, user_type: Optional[UserType],
                 on_select_error: Optional[Callable[[], Any]] = None) -> None:
        pw, ut = _base(self, password, user_type)
        self._on_select_error = on_select_error
        token = _host_tasks.add(weakref.ref(self))
        try:
            handle = C.new_handle(C.lib().TAVRIXCommonTask_new, pw, ut, _SELECT_ERROR,
                                  ctypes.c_void_p(token))
        except BaseException:
            _host_tasks.pop(token)
            raise
        self._handle = handle
        self._own(_free_host_task, handle, token)

    def on_select_error(self) -> None:
        if self._on_select_error is not None:
            self._on_select_error()


def _free_host_task(handle: int, token: int) -> None:
    C.lib().TAVRIXCommonTask_free(handle)
    _host_tasks.pop(token)
