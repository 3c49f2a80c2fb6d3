"""The PC/SC reader from Python: an unlock through a private pcscd, the virtual reader driver and a
virtual card with a simulated lock behind it (the world runner the build names in
TAVRIX_PCSC_WORLD_RUN sets them up around a child interpreter)."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

import tavrix
from conftest import PASSWORD, TIMEOUT

if getattr(tavrix.load_library(), "TAVRIXPcscReader_new", None) is None:
    pytest.skip("this libtavrix was built without the PC/SC reader", allow_module_level=True)

# What runs inside the world: the lock is already on "Virtual PCD 00 00". Prints the adapter's
# reports; the runner checks afterwards that the lock is open.
CHILD = textwrap.dedent(f"""
    import sys, threading
    sys.path.insert(0, {os.path.dirname(os.path.dirname(tavrix.__file__))!r})
    import tavrix
    assert "Virtual PCD 00 00" in tavrix.PcscReader.list_readers()
    try:
        tavrix.PcscReader("no such reader").open()
        raise SystemExit("a reader that is not there was opened")
    except tavrix.TavrixError as e:
        assert 'No PC/SC reader matches "no such reader"' in str(e), e
    done = threading.Event()
    reports = []
    reader = tavrix.PcscReader("VIRTUAL PCD 00 00")
    reader.open()
    helper = tavrix.IOSNFCHelper(
        reader, pause_ms=10,
        controlling=lambda res, progress, ctrl: reports.append((res, progress, ctrl)),
        finished=done.set)
    helper.unlock({PASSWORD!r})
    assert helper.start_scan().status is tavrix.ScanStatus.STARTED
    assert done.wait({TIMEOUT!r}), "the run never finished"
    print(reports[-1])
    assert reports[-1] == (tavrix.Result.OK, 100, tavrix.Ctrl.UNLOCK), reports
    helper.close()
    reader.close()
""")


def test_unlock_through_pcscd() -> None:
    runner = os.environ.get("TAVRIX_PCSC_WORLD_RUN")
    if not runner:
        pytest.skip("TAVRIX_PCSC_WORLD_RUN is not set (the build's test run sets it)")
    # A sanitizer runtime preloaded for this interpreter is for the child interpreter only: the
    # runner carries its own.
    env = dict(os.environ)
    preload = env.pop("LD_PRELOAD", "")
    child = subprocess.run(
        [runner, "--expect-unlocked", "--", "/usr/bin/env", f"LD_PRELOAD={preload}",
         sys.executable, "-c", CHILD],
        capture_output=True, text=True, timeout=2 * TIMEOUT, env=env)
    if child.returncode == 77:
        pytest.skip(child.stderr.strip())
    assert child.returncode == 0, child.stdout + child.stderr
    assert "(OK, 100, UNLOCK)" in child.stdout


def test_a_reader_that_is_not_there_cannot_be_opened() -> None:
    # With or without a service on this machine, the text says what is missing.
    with tavrix.PcscReader("no such reader 5d1c") as reader:
        with pytest.raises(tavrix.TavrixError, match="PC/SC"):
            reader.open()
