"""The simulated lock and the simulated reader: develop and test without hardware."""

from __future__ import annotations

import ctypes
import enum
import json
import os
from typing import Any, NamedTuple, Optional, Union

from tavrix import _capi as C
from tavrix._runtime import Finalizable, hold
from tavrix.host import ReaderPlatform
from tavrix.tag import NFCTag, tag_of


class SimulatedLock(Finalizable):
    """A battery-less lock in software. Every argument is optional and defaults to the kit's
    simulated lock: password "123456", supervisor secret "supervisor", a locked, new lock.
    ``tag`` is its tag handle, for the lock commands, an ``NFCHelper`` or a simulated reader."""

    _what = "simulated lock"

    def __init__(self, *, id: Optional[int] = None, is_new: Optional[bool] = None,
                 password: Optional[str] = None, supervisor_secret: Optional[str] = None,
                 firmware_version: Optional[int] = None, rssi: Optional[int] = None,
                 start_address: Optional[int] = None, charge_target: Optional[int] = None,
                 charge_step: Optional[int] = None, motor_step: Optional[int] = None,
                 locked: Optional[bool] = None, random_seed: Optional[int] = None) -> None:
        config = C.LockConfigStruct()
        lib = C.lib()
        lib.TAVRIXLockConfig_default(ctypes.byref(config))
        given: dict[str, Any] = {
            "id": id, "isNew": is_new, "firmwareVersion": firmware_version, "rssi": rssi,
            "startAddress": start_address, "chargeTarget": charge_target,
            "chargeStep": charge_step, "motorStep": motor_step, "locked": locked,
            "randomSeed": random_seed,
        }
        for field, value in given.items():
            if value is not None:
                setattr(config, field, value)
        # The texts must outlive the call that copies them.
        texts = [C.c_text(password) if password is not None else None,
                 C.c_text(supervisor_secret) if supervisor_secret is not None else None]
        if texts[0] is not None:
            config.password = texts[0]
        if texts[1] is not None:
            config.supervisorSecret = texts[1]
        handle = C.new_handle(lib.TAVRIXSimulatedLock_new, ctypes.byref(config))
        self._own(lib.TAVRIXSimulatedLock_free, handle)
        self._handle = handle
        self.tag = NFCTag(C.new_handle(lib.TAVRIXSimulatedLock_asNFCTag, handle))

    @property
    def handle(self) -> int:
        if self.closed:
            raise ValueError("the simulated lock is closed")
        return int(self._handle)

    def close(self) -> None:
        self.tag.close()
        super().close()

    @property
    def is_locked(self) -> bool:
        out = ctypes.c_bool()
        self._checked(C.lib().TAVRIXSimulatedLock_isLocked, ctypes.byref(out))
        return bool(out.value)

    @property
    def exchange_count(self) -> int:
        out = ctypes.c_uint64()
        self._checked(C.lib().TAVRIXSimulatedLock_exchangeCount, ctypes.byref(out))
        return int(out.value)

    def state(self) -> Any:
        """The whole lasting state (keys, motor, custom data, log), as parsed JSON."""
        with self._use():
            text = C.read_text(C.lib().TAVRIXSimulatedLock_stateJson, self._handle)
        return json.loads(text)

    def set_state(self, state: Any) -> None:
        text = state if isinstance(state, str) else json.dumps(state)
        self._checked(C.lib().TAVRIXSimulatedLock_setStateJson, C.c_text(text))

    def save_state(self, path: Union[str, "os.PathLike[str]"]) -> None:
        self._checked(C.lib().TAVRIXSimulatedLock_saveState, os.fsencode(path))

    def load_state(self, path: Union[str, "os.PathLike[str]"]) -> None:
        self._checked(C.lib().TAVRIXSimulatedLock_loadState, os.fsencode(path))

    def set_latency_ms(self, ms: int) -> None:
        """A wait before every exchange."""
        self._checked(C.lib().TAVRIXSimulatedLock_setLatencyMs, ms)

    def set_leave_field_at(self, n: int) -> None:
        """From exchange ``n`` on (counted from 1) the tag has left the field; 0 brings it
        back."""
        self._checked(C.lib().TAVRIXSimulatedLock_setLeaveFieldAt, n)


class Detection(enum.Enum):
    """How the next detection report of a simulated scan looks."""

    NORMAL = 0
    TWO_TAGS = 1
    EMPTY = 2
    NON_TAG = 3
    NON_MIFARE = 4


class EndedBy(enum.Enum):
    OWNER = 0
    USER = 1
    TIME_LIMIT = 2


class ScanEnd(NamedTuple):
    by: EndedBy
    error_message: Optional[str]


class SimulatedReader(ReaderPlatform):
    """A reader platform in software, for ``IOSNFCHelper``. Its scans see whatever tag has been
    brought into the field, and it records every sheet text and every end of a scan. Its scans
    run on a thread of the reader's own."""

    _what = "simulated reader"

    def __init__(self) -> None:
        lib = C.lib()
        handle = C.new_handle(lib.TAVRIXSimulatedReader_new)
        try:
            platform = C.new_handle(lib.TAVRIXSimulatedReader_asReaderPlatform, handle)
        except BaseException:
            lib.TAVRIXSimulatedReader_free(handle)
            raise
        self._handle = handle
        self._platform = platform
        self._own(_free_reader, handle, platform)

    @property
    def handle(self) -> int:
        if self.closed:
            raise ValueError("the simulated reader is closed")
        return int(self._handle)

    def bring_into_field(self, tag: Any) -> None:
        """Puts a tag (a ``SimulatedLock`` or any ``NFCTag``) into the field."""
        t = tag_of(tag)
        with hold(t):
            self._checked(C.lib().TAVRIXSimulatedReader_bringIntoField, t._handle)

    def take_away(self) -> None:
        self._checked(C.lib().TAVRIXSimulatedReader_takeAway)

    def set_no_reader(self, message: Optional[str]) -> None:
        self._checked(C.lib().TAVRIXSimulatedReader_setNoReader,
               C.c_text(message) if message is not None else None)

    def set_next_detection(self, detection: Detection) -> None:
        self._checked(C.lib().TAVRIXSimulatedReader_setNextDetection, detection.value)

    def fail_next_connection(self, code: int, message: str) -> None:
        self._checked(C.lib().TAVRIXSimulatedReader_failNextConnection, code,
               C.c_text(message))

    def fail_send_at(self, n: int, code: int, message: str) -> None:
        self._checked(C.lib().TAVRIXSimulatedReader_failSendAt, n, code, C.c_text(message))

    def user_closes(self) -> None:
        self._checked(C.lib().TAVRIXSimulatedReader_userCloses)

    def expire_time_limit(self) -> None:
        self._checked(C.lib().TAVRIXSimulatedReader_expireTimeLimit)

    def drain(self) -> None:
        """Waits until the reader's thread has delivered everything queued so far."""
        self._checked(C.lib().TAVRIXSimulatedReader_drain)

    def alert_messages(self) -> list[str]:
        """Every sheet text so far, in order."""
        lib = C.lib()
        count = ctypes.c_size_t()
        with self._use():
            C.call(lib.TAVRIXSimulatedReader_alertMessageCount, self._handle,
                   ctypes.byref(count))
            return [C.read_text(lib.TAVRIXSimulatedReader_alertMessage, self._handle, i)
                    for i in range(count.value)]

    def scan_ends(self) -> list[ScanEnd]:
        """Every end of a scan so far, in order, with the text it was ended with."""
        lib = C.lib()
        count = ctypes.c_size_t()
        self._checked(lib.TAVRIXSimulatedReader_scanEndCount, ctypes.byref(count))
        ends = []
        for i in range(count.value):
            by, has, length = ctypes.c_int(), ctypes.c_bool(), ctypes.c_size_t()
            self._checked(lib.TAVRIXSimulatedReader_scanEnd, i, ctypes.byref(by),
                   ctypes.byref(has), None, 0, ctypes.byref(length))
            buf = ctypes.create_string_buffer(length.value + 1)
            self._checked(lib.TAVRIXSimulatedReader_scanEnd, i, ctypes.byref(by),
                   ctypes.byref(has), buf, len(buf), ctypes.byref(length))
            ends.append(ScanEnd(EndedBy(by.value),
                                buf.value.decode("utf-8", "replace") if has.value else None))
        return ends

    @property
    def sessions_created(self) -> int:
        out = ctypes.c_size_t()
        self._checked(C.lib().TAVRIXSimulatedReader_sessionsCreated, ctypes.byref(out))
        return int(out.value)

    @property
    def sends(self) -> int:
        out = ctypes.c_size_t()
        self._checked(C.lib().TAVRIXSimulatedReader_sends, ctypes.byref(out))
        return int(out.value)


def _free_reader(handle: int, platform: int) -> None:
    lib = C.lib()
    lib.TAVRIXReaderPlatform_free(platform)
    lib.TAVRIXSimulatedReader_free(handle)
