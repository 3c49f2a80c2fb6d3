"""Threads, the collector and interpreter exit: each case here used to hang, crash or lose
callbacks. Programs that could hang or abort the interpreter run as subprocesses."""

from __future__ import annotations

import gc
import os
import subprocess
import sys
import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import pytest

import tavrix
from tavrix import Ctrl, DeviceManager as dm, Result, UserType
from conftest import PASSWORD, TIMEOUT, Recorder

PACKAGE_ROOT = Path(__file__).resolve().parent.parent


def run_program(source: str, timeout: float = 60.0) -> subprocess.CompletedProcess[str]:
    """Runs a Python program that imports the package under test; a hang is a failure."""
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the program hung for {timeout} s; stderr: {e.stderr!r}")


def test_collector_pressure_with_host_objects_owning_adapters() -> None:
    # A host object owning an adapter and handing it its bound methods is a reference cycle:
    # only the collector frees it, on whatever thread allocates at that moment, also while
    # that thread holds the package's own locks, and while the adapter's run calls back.
    done = run_program("""
        import gc, tavrix
        from tavrix import DeviceManager as dm
        gc.set_threshold(10)

        class Host:
            def __init__(self, reader):
                self.heard = []
                self.helper = tavrix.IOSNFCHelper(
                    reader, discovered=self.discovered, charging=self.charging,
                    controlling=self.controlling, finished=self.finished, pause_ms=0)
            def discovered(self, id, is_new, rssi):
                self.heard.append(id)
            def charging(self, res, level):
                self.heard.append((res, level))
            def controlling(self, res, progress, ctrl):
                self.heard.append((res, progress, ctrl))
            def finished(self):
                self.heard.append("finished")

        with tavrix.SimulatedReader() as reader, tavrix.SimulatedLock() as lock:
            reader.bring_into_field(lock)
            for n in range(300):
                host = Host(reader)
                host.helper.unlock("123456")
                host.helper.start_scan()
                assert dm.init(lock).ok
        print("done")
        """)
    assert (done.returncode, done.stdout.strip()) == (0, "done"), done.stderr


def test_a_task_replaced_mid_run_keeps_its_callbacks(lock: tavrix.SimulatedLock,
                                                     recorder: Recorder) -> None:
    lock.set_latency_ms(5)
    with tavrix.NFCHelper(lambda p: lock.tag, pause_ms=0) as engine:
        engine.set_task(tavrix.ControlTask(PASSWORD, UserType.NORMAL, Ctrl.UNLOCK, False,
                                           recorder("charge"), recorder("control")))
        with ThreadPoolExecutor(1) as pool:
            run = pool.submit(engine.process)
            recorder.wait_for("charge")  # the run has taken the task
            engine.set_task(tavrix.GetLogTask(PASSWORD, UserType.NORMAL))
            gc.collect()  # nothing but the run refers to the first task any more
            run.result(TIMEOUT)
    assert [r for r, _ in recorder.named("charge")] == [Result.OK] * 4
    assert [r for r, _ in recorder.named("control")] == [Result.OK] * 5
    assert not lock.is_locked


def hammer(target: Any, calls: list[Any], stop: threading.Event) -> list[BaseException]:
    """Calls each of `calls` on `target` until `stop`; returns what they raised besides the
    clean ValueError of a closed object."""
    unexpected: list[BaseException] = []
    while not stop.is_set():
        for call in calls:
            try:
                call(target)
            except ValueError:
                pass
            except BaseException as e:
                unexpected.append(e)
                return unexpected
    return unexpected


USES = {
    "simulated lock": (lambda: tavrix.SimulatedLock(),
                       [lambda lk: lk.is_locked, lambda lk: lk.exchange_count,
                        lambda lk: lk.state(), lambda lk: dm.init(lk)]),
    "simulated reader": (lambda: tavrix.SimulatedReader(),
                         [lambda rd: rd.alert_messages(), lambda rd: rd.scan_ends(),
                          lambda rd: rd.sends, lambda rd: rd.drain()]),
    "task": (lambda: tavrix.GetLogTask(PASSWORD, UserType.NORMAL),
             [lambda t: hash(t), lambda t: repr(t), lambda t: t == t.copy()]),
}


@pytest.mark.parametrize("kind", sorted(USES))
def test_close_racing_with_use_completes_or_raises_value_error(kind: str) -> None:
    make, calls = USES[kind]
    for _ in range(20):
        target, stop = make(), threading.Event()
        with ThreadPoolExecutor(3) as pool:
            users = [pool.submit(hammer, target, calls, stop) for _ in range(2)]
            pool.submit(target.close).result(TIMEOUT)
            stop.set()
            assert [u.result(TIMEOUT) for u in users] == [[], []]
        with pytest.raises(ValueError):
            calls[0](target)


def test_process_racing_with_close_never_hangs(lock: tavrix.SimulatedLock) -> None:
    for n in range(30):
        engine = tavrix.NFCHelper(lambda p: lock.tag, pause_ms=0)
        engine.set_task(tavrix.GetVersionTask(PASSWORD, UserType.NORMAL))
        with ThreadPoolExecutor(2) as pool:
            runs = [pool.submit(engine.process) for _ in range(2)]
            if n % 2:
                threading.Event().wait(0.001 * (n % 5))
            engine.close()
            for run in runs:
                try:
                    run.result(TIMEOUT)
                except (ValueError, tavrix.OperationCancelledError):
                    pass


@pytest.mark.parametrize("relays", [4, 8])
def test_host_tags_relaying_to_other_tags_all_at_once(relays: int) -> None:
    # Every relay blocks in its transceive until all of them are blocked there at once, then
    # forwards to a simulated lock with the blocking call. The locks answer after a short wait,
    # which the kit's own threads serve: they must stay free whatever the host code does.
    done = run_program(f"""
        import threading, tavrix
        from tavrix import DeviceManager as dm
        RELAYS = {relays}
        everyone_in = threading.Barrier(RELAYS, timeout=10)
        locks = [tavrix.SimulatedLock(id=n + 1) for n in range(RELAYS)]
        for lock in locks:
            lock.set_latency_ms(1)

        def relay(lock):
            first = [True]
            def transceive(command):
                if first[0]:
                    first[0] = False
                    everyone_in.wait()
                return lock.tag.transceive(command)
            return tavrix.HostTag(transceive)

        tags = [relay(lock) for lock in locks]
        results = [None] * RELAYS

        def session(n):
            d = dm.init(tags[n]).value
            results[n] = dm.get_info(tags[n], d).value.id

        threads = [threading.Thread(target=session, args=(n,)) for n in range(RELAYS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == list(range(1, RELAYS + 1)), results
        print("done")
        """, timeout=30)
    assert (done.returncode, done.stdout.strip()) == (0, "done"), done.stderr


ASYNCIO_PROGRAM = """
    import asyncio, tavrix
    from tavrix import DeviceManager as dm

    async def main():
        locks = [tavrix.SimulatedLock() for _ in range(4)]
        opened = await asyncio.gather(*(dm.init_async(lk) for lk in locks))
        assert all(o.ok for o in opened)
        # Left running at exit: a command on a slow lock.
        locks[0].set_latency_ms(50)
        asyncio.get_running_loop().create_task(dm.get_info_async(locks[0], opened[0].value))
        await asyncio.sleep(0)

    asyncio.run(main())
    print("done")
"""


def test_short_asyncio_programs_exit_cleanly() -> None:
    with ThreadPoolExecutor(3) as pool:
        runs = list(pool.map(lambda _: run_program(ASYNCIO_PROGRAM), range(20)))
    failed = [(r.returncode, r.stderr[-300:]) for r in runs
              if (r.returncode, r.stdout.strip()) != (0, "done")]
    assert failed == []
