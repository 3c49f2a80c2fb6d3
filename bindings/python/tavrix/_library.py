"""Finding and loading libtavrix.so.

Where the library comes from, first match wins:
1. the path given to ``tavrix.load_library(path)`` before first use;
2. the environment variable ``TAVRIX_LIBRARY`` (for development: a build tree's library);
3. ``libtavrix.so`` next to this package, where ``pip install`` puts it;
4. the system's loader (``cmake --install`` into a standard prefix).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from pathlib import Path
from typing import Callable, Optional, Union

from tavrix.errors import LibraryNotFoundError

ENV_VAR = "TAVRIX_LIBRARY"

_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None
_loaded_from: Optional[str] = None
# Declares the C signatures on a freshly loaded library; set by the C layer at import time.
_declare: Optional[Callable[[ctypes.CDLL], None]] = None


def _candidates() -> list[str]:
    found: list[str] = []
    env = os.environ.get(ENV_VAR)
    if env:
        found.append(env)
    here = Path(__file__).resolve().parent
    bundled = sorted(here.glob("libtavrix.so*"))
    found.extend(str(p) for p in bundled)
    system = ctypes.util.find_library("tavrix")
    if system:
        found.append(system)
    return found


def _open(path: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(path)
    if _declare is not None:
        _declare(lib)
    return lib


def load_library(path: Union[str, "os.PathLike[str]", None] = None) -> ctypes.CDLL:
    """Loads the C library and returns it. With ``path`` that very file is used; it must be given
    before anything else has loaded the library (a different path later raises)."""
    global _loaded, _loaded_from
    with _lock:
        if path is not None:
            wanted = os.fspath(path)
            if _loaded is not None:
                if _loaded_from is None or os.path.realpath(_loaded_from) != os.path.realpath(
                        wanted):
                    raise LibraryNotFoundError(
                        f"libtavrix is already loaded from {_loaded_from}; cannot switch to {wanted}"
                    )
                return _loaded
            try:
                _loaded = _open(wanted)
            except OSError as e:
                raise LibraryNotFoundError(f"cannot load {wanted}: {e}") from e
            _loaded_from = wanted
            return _loaded
        if _loaded is not None:
            return _loaded
        tried: list[str] = []
        for candidate in _candidates():
            try:
                _loaded = _open(candidate)
            except OSError as e:
                tried.append(f"{candidate}: {e}")
                continue
            _loaded_from = candidate
            return _loaded
        detail = "; ".join(tried) if tried else "no candidate found"
        raise LibraryNotFoundError(
            "libtavrix.so not found (" + detail + "). Install the package from a built tree, "
            f"set {ENV_VAR} to the library's path, or call tavrix.load_library(path)."
        )


def library_path() -> Optional[str]:
    """Where the loaded library came from, or None before it is loaded."""
    return _loaded_from
