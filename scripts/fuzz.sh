#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, address and undefined-behaviour sanitizers) and runs
# each for SECONDS on ONE core, one target after the other, on a scratch corpus under the build
# directory seeded from the checked-in corpus in fuzz/corpus. Prints executions, executions per
# second, coverage and findings per target and exits non-zero when any target found a crash, a
# leak, a hang or a broken contract (its log and the input that did it are kept under
# build-fuzz/fuzz-logs and build-fuzz/fuzz-artifacts).
#
#   scripts/fuzz.sh [--no-build] [--build-only] [--merge] [SECONDS] [TARGET...]
#
# Each target runs pinned to one core: $TAVRIX_FUZZ_CPU, else the first core this script may use
# (empty TAVRIX_FUZZ_CPU: not pinned). Targets whose kit code hands work between threads run
# several times faster on one core than spread over two idle ones, where every hand-over waits
# for a sleeping core to wake.
# SECONDS per target defaults to $TAVRIX_FUZZ_SECONDS, else 180. TARGETs default to every target
# that was built. --merge minimizes the run's corpus together with the checked-in one back into
# fuzz/corpus/TARGET (libFuzzer's -merge=1: the smallest set of inputs with the same coverage).
# scripts/fuzz-campaign.sh runs long campaigns over two cores with this script.
# TAVRIX_FUZZ_BUILD names another build directory (the test script builds the targets inside its
# sanitizer build and runs them from there with --no-build).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TAVRIX_FUZZ_BUILD:-build-fuzz}
all=(commands engine sim_lock state_file text c_api libnfc pcsc)

do_build=1
run=1
merge=0
while (($#)); do
  case $1 in
    --no-build) do_build=0 ;;
    --build-only) run=0 ;;
    --merge) merge=1 ;;
    *) break ;;
  esac
  shift
done
seconds=${1:-${TAVRIX_FUZZ_SECONDS:-180}}
shift || true
targets=("$@")

if ((do_build)); then
  launcher=()
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=$PWD
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  echo "== building the fuzz targets (clang 14, address and undefined-behaviour sanitizers)"
  cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
    "${launcher[@]}" -DTAVRIX_WERROR=ON \
    -DTAVRIX_BUILD_FUZZ=ON -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCH=OFF \
    -DTAVRIX_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$build" --target fuzz_targets -j "$(nproc)"
fi
((run)) || exit 0

if ((${#targets[@]} == 0)); then
  for t in "${all[@]}"; do
    if [ -x "$build/fuzz/fuzz_$t" ]; then
      targets+=("$t")
    fi
  done
fi

# Allocation stacks two frames deep: recording the full stack of every allocation cost a large
# share of the time of the targets that run coroutines. What is detected does not change; to see
# the full stacks of a finding, run its input again with the default options (see README).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_init_order=1:malloc_context_size=2}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# What a target's inputs need: the longest input worth trying and the constants it looks for.
# The scripted tags take a byte per exchange, so a target's time per input grows with the
# length: 1024 bytes still script every command of the kit with room for retries and a few
# dozen log entries.
declare -A max_len=([commands]=1024 [engine]=1024 [sim_lock]=1024 [state_file]=4096 [text]=512
                    [c_api]=1024 [libnfc]=512 [pcsc]=1024)
declare -A dict=([commands]=fuzz/tavrix.dict [engine]=fuzz/tavrix.dict [sim_lock]=fuzz/tavrix.dict
                 [state_file]=fuzz/state_file.dict [text]="" [c_api]="" [libnfc]="" [pcsc]="")

pin=()
cpu=${TAVRIX_FUZZ_CPU-$(taskset -cp $$ 2>/dev/null | sed -n 's/.*: *\([0-9]*\).*/\1/p')}
if [ -n "$cpu" ] && command -v taskset >/dev/null; then
  pin=(taskset -c "$cpu")
fi

failed=()
summary=()
for t in "${targets[@]}"; do
  if [ -z "${max_len[$t]+set}" ]; then
    echo "no fuzz target '$t' (targets: ${all[*]})" >&2
    exit 2
  fi
  corpus=$build/fuzz-corpus/$t
  artifacts=$build/fuzz-artifacts/$t
  log=$build/fuzz-logs/$t.log
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")" "fuzz/corpus/$t"
  for seed in fuzz/corpus/"$t"/*; do
    [ -e "$seed" ] || continue
    [ -e "$corpus/$(basename "$seed")" ] || cp "$seed" "$corpus/"
  done
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$t]}"
           -print_final_stats=1 -artifact_prefix="$artifacts/")
  if [ -n "${dict[$t]}" ]; then
    options+=(-dict="${dict[$t]}")
  fi
  echo "== fuzz_$t for ${seconds} s"
  status=0
  "${pin[@]}" "$build/fuzz/fuzz_$t" "${options[@]}" "$corpus" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | grep 'cov:' | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\).*/\1/p' <<<"$last")
  findings=$(find "$artifacts" -type f | wc -l)
  line=$(printf '%-11s execs %-10s exec/s %-6s cov %-6s ft %-7s corpus %-12s findings %s' "$t" \
    "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$findings")
  if [ "$status" -ne 0 ]; then
    line="$line  FAILED (exit $status, log $log)"
    failed+=("$t")
    tail -n 60 "$log"
  elif ((merge)); then
    merged=$build/fuzz-merged/$t
    rm -rf "$merged"
    mkdir -p "$merged"
    "${pin[@]}" "$build/fuzz/fuzz_$t" -merge=1 -max_len="${max_len[$t]}" -timeout=10 "$merged" \
      "fuzz/corpus/$t" "$corpus" >"$build/fuzz-logs/$t.merge.log" 2>&1
    rm -rf "fuzz/corpus/$t"
    mv "$merged" "fuzz/corpus/$t"
    line="$line  merged: $(find "fuzz/corpus/$t" -type f | wc -l) inputs in fuzz/corpus/$t"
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
