#!/usr/bin/env bash
# The wheel installs offline (pip --no-index) into a fresh venv of each Python given and works
# there, with the library it carries; the source folder with no built library refuses to
# install and says how to build it.
#   wheel_test.sh <libtavrix.so> <python>...
set -euo pipefail

root=$(cd "$(dirname "$0")/../../.." && pwd)
library=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Nothing from the developer's environment: the installed package must stand on its own.
unset TAVRIX_LIBRARY PYTHONPATH LD_PRELOAD
export PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONNOUSERSITE=1

wheel=$(TAVRIX_LIBRARY=$library "$root/scripts/wheel.sh" "$work/dist")
case "$(basename "$wheel")" in
  tavrix-*-py3-none-linux_*.whl) ;;
  *) echo "FAIL: the wheel is named $(basename "$wheel")" >&2; exit 1 ;;
esac

n=0
for python in "$@"; do
  n=$((n + 1))
  venv=$work/venv-$n
  # The interpreter's own pip installs into the venv (quicker than a pip in every venv).
  "$python" -m venv --without-pip "$venv"
  "$python" -m pip --python "$venv/bin/python" install --quiet --no-index "$wheel"
  (cd "$work" && "$venv/bin/python" - "$venv" <<'PY'
import sys
from pathlib import Path

import tavrix
from tavrix import DeviceManager as dm

venv = Path(sys.argv[1]).resolve()
assert Path(tavrix.__file__).resolve().is_relative_to(venv), tavrix.__file__
with tavrix.SimulatedLock() as lock:
    opened = dm.init(lock)
    assert opened.result is tavrix.Result.OK, opened
assert Path(tavrix.library_path()).resolve().is_relative_to(venv), tavrix.library_path()
print(f"wheel works in {sys.version.split()[0]}")
PY
  )
done

# The source folder, away from any build tree, without TAVRIX_LIBRARY.
cp -r "$root/bindings/python" "$work/src"
builder=""
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c "import setuptools, wheel" 2>/dev/null; then builder=$candidate; break; fi
done
if [ -z "$builder" ]; then
  echo "no python3 with setuptools and wheel: source install not checked"
  exit 0
fi
if "$builder" -m pip install --no-build-isolation --no-index --target "$work/target" \
    "$work/src" >"$work/install.log" 2>&1; then
  echo "FAIL: the source folder installed without a built library" >&2
  exit 1
fi
if ! grep -q "cmake --build build --target tavrix_c" "$work/install.log"; then
  echo "FAIL: the failed install does not say how to build the library:" >&2
  cat "$work/install.log" >&2
  exit 1
fi
echo "source install without a library refused with the build command"
