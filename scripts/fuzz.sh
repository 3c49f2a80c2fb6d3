#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, address and undefined-behaviour sanitizers) and runs
# each for SECONDS (default 180) on a scratch corpus under the build directory, seeded from the
# checked-in corpus in fuzz/corpus. Prints executions and coverage per target and exits non-zero
# when any target found a crash, a leak, a hang or a broken contract (its log and the input that
# did it are kept under build-fuzz/fuzz-logs and build-fuzz/fuzz-artifacts).
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-180}
build=build-fuzz
targets=(commands engine sim_lock state_file text pcsc)

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

echo "== building the fuzz targets (clang 14, address and undefined-behaviour sanitizers)"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 "${launcher[@]}" \
  -DTAVRIX_WERROR=ON \
  -DTAVRIX_BUILD_FUZZ=ON -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCH=OFF \
  -DTAVRIX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# What a target's inputs need: the longest input worth trying and the constants it looks for.
declare -A max_len=([commands]=4096 [engine]=4096 [sim_lock]=2048 [state_file]=4096 [text]=512 [pcsc]=1024)
declare -A dict=([commands]=fuzz/tavrix.dict [engine]=fuzz/tavrix.dict [sim_lock]=fuzz/tavrix.dict
                 [state_file]=fuzz/state_file.dict [text]="" [pcsc]="")

failed=()
summary=()
for t in "${targets[@]}"; do
  corpus=$build/fuzz-corpus/$t
  artifacts=$build/fuzz-artifacts/$t
  log=$build/fuzz-logs/$t.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  for seed in fuzz/corpus/"$t"/*; do
    [ -e "$corpus/$(basename "$seed")" ] || cp "$seed" "$corpus/"
  done
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$t]}"
           -print_final_stats=1 -artifact_prefix="$artifacts/")
  if [ -n "${dict[$t]}" ]; then
    options+=(-dict="${dict[$t]}")
  fi
  echo "== fuzz_$t for ${seconds} s"
  status=0
  "$build/fuzz/fuzz_$t" "${options[@]}" "$corpus" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | grep 'cov:' | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\).*/\1/p' <<<"$last")
  line=$(printf '%-11s execs %-10s cov %-6s ft %-7s corpus %s' "$t" "${execs:-?}" "${cov:-?}" \
    "${ft:-?}" "${corp:-?}")
  if [ "$status" -ne 0 ]; then
    line="$line  FAILED (exit $status, log $log)"
    failed+=("$t")
    tail -n 60 "$log"
  fi
  echo "$line"
  summary+=("$line")
done

echo "== fuzzing summary (${seconds} s per target)"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
