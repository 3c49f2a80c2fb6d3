#!/usr/bin/env bash
# Builds the Python package's wheel, tavrix-<version>-py3-none-<platform>.whl with libtavrix.so
# inside, offline with Debian's setuptools and wheel. Prints the wheel's path on stdout.
#   scripts/wheel.sh [output-dir]         (default: dist/ at the repository's root)
# The library is build/bindings/c/libtavrix.so, or TAVRIX_LIBRARY. PYTHON picks the interpreter
# that builds; by default the first of python3 and /usr/bin/python3 with setuptools and wheel
# (Debian's python3-setuptools and python3-wheel).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/dist}" && cd "${1:-$root/dist}" && pwd)
python=${PYTHON:-}
if [ -z "$python" ]; then
  for candidate in python3 /usr/bin/python3; do
    if "$candidate" -c "import setuptools, wheel" 2>/dev/null; then
      python=$candidate
      break
    fi
  done
fi
if [ -z "$python" ]; then
  echo "wheel: no python3 with setuptools and wheel; install python3-setuptools python3-wheel" >&2
  exit 1
fi
library=${TAVRIX_LIBRARY:-$root/build/bindings/c/libtavrix.so}

if [ ! -f "$library" ]; then
  echo "wheel: $library not found; build the library first:" >&2
  echo "  cmake -S . -B build && cmake --build build --target tavrix_c -j2" >&2
  exit 1
fi

# Built from a copy, so that the source folder gets no build/ or egg-info of its own.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/bindings/python" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info

# The wheel carries the library without its debugging information.
cp "$(readlink -f "$library")" "$work/libtavrix.so"
if command -v strip >/dev/null; then strip --strip-debug "$work/libtavrix.so"; fi

TAVRIX_LIBRARY="$work/libtavrix.so" "$python" -m pip wheel --quiet --no-build-isolation \
  --no-deps --no-index --wheel-dir "$work/wheel" "$work/src" >&2
wheel=$(ls "$work"/wheel/tavrix-*.whl)
cp "$wheel" "$out/"
echo "$out/$(basename "$wheel")"
