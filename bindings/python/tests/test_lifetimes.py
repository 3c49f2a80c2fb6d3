"""Handles are freed deterministically and on collection; nothing survives a few hundred
operations, and no object is kept by a reference cycle."""

from __future__ import annotations

import asyncio
import gc
import weakref
from typing import Any, Iterator

import pytest

import tavrix
from tavrix import DeviceManager as dm, Result, UserType, _ops, _runtime, host, tag, tasks, workflow
from conftest import PASSWORD, Recorder


def registries() -> list[int]:
    return [len(_ops.completions), len(tasks._callbacks), len(tasks._host_tasks),
            len(workflow._engines), len(host._adapters), len(tag._host_tags)]


@pytest.fixture
def no_gc() -> Iterator[None]:
    """With the cycle collector off, only reference counting frees objects: whatever is not
    freed at once is held by a cycle (or leaked)."""
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


def test_hundreds_of_operations_leave_nothing_behind(no_gc: None, recorder: Recorder) -> None:
    handles, entries = _runtime.live_handles(), registries()
    watched: list[weakref.ref[Any]] = []

    for n in range(100):
        with tavrix.SimulatedLock() as lock:
            d = dm.init(lock).value
            assert d is not None
            assert dm.get_rssi(lock, d) == (Result.OK, 0x40)
            watched.append(weakref.ref(lock))

    async def many(lock: tavrix.SimulatedLock) -> None:
        d = (await dm.init_async(lock)).value
        assert d is not None
        for _ in range(100):
            assert (await dm.get_info_async(lock, d)).ok

    lock = tavrix.SimulatedLock()
    asyncio.run(many(lock))
    watched.append(weakref.ref(lock))
    del lock  # freed on collection, without close()

    lock = tavrix.SimulatedLock()
    for n in range(50):
        engine = tavrix.NFCHelper(lambda p: lock.tag, on_finished=recorder("finished"),
                                  pause_ms=0)
        task = tavrix.GetVersionTask(PASSWORD, UserType.NORMAL, recorder("version"))
        engine.set_task(task)
        engine.process()
        watched += [weakref.ref(engine), weakref.ref(task)]
        del engine, task
    assert recorder.named("version") == [(Result.OK, [1, 0, 2, 0])] * 50
    lock.close()

    with tavrix.SimulatedReader() as reader:
        for n in range(10):
            helper = tavrix.IOSNFCHelper(reader, finished=recorder("done"), pause_ms=0)
            helper.lock(PASSWORD)
            watched.append(weakref.ref(helper))
            del helper
        watched.append(weakref.ref(reader))
    del reader

    alive = [r() for r in watched if r() is not None]
    assert alive == []
    assert _runtime.settle()  # collected objects' handles are freed on the reaper thread
    assert registries() == entries
    assert _runtime.live_handles() == handles


def test_callbacks_that_refer_back_do_not_keep_objects_forever(recorder: Recorder) -> None:
    # A callback holding its own adapter is a cycle; the collector must be able to free it.
    handles = _runtime.live_handles()
    with tavrix.SimulatedReader() as reader:
        helper = tavrix.IOSNFCHelper(reader, pause_ms=0)
        helper._finished = lambda: helper.end_scan()
        ref = weakref.ref(helper)
        del helper
        gc.collect()
        assert ref() is None
    assert _runtime.settle()
    assert _runtime.live_handles() == handles


def test_close_is_idempotent_and_blocks_further_use() -> None:
    lock = tavrix.SimulatedLock()
    lock.close()
    lock.close()
    assert lock.closed
    with pytest.raises(ValueError):
        dm.init(lock)
