"""The package is fully annotated: Debian's mypy finds nothing in strict mode."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest


def test_package_passes_mypy_strict(tmp_path: Path) -> None:
    pytest.importorskip("mypy")
    package = Path(__file__).resolve().parent.parent / "tavrix"
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path), str(package)],
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
