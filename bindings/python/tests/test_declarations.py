"""The ctypes declarations match tavrix.h: a function declared with the wrong number of
arguments would be called wrongly without any error from ctypes."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from tavrix import _capi

HEADER = Path(__file__).resolve().parents[2] / "c" / "tavrix.h"


def prototypes() -> dict[str, tuple[str, int]]:
    text = re.sub(r"/\*.*?\*/", "", HEADER.read_text(), flags=re.S)
    found = {}
    for m in re.finditer(r"TAVRIX_API\s+([^;]*?)\b(TAVRIX\w+)\s*\(([^)]*)\)\s*;", text, re.S):
        args = m.group(3).strip()
        found[m.group(2)] = (m.group(1).strip(), 0 if args in ("", "void") else args.count(",") + 1)
    return found


def test_every_declared_function_has_the_headers_shape() -> None:
    if not HEADER.exists():
        pytest.skip("not in a source tree")
    header = prototypes()
    declared = {**_capi._SIGNATURES, **_capi._OPTIONAL}
    mismatches = [
        (name, header.get(name), (restype, len(argtypes)))
        for name, (restype, argtypes) in declared.items()
        if name not in header
        or header[name][1] != len(argtypes)
        or (header[name][0] == "void") != (restype is None)
    ]
    assert mismatches == []
