#!/usr/bin/env bash
# The end-to-end walk and the fault runs in the real window, on a private X
# server and session bus: the end-to-end test program of BUILD
# (BUILD/src/zarn-vorlix-e2e) against the demo stack of BUILD:
#
#   tests/e2e/run.sh BUILD [walk.mjs options]
#
# Screenshots of every step and the output of the program and the stack go
# to tests/e2e/artifacts/ (git-ignored; ZV_E2E_ARTIFACTS moves it). The demo
# stack listens on the fixed ports the demo build expects, so one walk runs
# at a time on a machine: they take turns on a lock.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
artifacts=${ZV_E2E_ARTIFACTS:-$root/tests/e2e/artifacts}
rm -rf "$artifacts"
mkdir -p "$artifacts"
lock=${TMPDIR:-/tmp}/zv-demo-stack-ports.lock
# The walk, then the fault table (each row a fresh program against one
# stack). Their own deadlines end them well before this; this only stops a
# hang.
exec flock "$lock" timeout -k 10 1800 dbus-run-session -- \
  xvfb-run -a -s "-screen 0 1280x1024x24" \
  bash -c 'root=$1 build=$2 artifacts=$3; shift 3
    node "$root/tests/e2e/walk.mjs" --program "$build/src/zarn-vorlix-e2e" \
      --stack "$build/tools/demo/zv-demo-stack" --artifacts "$artifacts" "$@" &&
    node "$root/tests/e2e/faults.mjs" --program "$build/src/zarn-vorlix-e2e" \
      --stack "$build/tools/demo/zv-demo-stack" --artifacts "$artifacts"' \
  run "$root" "$build" "$artifacts" "$@"
