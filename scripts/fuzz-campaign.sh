#!/usr/bin/env bash
# A long fuzzing campaign: every fuzz target, HOURS of wall-clock time in all, on JOBS cores
# (default 2). The targets share the time evenly: each runs for HOURS * JOBS / (number of
# targets) hours, JOBS of them at a time, each pinned to a core of its own (one after the other
# on each core). Every target keeps its corpus under
# build-fuzz/fuzz-corpus between campaigns, so a campaign goes on where the last one stopped.
#
#   scripts/fuzz-campaign.sh [--merge] HOURS [JOBS] [TARGET...]
#
# At the end it prints, per target: executions, executions per second, coverage (cov: edges,
# ft: features), corpus size and the findings (crash-, leak-, timeout-, oom- inputs under
# build-fuzz/fuzz-artifacts/TARGET, with the log under build-fuzz/fuzz-logs/TARGET.log). With
# --merge the grown corpus of each target that found nothing is minimized into fuzz/corpus/TARGET
# (commit it). Exits non-zero when any target found something.
#
# Reproduce a finding with its target and the input, with full allocation stacks:
#   ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/fuzz_TARGET build-fuzz/fuzz-artifacts/TARGET/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

merge=()
if [ "${1:-}" = --merge ]; then
  merge=(--merge)
  shift
fi
if (($# < 1)); then
  sed -n '2,18p' "$0" >&2
  exit 2
fi
hours=$1
jobs=${2:-2}
shift 2 || shift $#
targets=("$@")

scripts/fuzz.sh --build-only
if ((${#targets[@]} == 0)); then
  for t in commands engine sim_lock state_file text c_api libnfc pcsc; do
    if [ -x "build-fuzz/fuzz/fuzz_$t" ]; then
      targets+=("$t")
    fi
  done
fi
seconds=$(awk -v h="$hours" -v j="$jobs" -v n="${#targets[@]}" 'BEGIN { printf "%d", h * 3600 * j / n }')
((seconds > 0)) || seconds=1
echo "== campaign: ${#targets[@]} targets, ${seconds} s each, ${jobs} at a time"

reports=build-fuzz/fuzz-campaign
rm -rf "$reports"
mkdir -p "$reports"
# Job w runs targets w, w + JOBS, ... one after the other on the w-th core this script may use.
mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: *//' | tr ',' '\n' |
  awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }')
for ((w = 0; w < jobs; w++)); do
  (
    for ((i = w; i < ${#targets[@]}; i += jobs)); do
      t=${targets[i]}
      TAVRIX_FUZZ_CPU=${cpus[w % ${#cpus[@]}]} scripts/fuzz.sh --no-build "${merge[@]}" \
        "$seconds" "$t" >"$reports/$t.out" 2>&1 || true
    done
  ) &
done
wait

echo "== campaign summary (${seconds} s per target)"
status=0
for t in "${targets[@]}"; do
  line=$(grep -E "^$t " "$reports/$t.out" | tail -n 1 || true)
  echo "${line:-$t  no result, see $reports/$t.out}"
  if [ -z "$line" ] || grep -q FAILED <<<"$line"; then
    status=1
  fi
done
exit "$status"
