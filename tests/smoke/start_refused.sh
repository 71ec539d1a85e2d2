#!/usr/bin/env bash
# A start the single-instance set-up refuses (its runtime lock is a symbolic
# link) says why in the program's log file as well as on standard error: a
# program started from a desktop has no terminal. Without a usable log folder
# standard error still says it. Run under xvfb-run: the refusal comes after
# the display has opened.
#
#   start_refused.sh PROGRAM
set -euo pipefail

program=$1
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
smoke_scratch_user

lock=$XDG_RUNTIME_DIR/cloud.velto.vorlix.lock
log_file="$XDG_DATA_HOME/cloud.velto.vorlix/logs/ZARN Vorlix.log"
echo "not the program's" >"$work/elsewhere"
ln -s "$work/elsewhere" "$lock"

expected="building the application failed: plug-in single-instance failed to set up: cannot open $lock: Too many levels of symbolic links (os error 40)"

start() {
  set +e
  timeout 60 "$program" >"$work/out" 2>"$work/err"
  code=$?
  set -e
  ((code != 0)) || fail "the program ended with code 0"
  ((code != 124)) || fail "the program was still running after 60 s"
  grep -qxF "$expected" "$work/err" || fail "standard error lacks \"$expected\": $(cat "$work/err")"
}

start
if [[ -f $log_file ]]; then
  grep -qxE "\[[0-9-]{10}\]\[[0-9:]{8}\]\[zarn_vorlix_lib\]\[ERROR\] .*" "$log_file" &&
    grep -qF -- "][zarn_vorlix_lib][ERROR] $expected" "$log_file" ||
    fail "the log file lacks the refusal: $(cat "$log_file")"
  [[ $(stat -c %a "$log_file") == 600 ]] || fail "the log file is not private"
  [[ $(stat -c %a "$(dirname "$log_file")") == 700 ]] || fail "the log folder is not private"
else
  fail "no log file at $log_file"
fi
[[ $(cat "$work/elsewhere") == "not the program's" ]] || fail "the link's target was changed"

# No log folder to be had (the data folder is a file): standard error alone.
rm -rf "$XDG_DATA_HOME"
mkdir -p "$(dirname "$XDG_DATA_HOME")"
echo "a file" >"$XDG_DATA_HOME"
start
[[ $(cat "$XDG_DATA_HOME") == "a file" ]] || fail "the file in the data folder's place was changed"

((failures == 0)) && echo "refused with code $code, in the log file as on standard error: $expected"
exit $((failures > 0))
