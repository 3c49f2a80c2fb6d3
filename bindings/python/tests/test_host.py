"""The host adapter over the simulated reader: host operations, their callbacks and the texts of
the scanning sheet."""

from __future__ import annotations

import time
from typing import Any, Callable

import pytest

import tavrix
from tavrix import Ctrl, CustomDataConfig, EndedBy, Result, ScanEnd, ScanStatus
from conftest import PASSWORD, SUPERVISOR, TIMEOUT, Recorder, reported_exceptions

LOCK_ID = str(0x0123456789ABCDEF)
INVITATION = "请将 iPhone 靠近设备"
DISCOVERED = "检测到设备，ID = " + LOCK_ID


def adapter(reader: tavrix.SimulatedReader, rec: Recorder, **overrides: Any
            ) -> tavrix.IOSNFCHelper:
    callbacks: dict[str, Any] = {name: rec(name) for name in (
        "discovered", "finished", "charging", "controlling", "set_key", "custom_data")}
    callbacks.update(overrides)
    return tavrix.IOSNFCHelper(reader, pause_ms=5, **callbacks)


def open_scan(helper: tavrix.IOSNFCHelper) -> None:
    """Opens a scan as soon as the adapter has re-armed after the previous one."""
    deadline = time.monotonic() + TIMEOUT
    while helper.start_scan().status is not ScanStatus.STARTED:
        assert time.monotonic() < deadline, "the adapter never re-armed"
        time.sleep(0.005)


def contact(helper: tavrix.IOSNFCHelper, reader: tavrix.SimulatedReader,
            lock: tavrix.SimulatedLock, rec: Recorder, operation: Callable[[], None]) -> None:
    """One contact: hands `operation` over, opens a scan, holds the lock to the reader, waits
    for the run's end and takes the lock away again. An operation handed over once the previous
    run reported `finished` is kept for this contact, and a contact made while that run is still
    ending starts its run once that one is over."""
    runs = len(rec.named("finished"))
    operation()
    open_scan(helper)
    reader.bring_into_field(lock)
    rec.wait_for("finished", runs + 1)
    reader.take_away()
    reader.drain()


def test_unlock_reports_each_reading_and_shows_it(reader, lock, recorder) -> None:  # type: ignore[no-untyped-def]
    with adapter(reader, recorder) as helper:
        contact(helper, reader, lock, recorder, lambda: helper.unlock(PASSWORD))
    assert recorder.named("discovered") == [(LOCK_ID, True, 0x40)]
    assert recorder.named("charging") == [(Result.OK, level) for level in (25, 50, 75, 100)]
    assert recorder.named("controlling") == [(Result.OK, p, Ctrl.UNLOCK)
                                             for p in (0, 25, 50, 75, 100)]
    assert reader.alert_messages() == [
        INVITATION, DISCOVERED, "充电中（25%）", "充电中（50%）", "充电中（75%）", "充电中（100%）",
        "开锁中（0%）", "开锁中（25%）", "开锁中（50%）", "开锁中（75%）", "开锁成功"]
    assert reader.scan_ends() == [ScanEnd(EndedBy.OWNER, None)]
    assert not lock.is_locked
    assert recorder.calls[-1] == ("finished",)


def test_lock_with_a_wrong_password_is_refused(reader, lock, recorder) -> None:  # type: ignore[no-untyped-def]
    with tavrix.SimulatedLock(locked=False) as open_lock, adapter(reader, recorder) as helper:
        contact(helper, reader, open_lock, recorder, lambda: helper.lock("654321"))
        assert recorder.named("charging") == [(Result.UNAUTHORIZED, 0)]
        assert recorder.named("controlling") == []
        assert reader.scan_ends()[0] == ScanEnd(EndedBy.OWNER, "验证失败")
        assert not open_lock.is_locked


def test_key_change_then_unlock_with_the_new_password(reader, lock, recorder) -> None:  # type: ignore[no-untyped-def]
    with adapter(reader, recorder) as helper:
        contact(helper, reader, lock, recorder, lambda: helper.set_key("new-pass", SUPERVISOR))
        assert recorder.named("set_key") == [(Result.OK, "new-pass")]
        assert reader.alert_messages()[-1] == "设置密码成功"

        contact(helper, reader, lock, recorder, lambda: helper.unlock(PASSWORD))
        assert recorder.named("charging")[-1] == (Result.UNAUTHORIZED, 0)
        assert lock.is_locked

        contact(helper, reader, lock, recorder, lambda: helper.unlock("new-pass"))
        assert recorder.named("controlling")[-1] == (Result.OK, 100, Ctrl.UNLOCK)
        assert not lock.is_locked


def test_key_change_refused_without_the_supervisor_secret(reader, lock, recorder) -> None:  # type: ignore[no-untyped-def]
    with adapter(reader, recorder) as helper:
        contact(helper, reader, lock, recorder, lambda: helper.set_key("new-pass", "guess"))
    assert recorder.named("set_key") == [(Result.UNAUTHORIZED, "new-pass")]
    assert reader.scan_ends()[0] == ScanEnd(EndedBy.OWNER, "验证失败")


def test_custom_data_round_trip(reader, lock, recorder) -> None:  # type: ignore[no-untyped-def]
    block = bytes(range(100, 156))
    with adapter(reader, recorder) as helper:
        contact(helper, reader, lock, recorder,
                lambda: helper.custom_data_operation(CustomDataConfig.WRITE, block))
        (res, config, echoed), = recorder.named("custom_data")
        assert (res, config) == (Result.OK, CustomDataConfig.WRITE)
        assert echoed is block  # the host's very own object comes back
        assert reader.alert_messages()[-1] == "写数据成功"

        contact(helper, reader, lock, recorder,
                lambda: helper.custom_data_operation(CustomDataConfig.READ))
        assert recorder.named("custom_data")[-1] == (Result.OK, CustomDataConfig.READ, block)
        assert reader.alert_messages()[-1] == "读数据成功"


@pytest.mark.parametrize("size", [0, 55, 57])
def test_custom_data_of_another_size_is_rejected(reader, recorder, size) -> None:  # type: ignore[no-untyped-def]
    with adapter(reader, recorder) as helper:
        with pytest.raises(tavrix.InvalidArgumentError, match="^Custom data size must be 56$"):
            helper.custom_data_operation(CustomDataConfig.WRITE, bytes(size))


def test_scans_open_once_and_report_a_missing_reader(reader, recorder) -> None:  # type: ignore[no-untyped-def]
    with adapter(reader, recorder) as helper:
        assert helper.start_scan() == (ScanStatus.STARTED, "")
        assert helper.start_scan().status is ScanStatus.NOT_READY
    reader.set_no_reader("no reader attached")
    with adapter(reader, recorder) as helper:
        status, error = helper.start_scan()
        assert status is ScanStatus.NO_READER and "no reader attached" in error


def test_a_raising_callback_is_reported_and_the_run_goes_on(reader, lock, recorder) -> None:  # type: ignore[no-untyped-def]
    def charging(res: str, level: int) -> None:
        raise RuntimeError(f"host bug at {level}")

    with reported_exceptions() as reported, adapter(reader, recorder, charging=charging) as helper:
        contact(helper, reader, lock, recorder, lambda: helper.unlock(PASSWORD))
        errors = reported.wait(4)
    assert [str(e) for e in errors] == [f"host bug at {n}" for n in (25, 50, 75, 100)]
    assert recorder.named("controlling")[-1] == (Result.OK, 100, Ctrl.UNLOCK)
    assert not lock.is_locked


def test_platform_services() -> None:
    assert abs(tavrix.platform_get_current_timestamp() - time.time() * 1000) < 60_000
    assert tavrix.platform_get_name()


def test_only_the_latest_operation_runs_and_the_host_can_end_a_scan(  # type: ignore[no-untyped-def]
        reader, lock, recorder) -> None:
    with adapter(reader, recorder) as helper:
        contact(helper, reader, lock, recorder,
                lambda: (helper.lock(PASSWORD), helper.unlock(PASSWORD)))
        assert {c[2] for c in recorder.named("controlling")} == {Ctrl.UNLOCK}
        assert reader.alert_messages()[-1] == "开锁成功"

        open_scan(helper)
        helper.end_scan("bye")
        reader.drain()
        assert reader.scan_ends()[-1] == ScanEnd(EndedBy.OWNER, "bye")


def test_a_missing_libnfc_device_is_reported_not_fatal(recorder) -> None:  # type: ignore[no-untyped-def]
    try:
        reader = tavrix.LibnfcReader("pn532_uart:/dev/tavrix-no-such-reader")
    except tavrix.TavrixError as e:
        pytest.skip(str(e))  # a library built without libnfc
    with reader, adapter(reader, recorder) as helper:
        status, error = helper.start_scan()
        assert status is ScanStatus.NO_READER and "tavrix-no-such-reader" in error
        with pytest.raises(tavrix.TavrixError, match="tavrix-no-such-reader"):
            reader.open()


def test_byte_conversion_copies_and_rejects_an_empty_array() -> None:
    source = bytearray(b"\x01\x02\x03")
    copied = tavrix.byte_array_to_ns_data(source)
    source[0] = 9
    assert copied == b"\x01\x02\x03"
    with pytest.raises(tavrix.InvalidArgumentError, match="^Byte array must not be empty$"):
        tavrix.byte_array_to_ns_data(b"")
