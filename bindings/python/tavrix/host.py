"""The front door for host applications: ``IOSNFCHelper`` over a reader platform.

A host creates the adapter with its callbacks and a reader (a ``SimulatedReader`` or a
``LibnfcReader``), calls ``lock``, ``unlock``, ``set_key`` or ``custom_data_operation`` and
``start_scan`` (before or after); the next lock the scan finds runs the latest operation.
"""

from __future__ import annotations

import ctypes
import enum
import threading
import weakref
from typing import Any, Callable, NamedTuple, Optional, Union

from tavrix import _capi as C
from tavrix._runtime import Finalizable, Registry, hold, trampoline
from tavrix.enums import Ctrl, CustomDataConfig, Result
from tavrix.errors import TavrixError

Discovered = Callable[[str, bool, int], Any]
Finished = Callable[[], Any]
Charging = Callable[[Result, int], Any]
Controlling = Callable[[Result, int, Ctrl], Any]
SetKey = Callable[[Result, str], Any]
CustomData = Callable[[Result, CustomDataConfig, Optional[bytes]], Any]

BytesLike = Union[bytes, bytearray, memoryview]


class ReaderPlatform(Finalizable):
    """A reader the adapter scans with."""

    _what = "reader"
    _platform: int
    # At exit, freed after the adapters scanning with it.
    _exit_order = 8

    @property
    def platform_handle(self) -> int:
        if self.closed:
            raise ValueError("the reader is closed")
        return self._platform


def _libnfc() -> ctypes.CDLL:
    lib = C.lib()
    if getattr(lib, "TAVRIXLibnfcReader_new", None) is None:
        raise TavrixError("this libtavrix was built without the libnfc reader")
    return lib


class LibnfcReader(ReaderPlatform):
    """A real reader through libnfc, by connection string ("pn532_uart:/dev/ttyUSB0",
    "acr122_usb"; empty for libnfc's default device). The device is opened by the first scan,
    or now by ``open()``, which raises ``TavrixError`` saying why it cannot be."""

    def __init__(self, connstring: str = "") -> None:
        lib = _libnfc()
        self._platform = C.new_handle(lib.TAVRIXLibnfcReader_new, C.c_text(connstring))
        self._handle = self._platform
        self._own(lib.TAVRIXReaderPlatform_free, self._platform)

    def open(self) -> None:
        self._checked(_libnfc().TAVRIXLibnfcReader_open)

    @staticmethod
    def list_devices() -> list[str]:
        """The connection strings libnfc finds."""
        text = C.read_text(_libnfc().TAVRIXLibnfcReader_listDevices)
        return [line for line in text.splitlines() if line]

    @staticmethod
    def libnfc_version() -> str:
        return C.text(_libnfc().TAVRIXLibnfcReader_libnfcVersion())


class ScanStatus(enum.Enum):
    STARTED = 0
    NOT_READY = 1  # a scan is open, or the last one ended less than the re-arm delay ago
    NO_READER = 2  # the platform could not make a scan; ``error`` says why


class ScanStart(NamedTuple):
    status: ScanStatus
    error: str


_adapters: Registry["weakref.ref[IOSNFCHelper]"] = Registry()


class IOSNFCHelper(Finalizable):
    """The host adapter. Callbacks are plain callables, each optional, called one at a time on
    the runtime's host-call threads, never on the thread that made the call (hand
    user-interface work over to your own thread). They may block, and may call the blocking
    ``DeviceManager`` functions, without starving the kit:

    - ``discovered(id, is_new, rssi)``: the lock's identity as unsigned decimal text; once a run;
    - ``finished()``: the run has ended; last of every run;
    - ``charging(res, level)``, ``controlling(res, progress, ctrl)``, ``set_key(res, password)``,
      ``custom_data(res, config, data)``: ``res`` is a ``Result`` member, ``ctrl`` a ``Ctrl``.

    An exception raised in a callback is reported through ``sys.unraisablehook``; the run goes
    on. ``pause_ms`` shortens the engine's final pause and the re-arm wait (2000 ms each).
    ``close()`` ends any scan, stops a run under way and waits for it; afterwards no callback
    comes. Called from inside a callback, it finishes on the package's reaper thread once the
    callback has returned.
    """

    _what = "adapter"
    # At exit, freed first: it stops its run.
    _exit_order = 0

    def __init__(self, platform: ReaderPlatform, *,
                 discovered: Optional[Discovered] = None,
                 finished: Optional[Finished] = None,
                 charging: Optional[Charging] = None,
                 controlling: Optional[Controlling] = None,
                 set_key: Optional[SetKey] = None,
                 custom_data: Optional[CustomData] = None,
                 pause_ms: Optional[int] = None) -> None:
        if not isinstance(platform, ReaderPlatform):
            raise TypeError(f"expected a reader platform, got {type(platform).__name__}")
        self.platform = platform
        self._discovered = discovered
        self._finished = finished
        self._charging = charging
        self._controlling = controlling
        self._set_key = set_key
        self._custom_data = custom_data
        # The data objects handed to custom_data_operation, so that a WRITE's report can give
        # the host back its very own object.
        self._sent_lock = threading.Lock()
        self._sent: list[tuple[_Data, Any]] = []
        token = _adapters.add(weakref.ref(self))
        callbacks = C.IOSNFCCallbacksStruct(ctypes.c_void_p(token), _DISCOVERED, _FINISHED,
                                            _CHARGING, _CONTROLLING, _SET_KEY, _CUSTOM_DATA)
        lib = C.lib()
        try:
            with hold(platform):
                if pause_ms is None:
                    handle = C.new_handle(lib.TAVRIXIOSNFCHelper_new, ctypes.byref(callbacks),
                                          platform._platform)
                else:
                    handle = C.new_handle(lib.TAVRIXIOSNFCHelper_newWithPause,
                                          ctypes.byref(callbacks), platform._platform,
                                          pause_ms)
        except BaseException:
            _adapters.pop(token)
            raise
        self._handle = handle
        self._own(_free_adapter, handle, token)

    @property
    def handle(self) -> int:
        if self.closed:
            raise ValueError("the adapter is closed")
        return int(self._handle)

    def start_scan(self) -> ScanStart:
        """Opens a scan showing the invitation text, unless one is open or re-arming."""
        status = ctypes.c_int()
        lib = C.lib()
        self._checked(lib.TAVRIXIOSNFCHelper_startScan, ctypes.byref(status))
        s = ScanStatus(status.value)
        return ScanStart(s, C.last_message() if s is ScanStatus.NO_READER else "")

    def end_scan(self, error_message: Optional[str] = None) -> None:
        """Ends the last scan, showing ``error_message`` when given."""
        lib = C.lib()
        if error_message is None:
            self._checked(lib.TAVRIXIOSNFCHelper_endScan)
        else:
            self._checked(lib.TAVRIXIOSNFCHelper_endScanErrorMessage,
                   C.c_text(error_message))

    def cancel(self) -> None:
        """Drops the operation no run has taken yet; a run under way goes on."""
        self._checked(C.lib().TAVRIXIOSNFCHelper_cancel)

    def lock(self, password: str) -> None:
        self._checked(C.lib().TAVRIXIOSNFCHelper_lock, C.c_text(password))

    def unlock(self, password: str) -> None:
        self._checked(C.lib().TAVRIXIOSNFCHelper_unlock, C.c_text(password))

    def set_key(self, password: str, s_key: str) -> None:
        """Installs the key of ``password``, authorised by the supervisor secret ``s_key``."""
        self._checked(C.lib().TAVRIXIOSNFCHelper_setKey, C.c_text(password),
               C.c_text(s_key))

    def custom_data_operation(self, config: CustomDataConfig,
                              custom_data: Optional[BytesLike] = None) -> None:
        """Writes or reads the 56-byte custom-data block (zeros are sent without data). Other
        sizes raise ``InvalidArgumentError("Custom data size must be 56")`` and change
        nothing."""
        if not isinstance(config, CustomDataConfig):
            raise TypeError(f"expected CustomDataConfig, got {type(config).__name__}")
        data: Optional[_Data] = None
        if custom_data is not None:
            if not isinstance(custom_data, (bytes, bytearray, memoryview)):
                raise TypeError(f"custom data must be bytes, not {type(custom_data).__name__}")
            data = _Data(bytes(custom_data))
        self._checked(C.lib().TAVRIXIOSNFCHelper_customDataOperation, config.value,
                      data._handle if data is not None else None)
        if data is not None:
            with self._sent_lock:
                # Only a task still pending or running can report it; two are plenty.
                self._sent = self._sent[-1:] + [(data, custom_data)]

    def _returned(self, data: Optional[int]) -> Optional[Any]:
        if not data:
            return None
        lib = C.lib()
        with self._sent_lock:
            for sent, original in self._sent:
                if lib.TAVRIXData_isSame(sent._handle, data):
                    return original
        return C.as_bytes(lib.TAVRIXData_bytes(data), lib.TAVRIXData_length(data))


def _free_adapter(handle: int, token: int) -> None:
    C.lib().TAVRIXIOSNFCHelper_free(handle)
    _adapters.pop(token)


class _Data(Finalizable):
    """A data object of the C library holding a copy of some bytes."""

    def __init__(self, data: bytes) -> None:
        lib = C.lib()
        self._handle = C.new_handle(lib.TAVRIXData_new, C.byte_buffer(data), len(data))
        self._own(lib.TAVRIXData_free, self._handle)


def byte_array_to_ns_data(data: BytesLike) -> bytes:
    """The platform's byte conversion, offered for completeness: a copy of ``data``, which must
    not be empty."""
    lib = C.lib()
    raw = bytes(data)
    handle = C.new_handle(lib.TAVRIXIOSNFCHelper_byteArrayToNSData, C.byte_buffer(raw), len(raw))
    try:
        return ns_data_to_byte_array(handle)
    finally:
        lib.TAVRIXData_free(handle)


def ns_data_to_byte_array(handle: Optional[int]) -> bytes:
    lib = C.lib()
    length = ctypes.c_size_t()
    C.call(lib.TAVRIXIOSNFCHelper_nsDataToByteArray, handle, None, 0, ctypes.byref(length))
    out = (ctypes.c_uint8 * max(length.value, 1))()
    C.call(lib.TAVRIXIOSNFCHelper_nsDataToByteArray, handle, out, length.value,
           ctypes.byref(length))
    return bytes(out)[: length.value]


def platform_get_current_timestamp() -> int:
    """Milliseconds since 1970-01-01 UTC, the clock the lock protocol reads."""
    return int(C.lib().TAVRIXPlatformServices_platformGetCurrentTimestamp())


def platform_get_name() -> str:
    return C.text(C.lib().TAVRIXPlatformServices_platformGetName())


def _adapter(user: Optional[int]) -> Optional[IOSNFCHelper]:
    ref = _adapters.get(user)
    return ref() if ref is not None else None


def _res(text: bytes) -> Result:
    return Result[C.text(text)]


def _discovered(user: Optional[int], id: bytes, is_new: bool, rssi: int) -> None:
    a = _adapter(user)
    if a is not None and a._discovered is not None:
        a._discovered(C.text(id), bool(is_new), rssi)


def _finished(user: Optional[int]) -> None:
    a = _adapter(user)
    if a is not None and a._finished is not None:
        a._finished()


def _charging(user: Optional[int], res: bytes, level: int) -> None:
    a = _adapter(user)
    if a is not None and a._charging is not None:
        a._charging(_res(res), level)


def _controlling(user: Optional[int], res: bytes, progress: int, ctrl: bytes) -> None:
    a = _adapter(user)
    if a is not None and a._controlling is not None:
        a._controlling(_res(res), progress, Ctrl[C.text(ctrl)])


def _set_key(user: Optional[int], res: bytes, password: bytes) -> None:
    a = _adapter(user)
    if a is not None and a._set_key is not None:
        a._set_key(_res(res), C.text(password))


def _custom_data(user: Optional[int], res: bytes, config: int, data: Optional[int]) -> None:
    a = _adapter(user)
    if a is not None and a._custom_data is not None:
        a._custom_data(_res(res), CustomDataConfig(config), a._returned(data))


_DISCOVERED = C.DiscoveredFn(trampoline(_discovered))
_FINISHED = C.VoidFn(trampoline(_finished))
_CHARGING = C.ChargingFn(trampoline(_charging))
_CONTROLLING = C.ControllingFn(trampoline(_controlling))
_SET_KEY = C.SetKeyFn(trampoline(_set_key))
_CUSTOM_DATA = C.CustomDataFn(trampoline(_custom_data))
