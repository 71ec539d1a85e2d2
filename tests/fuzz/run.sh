#!/usr/bin/env bash
# Runs every fuzz target for SECONDS, starting from its committed corpus,
# as many at a time as there are cores (FUZZ_JOBS sets another number).
#
#   run.sh BUILD_DIR SECONDS
#
# New inputs go to a scratch corpus beside the build, never into the
# committed one; a crash leaves its input in BUILD_DIR/artifacts/. Prints one
# line per target: its executions and its result.
set -uo pipefail

build=$1
seconds=$2
src=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/artifacts" "$build/scratch"
# Leaks inside one run are findings; the sanitizers stop at the first error.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# One target per core at a time; each writes its line to a file of its own,
# printed in the corpus order at the end.
jobs=${FUZZ_JOBS:-$(nproc)}
results="$build/results"
rm -rf "$results"
mkdir -p "$results"

run_target() {
  local name=$1 corpus=$2
  local program="$build/fuzz_$name"
  if [[ ! -x $program ]]; then
    echo "fuzz_$name: not built" >"$results/$name"
    return 1
  fi
  mkdir -p "$build/scratch/$name"
  local log="$build/fuzz_$name.log"
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$build/scratch/$name" "$corpus" >"$log" 2>&1
  local rc=$?
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  if ((rc == 0)); then
    echo "fuzz_$name: ${execs:-?} execs, no finding" >"$results/$name"
    return 0
  fi
  echo "fuzz_$name: ${execs:-?} execs, FAILED (exit $rc, see $log)" >"$results/$name"
  tail -40 "$log" >&2
  return 1
}

failed=0
names=()
running=0
for corpus in "$src"/corpus/*/; do
  name=$(basename "$corpus")
  names+=("$name")
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$name" "$corpus" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
for name in "${names[@]}"; do cat "$results/$name"; done
exit $failed
