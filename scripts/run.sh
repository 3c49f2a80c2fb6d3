#!/usr/bin/env bash
# Installs what is missing, builds the tavrix command-line tool and unlocks a simulated lock
# with it, showing the charging and the motor as they go.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake -S . -B build-run -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCH=OFF \
  -DTAVRIX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target tavrix_cli

# A lock of its own for the demonstration, fresh every time, so that keys changed in earlier
# sessions do not matter; each raw exchange takes a few milliseconds, as on a real reader, so
# that the progress can be followed.
tavrix=build-run/tools/tavrix/tavrix
"$tavrix" --state build-run/demo-lock.json -q sim reset
"$tavrix" --state build-run/demo-lock.json --sim-latency 8 unlock --password 123456
