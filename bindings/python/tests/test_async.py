"""asyncio: several operations awaited at once, runs awaited, cancellation."""

from __future__ import annotations

import asyncio

import pytest

import tavrix
from tavrix import DeviceManager as dm, Result, UserType
from conftest import PASSWORD, TIMEOUT, Recorder


async def read_version(lock: tavrix.SimulatedLock) -> list[int]:
    d = (await dm.init_async(lock)).value
    assert d is not None
    info = (await dm.get_info_async(lock, d)).value
    assert info is not None
    assert await dm.select_async(lock, d, UserType.NORMAL) is Result.OK
    result, version = await dm.get_version_async(lock, d, dm.session_key(PASSWORD, info))
    assert result is Result.OK and version is not None
    return version


def test_several_commands_awaited_together() -> None:
    locks = [tavrix.SimulatedLock(firmware_version=0x01000200 + n) for n in range(4)]
    for lk in locks:
        lk.set_latency_ms(2)

    async def main() -> list[list[int]]:
        return list(await asyncio.wait_for(
            asyncio.gather(*(read_version(lk) for lk in locks)), TIMEOUT))

    assert asyncio.run(main()) == [[1, 0, 2, n] for n in range(4)]
    for lk in locks:
        lk.close()


def test_engine_runs_awaited(recorder: Recorder) -> None:
    async def main() -> None:
        with tavrix.SimulatedLock() as a, tavrix.SimulatedLock() as b:
            engines = [tavrix.NFCHelper(lambda p, lk=lk: lk.tag, pause_ms=1) for lk in (a, b)]
            for n, e in enumerate(engines):
                e.set_task(tavrix.GetVersionTask(PASSWORD, UserType.NORMAL, recorder(f"version{n}")))
            results = await asyncio.wait_for(
                asyncio.gather(*(e.process_async() for e in engines)), TIMEOUT)
            assert results == [None, None]
            for e in engines:
                e.close()

    asyncio.run(main())
    assert recorder.named("version0") == recorder.named("version1") == [(Result.OK, [1, 0, 2, 0])]


def test_cancelling_the_awaiting_task_cancels_the_command() -> None:
    async def main(lock: tavrix.SimulatedLock) -> None:
        d = (await dm.init_async(lock)).value
        assert d is not None
        lock.set_latency_ms(200)
        pending = asyncio.ensure_future(dm.get_rssi_async(lock, d))
        await asyncio.sleep(0.05)
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        lock.set_latency_ms(0)
        assert await dm.get_rssi_async(lock, d) == (Result.OK, 0x40)

    with tavrix.SimulatedLock() as lock:
        asyncio.run(main(lock))


def test_closing_an_engine_fails_its_run(recorder: Recorder) -> None:
    async def main(lock: tavrix.SimulatedLock) -> None:
        helper = tavrix.NFCHelper(lambda p: lock.tag, on_discovered=recorder("discovered"))
        # No task is set: the run keeps reading the lock's identity until it is closed.
        run = asyncio.ensure_future(helper.process_async())
        while not recorder.named("discovered"):
            await asyncio.sleep(0.01)
        await asyncio.to_thread(helper.close)
        with pytest.raises(tavrix.OperationCancelledError):
            await run

    with tavrix.SimulatedLock() as lock:
        asyncio.run(main(lock))
