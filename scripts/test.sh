#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   1. g++, warnings as errors: the whole tree (kit, readers, tools, C binding and its package,
#      Python package, examples, benchmarks);
#   2. clang, AddressSanitizer + UndefinedBehaviorSanitizer, with the Objective-C binding and the
#      fuzz targets (built in the same tree, so the kit is compiled once for both);
#   3. clang, ThreadSanitizer, for the suites labelled 'concurrent';
#   4. every fuzz target of stage 2 for a short, fixed budget on its corpus.
# Exits non-zero on the first failure and prints the time of each stage. TAVRIX_FUZZ_SECONDS
# changes the fuzzing budget per target (15 s).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# The sanitizer builds are about finding faults, not speed: no optimisation or debug information
# to compile.
fast=(-DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1 -DCMAKE_OBJCXX_FLAGS=-O1)
clang=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)

readers=(-DTAVRIX_REQUIRE_LIBNFC=ON -DTAVRIX_REQUIRE_PCSC=ON)
stage_start=$SECONDS
stage() {
  if [ -n "${stage_name:-}" ]; then
    echo "== ${stage_name}: $((SECONDS - stage_start)) s"
  fi
  stage_name=$1
  stage_start=$SECONDS
  [ -z "$stage_name" ] || echo "== $stage_name"
}

stage "g++, warnings as errors"
# Optimised as a release is, without debug information, which would double the compile time.
cmake -S . -B build -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTAVRIX_WERROR=ON \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O2 -DCMAKE_C_FLAGS=-O2 \
  "${readers[@]}" -DTAVRIX_BUILD_TESTS=ON -DTAVRIX_BUILD_BENCH=ON -DTAVRIX_BUILD_EXAMPLES=ON \
  >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

stage "clang, address and undefined-behaviour sanitizers, Objective-C binding, fuzz targets"
cmake -S . -B build-asan "${clang[@]}" "${fast[@]}" -DTAVRIX_WERROR=ON "${readers[@]}" \
  -DTAVRIX_SANITIZE=address,undefined -DTAVRIX_BUILD_OBJC=ON -DTAVRIX_BUILD_TESTS=ON \
  -DTAVRIX_BUILD_FUZZ=ON -DTAVRIX_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

stage "clang, thread sanitizer (concurrent suites)"
cmake -S . -B build-tsan "${clang[@]}" "${fast[@]}" -DTAVRIX_WERROR=ON "${readers[@]}" \
  -DTAVRIX_SANITIZE=thread -DTAVRIX_BUILD_OBJC=ON -DTAVRIX_BUILD_TESTS=ON -DTAVRIX_BUILD_BENCH=OFF \
  -DTAVRIX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target concurrent_tests
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrent

stage "fuzz targets, ${TAVRIX_FUZZ_SECONDS:-15} s each"
TAVRIX_FUZZ_BUILD=build-asan scripts/fuzz.sh --no-build "${TAVRIX_FUZZ_SECONDS:-15}"
stage ""
echo "== all stages: ${SECONDS} s"
