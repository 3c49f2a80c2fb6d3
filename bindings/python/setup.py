"""Bundles libtavrix.so into the package, so an installed package finds it next to itself.

The library is taken from TAVRIX_LIBRARY when set, otherwise from the repository's build tree
(build/ or build-run/ at the repository root, the newest one). Without either the build stops
and says how to build the library. The wheel is tagged py3-none-<platform>: pure Python over
one native library, for any Python 3 the package supports.
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent

HOW_TO_BUILD = """tavrix: no built libtavrix.so to put into the package.
Build the library first, from the repository's root:
    cmake -S . -B build && cmake --build build --target tavrix_c -j2
or point TAVRIX_LIBRARY at a built libtavrix.so; then build the wheel with scripts/wheel.sh
(or install this folder again)."""


def find_built_library() -> Path | None:
    env = os.environ.get("TAVRIX_LIBRARY")
    if env:
        path = Path(env)
        if not path.is_file():
            raise SystemExit(f"tavrix: TAVRIX_LIBRARY={env} is not a file\n\n{HOW_TO_BUILD}")
        return path.resolve()
    found = [
        p
        for tree in ("build", "build-run")
        for p in (HERE.parents[1] / tree).glob("**/libtavrix.so")
        if p.is_file() and "install-test" not in p.parts
    ]
    if not found:
        return None
    return max(found, key=lambda p: p.stat().st_mtime).resolve()


class BuildPyWithLibrary(build_py):  # type: ignore[misc]
    def run(self) -> None:
        library = find_built_library()
        if library is None:
            raise SystemExit(HOW_TO_BUILD)
        super().run()
        target = Path(self.build_lib) / "tavrix" / "libtavrix.so"
        print(f"tavrix: bundling {library}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(library, target)


class PlatformDistribution(Distribution):  # type: ignore[misc]
    # The wheel carries a native library, so it is tagged for this platform.
    def has_ext_modules(self) -> bool:
        return True


commands: dict[str, type] = {"build_py": BuildPyWithLibrary}

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel support here: building a wheel is not possible anyway
    pass
else:
    class PlatformWheel(bdist_wheel):  # type: ignore[misc]
        # No compiled Python code: any Python 3, any ABI, this platform.
        def get_tag(self) -> tuple[str, str, str]:
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = PlatformWheel

setup(cmdclass=commands, distclass=PlatformDistribution)
