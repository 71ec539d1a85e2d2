#!/usr/bin/env bash
# Runs every fuzz target for SECONDS, starting from its committed corpus.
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

failed=0
summary=()
for corpus in "$src"/corpus/*/; do
  name=$(basename "$corpus")
  program="$build/fuzz_$name"
  if [[ ! -x $program ]]; then
    summary+=("fuzz_$name: not built")
    failed=1
    continue
  fi
  mkdir -p "$build/scratch/$name"
  log="$build/fuzz_$name.log"
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$build/scratch/$name" "$corpus" >"$log" 2>&1
  rc=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  if ((rc == 0)); then
    summary+=("fuzz_$name: ${execs:-?} execs, no finding")
  else
    summary+=("fuzz_$name: ${execs:-?} execs, FAILED (exit $rc, see $log)")
    tail -40 "$log" >&2
    failed=1
  fi
done
printf '%s\n' "${summary[@]}"
exit $failed
