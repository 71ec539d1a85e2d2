#!/usr/bin/env bash
# `make run`: the demo stack, then the program built for the demo
# deployment (BUILD_DIR/src/zarn-vorlix-demo); every peer stops when the
# program ends (also on Ctrl-C).
#   tools/demo/run.sh BUILD_DIR [zv-demo-stack options, e.g. --newer-release]
set -uo pipefail
build=${1:?usage: run.sh BUILD_DIR [stack options]}
shift
stack_bin=$build/tools/demo/zv-demo-stack
program=$build/src/zarn-vorlix-demo
for f in "$stack_bin" "$program"; do
  [ -x "$f" ] || { echo "run: $f is missing; build $build first" >&2; exit 1; }
done

out=$(mktemp -d "${TMPDIR:-/tmp}/zv-demo-run-XXXXXX")
stack_pid=
stop_stack() {
  if [ -n "$stack_pid" ] && kill -0 "$stack_pid" 2>/dev/null; then
    kill -TERM "$stack_pid" 2>/dev/null
    # The stack stops every peer before it ends; give it a moment.
    for _ in $(seq 1 100); do kill -0 "$stack_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$stack_pid" 2>/dev/null
    wait "$stack_pid" 2>/dev/null
  fi
  stack_pid=
  rm -rf "$out"
}
trap stop_stack EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The stack and the program run in sessions of their own: Ctrl-C reaches
# only this script, which ends the program once and the stack after it, so
# that the program can still release its lease on the service.
setsid "$stack_bin" "$@" >"$out/stdout" 2>"$out/stderr" &
stack_pid=$!

# Up to two minutes: the provider's first start loads its modules.
for _ in $(seq 1 1200); do
  grep -qx 'demo stack ready' "$out/stdout" 2>/dev/null && break
  if ! kill -0 "$stack_pid" 2>/dev/null; then
    wait "$stack_pid"
    code=$?
    cat "$out/stderr" >&2
    if [ "$code" = 3 ]; then
      echo "run: a demo stack is already running (another 'make run'?); use that window or end it first" >&2
    else
      echo "run: the demo stack did not start (exit $code)" >&2
    fi
    stack_pid=
    exit 1
  fi
  sleep 0.1
done
if ! grep -qx 'demo stack ready' "$out/stdout"; then
  echo "run: the demo stack did not get ready within two minutes" >&2
  cat "$out/stderr" >&2
  exit 1
fi
grep -vx 'demo stack ready' "$out/stdout"
echo
echo "Starting $program (close it, or Ctrl-C here, to stop the demo)"

# Ctrl-C or a TERM now ends the program the way "Beenden" does (it releases
# its lease and takes the VPN down); the stack stops once it has ended.
program_pid=
forward() { [ -n "$program_pid" ] && kill -TERM "$program_pid" 2>/dev/null; }
trap forward INT TERM
setsid "$program" &
program_pid=$!
code=0
while :; do
  wait "$program_pid"
  code=$?
  kill -0 "$program_pid" 2>/dev/null || break
done
exit "$code"
