#!/usr/bin/env bash
# Without a display the program stops at once, naming the display as the
# reason the application could not be built.
#
#   no_display.sh PROGRAM
set -euo pipefail

program=$1
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
smoke_scratch_user

set +e
env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$program" >"$work/out" 2>"$work/err"
code=$?
set -e

expected="building the application failed: cannot open the display"
grep -qxF "$expected" "$work/err" || fail "standard error lacks \"$expected\": $(cat "$work/err")"
((code != 0)) || fail "the program ended with code 0"
((code != 124)) || fail "the program was still running after 60 s"
if grep -q "failed to start the window system" "$work/err"; then fail "the run reported the display"; fi
((failures == 0)) && echo "stopped with code $code: $expected"
exit $((failures > 0))
