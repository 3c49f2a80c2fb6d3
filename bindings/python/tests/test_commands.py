"""Every lock command through the C library against a simulated lock, blocking style."""

from __future__ import annotations

import re
import time

import pytest

import tavrix
from tavrix import CV, Ctrl, DeviceManager as dm, Met, Parameters, Result, UserType
from conftest import PASSWORD, SUPERVISOR


def open_lock(lock: tavrix.SimulatedLock, user: UserType = UserType.NORMAL
              ) -> tuple[tavrix.Device, tavrix.DeviceInfo, bytes]:
    opened = dm.init(lock)
    assert opened.ok and opened.value is not None
    d = opened.value
    info = dm.get_info(lock, d)
    assert info.ok and info.value is not None
    assert dm.select(lock, d, user) is Result.OK
    return d, info.value, dm.session_key(PASSWORD, info.value)


def test_discovery_reads_the_configured_lock() -> None:
    with tavrix.SimulatedLock(id=0xFEDCBA9876543210, is_new=False, rssi=0x55,
                              start_address=0x2000) as lock:
        assert dm.init(lock) == (Result.OK, tavrix.Device(0x2000))
        d = tavrix.Device(0x2000)
        assert dm.get_rssi(lock.tag, d) == (Result.OK, 0x55)
        assert dm.get_info(lock, d) == (Result.OK, tavrix.DeviceInfo(0xFEDCBA9876543210, False))
        assert dm.select(lock, d, UserType.SUPERVISOR) is Result.OK


def test_unlock_follows_charge_and_motor_and_logs_it(lock: tavrix.SimulatedLock) -> None:
    d, info, key = open_lock(lock)
    assert dm.get_version(lock, d, key) == (Result.OK, [1, 0, 2, 0])
    charge = [dm.get_charge_level(lock, d, key).value for _ in range(4)]
    assert charge == [tavrix.ChargeLevel(25, False), tavrix.ChargeLevel(50, False),
                      tavrix.ChargeLevel(75, False), tavrix.ChargeLevel(100, True)]
    assert lock.is_locked
    assert dm.control(lock, d, key, Ctrl.UNLOCK) is Result.OK
    progress = [dm.get_control_progress(lock, d, key).value for _ in range(4)]
    assert progress[-1] == tavrix.ControlProgress(100, True)
    assert not lock.is_locked

    log = dm.get_log(lock, d, key)
    assert log.ok and log.value is not None and len(log.value) == 1
    entry = log.value[0]
    assert entry.ctrl is Ctrl.UNLOCK
    assert abs(entry.timestamp - time.time()) < 600  # the lock logs seconds of the host's clock


def test_a_wrong_password_is_unauthorized(lock: tavrix.SimulatedLock) -> None:
    d, info, _ = open_lock(lock)
    wrong = dm.session_key("654321", info)
    assert dm.control(lock, d, wrong, Ctrl.UNLOCK) is Result.UNAUTHORIZED
    assert dm.get_charge_level(lock, d, wrong) == (Result.UNAUTHORIZED, None)
    assert lock.is_locked


def test_parameters_reach_the_lock(lock: tavrix.SimulatedLock) -> None:
    d, _, key = open_lock(lock)
    assert dm.set_parameters(lock, d, key, Parameters(Met.VOLTAGE, CV.HIGH, 700, 11, 12)) \
        is Result.OK
    motor = lock.state()["motor"]
    assert (motor["method"], motor["clampingVoltage"], motor["totalMotorRuntime"]) \
        == (2, 3600, 700)


def test_key_change_then_only_the_new_password_works(lock: tavrix.SimulatedLock) -> None:
    d, info, old_key = open_lock(lock, UserType.SUPERVISOR)
    new_key = dm.session_key("new-pass", info)
    assert dm.set_key(lock, d, info, new_key, dm.to_fixed16(SUPERVISOR)) is Result.OK
    assert dm.get_version(lock, d, new_key).ok
    assert dm.get_version(lock, d, old_key) == (Result.UNAUTHORIZED, None)


def test_key_derivation() -> None:
    assert dm.to_fixed16("123456") == b"123456" + bytes(10)
    assert dm.to_fixed16("0123456789abcdefXYZ") == b"0123456789abcdef"
    assert dm.to_fixed16("\u00e9") == "\u00e9".encode() + bytes(14)
    info = tavrix.DeviceInfo(0x0123456789ABCDEF, True)
    key = dm.enc(dm.to_fixed16(PASSWORD), info)
    assert len(key) == 16 and key != dm.enc(dm.to_fixed16("654321"), info)


KEY_MESSAGE = "Key length must be 16 bytes (128 bits)"


@pytest.mark.parametrize("call", [
    lambda lock, d, info: dm.get_version(lock, d, bytes(15)),
    lambda lock, d, info: dm.control(lock, d, bytes(17), Ctrl.LOCK),
    lambda lock, d, info: dm.set_key(lock, d, info, bytes(16), b""),
    lambda lock, d, info: dm.enc(bytes(8), info),
], ids=["get_version", "control", "set_key sKey", "enc"])
def test_argument_errors_carry_the_kits_message(lock, call) -> None:  # type: ignore[no-untyped-def]
    d, info, _ = open_lock(lock)
    exchanges = lock.exchange_count
    with pytest.raises(tavrix.InvalidArgumentError, match=re.escape(KEY_MESSAGE)):
        call(lock, d, info)
    assert lock.exchange_count == exchanges  # nothing was sent


def test_python_side_argument_errors(lock: tavrix.SimulatedLock) -> None:
    with pytest.raises(TypeError):
        dm.init(object())
    with pytest.raises(TypeError):
        dm.get_version(lock, tavrix.Device(0), "not bytes")  # type: ignore[arg-type]
    with pytest.raises(tavrix.InvalidArgumentError):
        dm.to_fixed16("a\0b")
