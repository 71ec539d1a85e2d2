#!/usr/bin/env bash
# End-to-end benchmarks through the real window against the demo stack, on a
# private X server and session bus, with the end-to-end test program of a
# build (BUILD/src/zarn-vorlix-e2e; default build/, which `make e2e` makes),
# beside a bare WebKitGTK window showing the same built front end
# (bench/startup/bare_webkit; BARE=path, else BUILD's or build/'s):
#
#   bench/e2e/run.sh signin [BUILD] [--runs N]         sign-in to connected dashboard, PSS
#   bench/e2e/run.sh soak [BUILD] [--minutes M] [--window hidden|shown]
#                                                      soak run (default 30 minutes, window in the tray)
#
# The demo stack listens on the fixed ports the demo build expects, so runs
# take turns with the end-to-end tests on their lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
what=${1:?usage: bench/e2e/run.sh signin|soak [BUILD] [options]}
shift
build=$root/build
if [[ $# -gt 0 && $1 != --* ]]; then build=$(cd "$1" && pwd); shift; fi
case $what in
  signin|soak) ;;
  *) echo "unknown benchmark $what (signin or soak)" >&2; exit 2 ;;
esac
for exe in "$build/src/zarn-vorlix-e2e" "$build/tools/demo/zv-demo-stack"; do
  [[ -x $exe ]] || { echo "not built: $exe (make e2e builds it)" >&2; exit 2; }
done
bare=${BARE:-}
if [[ -z $bare ]]; then
  bare=$build/bench/bare_webkit
  [[ -x $bare ]] || bare=$root/build/bench/bare_webkit
fi
[[ -x $bare ]] || { echo "not built: $bare (cmake --build build --target bare_webkit)" >&2; exit 2; }
lock=${TMPDIR:-/tmp}/zv-demo-stack-ports.lock
# Wide enough for the program's window (centred) and the bare one (at the
# left edge) side by side.
exec flock "$lock" dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  node "$root/bench/e2e/$what.mjs" --program "$build/src/zarn-vorlix-e2e" \
  --stack "$build/tools/demo/zv-demo-stack" --bare "$bare" "$@"
