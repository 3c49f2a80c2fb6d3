"""The workflow engine with each kind of task, a host-supplied tag, and task values."""

from __future__ import annotations

import pytest

import tavrix
from tavrix import CV, Ctrl, Met, Parameters, Result, UserType
from conftest import PASSWORD, SUPERVISOR, Recorder, reported_exceptions


def engine(lock: tavrix.SimulatedLock, rec: Recorder) -> tavrix.NFCHelper:
    return tavrix.NFCHelper(lambda parameter: lock.tag, on_discovered=rec("discovered"),
                            on_finished=rec("finished"), pause_ms=1)


def run(lock: tavrix.SimulatedLock, rec: Recorder, task: tavrix.CommonTask) -> None:
    with engine(lock, rec) as helper:
        helper.set_task(task)
        helper.process()
    assert rec.calls[-1] == ("finished",)


def test_control_task_reports_charge_and_motor(lock, recorder) -> None:  # type: ignore[no-untyped-def]
    run(lock, recorder, tavrix.ControlTask(PASSWORD, UserType.NORMAL, Ctrl.UNLOCK, False,
                                           recorder("charge"), recorder("control")))
    assert recorder.named("discovered") == [(tavrix.DeviceInfo(0x0123456789ABCDEF, True), 0x40)]
    assert recorder.named("charge")[-1] == (Result.OK, tavrix.ChargeLevel(100, True))
    assert recorder.named("control")[0] == (Result.OK, None)
    assert recorder.named("control")[-1] == (Result.OK, tavrix.ControlProgress(100, True))
    assert not lock.is_locked


def test_maintenance_tasks(lock, recorder) -> None:  # type: ignore[no-untyped-def]
    run(lock, recorder, tavrix.GetVersionTask(PASSWORD, UserType.NORMAL, recorder("version")))
    assert recorder.named("version") == [(Result.OK, [1, 0, 2, 0])]

    params = Parameters(Met.TIMER, CV.MEDIUM, 800, 21, 22)
    run(lock, recorder, tavrix.SetParametersTask(PASSWORD, UserType.NORMAL, params,
                                                 recorder("params")))
    assert recorder.named("params") == [(Result.OK,)]
    assert lock.state()["motor"]["totalMotorRuntime"] == 800

    run(lock, recorder, tavrix.SetKeyTask("new-pass", UserType.SUPERVISOR, SUPERVISOR,
                                          recorder("key")))
    assert recorder.named("key") == [(Result.OK,)]
    run(lock, recorder, tavrix.GetLogTask("new-pass", UserType.NORMAL, recorder("log")))
    assert recorder.named("log") == [(Result.OK, [])]
    run(lock, recorder, tavrix.GetLogTask(PASSWORD, UserType.NORMAL, recorder("old")))
    assert recorder.named("old") == [(Result.UNAUTHORIZED, None)]


def test_call_function_task_carries_custom_data(lock, recorder) -> None:  # type: ignore[no-untyped-def]
    words = list(range(0x01020304, 0x01020304 + 14))
    run(lock, recorder, tavrix.CallFunctionTask("", UserType.NORMAL, [1] + words, 4,
                                                recorder("write")))
    run(lock, recorder, tavrix.CallFunctionTask("", UserType.NORMAL, [2] + [0] * 14, 4,
                                                recorder("read")))
    (result, answer), = recorder.named("read")
    assert result is Result.OK and len(answer) == 16 and answer[2:] == words


def test_a_host_task_is_not_run(lock, recorder) -> None:  # type: ignore[no-untyped-def]
    run(lock, recorder, tavrix.HostTask(PASSWORD, UserType.NORMAL, recorder("select error")))
    assert recorder.named("select error") == []
    assert lock.is_locked


def test_the_parameter_reaches_get_nfc_tag(lock, recorder) -> None:  # type: ignore[no-untyped-def]
    seen = []

    def get_nfc_tag(parameter: object) -> tavrix.NFCTag:
        seen.append(parameter)
        return lock.tag

    marker = object()
    with tavrix.NFCHelper(get_nfc_tag, pause_ms=1) as helper:
        helper.set_task(tavrix.GetVersionTask(PASSWORD, UserType.NORMAL, recorder("version")))
        helper.process(marker)
    assert seen == [marker]
    assert recorder.named("version") == [(Result.OK, [1, 0, 2, 0])]


def test_a_raising_tag_is_reported_and_fails_the_exchange() -> None:
    def broken(command: bytes) -> bytes:
        raise OSError("reader unplugged")

    with reported_exceptions() as reported, tavrix.HostTag(broken) as tag:
        assert tavrix.DeviceManager.init(tag) == (Result.ERROR, None)
        assert [str(e) for e in reported.wait()] == ["reader unplugged"]

    with tavrix.HostTag(lambda command: b"") as silent:
        assert tavrix.DeviceManager.init(silent) == (Result.ERROR, None)


def test_a_raising_get_nfc_tag_ends_the_run(recorder) -> None:  # type: ignore[no-untyped-def]
    def get_nfc_tag(parameter: object) -> tavrix.NFCTag:
        raise LookupError("no tag today")

    with reported_exceptions() as reported, tavrix.NFCHelper(
            get_nfc_tag, on_finished=recorder("finished"), pause_ms=1) as helper:
        helper.set_task(tavrix.GetVersionTask(PASSWORD, UserType.NORMAL, recorder("version")))
        helper.process()
        assert [str(e) for e in reported.wait()] == ["no tag today"]
    assert recorder.named("finished") == [()]
    assert recorder.named("version") == []


def test_tasks_compare_by_fields_and_callback_identity() -> None:
    def report(result: Result, level: object) -> None:
        pass

    task = tavrix.ControlTask(PASSWORD, UserType.NORMAL, Ctrl.LOCK, False, report, None)
    same = task.copy()
    assert task == same and hash(task) == hash(same)
    assert task != tavrix.ControlTask(PASSWORD, UserType.NORMAL, Ctrl.LOCK, False, report, None)
    assert task.copy(ctrl=Ctrl.UNLOCK).ctrl is Ctrl.UNLOCK
    assert task.copy(ctrl=Ctrl.UNLOCK) != task
    assert task.charge_callback is report and task.control_callback is None
    assert "LOCK" in repr(task) and PASSWORD in repr(task)
    with pytest.raises(ValueError):
        tavrix.CallFunctionTask("", None, [2**32], 4)


def test_a_python_tag_carries_a_whole_run(lock, recorder) -> None:  # type: ignore[no-untyped-def]
    commands: list[bytes] = []

    def forward(command: bytes) -> bytes:
        commands.append(command)
        return lock.tag.transceive(command)

    with tavrix.HostTag(forward) as relay, tavrix.NFCHelper(lambda p: relay, pause_ms=1) as e:
        e.set_task(tavrix.ControlTask(PASSWORD, UserType.NORMAL, Ctrl.UNLOCK, False, None,
                                      recorder("control")))
        e.process()
    assert recorder.named("control")[-1] == (Result.OK, tavrix.ControlProgress(100, True))
    assert not lock.is_locked
    assert len(commands) == lock.exchange_count
