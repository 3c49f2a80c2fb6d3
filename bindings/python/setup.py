"""Bundles libtavrix.so into the package, so an installed package finds it next to itself.

The library is taken from TAVRIX_LIBRARY when set, otherwise from the repository's build tree
(build/ or build-run/ at the repository root, the newest one). Without either the package installs
without it and looks for the library at run time (TAVRIX_LIBRARY, then the system's loader).
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent


def find_built_library() -> Path | None:
    env = os.environ.get("TAVRIX_LIBRARY")
    if env:
        path = Path(env)
        if not path.is_file():
            raise SystemExit(f"TAVRIX_LIBRARY={env} is not a file")
        return path.resolve()
    found = [
        p
        for tree in ("build", "build-run")
        for p in (HERE.parents[1] / tree).glob("**/libtavrix.so")
        if p.is_file()
    ]
    if not found:
        return None
    return max(found, key=lambda p: p.stat().st_mtime).resolve()


class BuildPyWithLibrary(build_py):  # type: ignore[misc]
    def run(self) -> None:
        super().run()
        library = find_built_library()
        target = Path(self.build_lib) / "tavrix" / "libtavrix.so"
        if library is None:
            print("tavrix: no built libtavrix.so found; the package will look for it at run time")
            return
        print(f"tavrix: bundling {library}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(library, target)


class PlatformDistribution(Distribution):  # type: ignore[misc]
    # The wheel carries a native library, so it is tagged for this platform.
    def has_ext_modules(self) -> bool:
        return True


setup(cmdclass={"build_py": BuildPyWithLibrary}, distclass=PlatformDistribution)
