#!/usr/bin/env bash
# `make run` as a user runs it: the launcher (tools/demo/run.sh) with a built
# tree, in a terminal's process group of its own. Run it under
# dbus-run-session and xvfb-run in a network namespace of its own
# (scripts/offline.sh): the demo stack takes its fixed ports there.
# - the terminal shows the banner with the account and the fingerprints, how
#   to sign in, and where the log goes; the program's window maps;
# - a second launcher while the first runs brings the minimised window back
#   and starts no second stack;
# - Ctrl-C (SIGINT to the launcher's process group) ends the program and the
#   stack, the launcher with code 0, and nothing of the run is left.
# With --newer-release: the terminal says the program installs the offered
# release and ends; it does so, and the launcher ends with code 0, the stack
# with it.
#
#   demo_run.sh RUN_SH BUILD [--newer-release]
# (it starts the namespace, the bus and the X server itself; 77: this user
# may not create a network namespace here)
set -uo pipefail
run_sh=$(realpath "$1")
build=$(cd "$2" && pwd)
newer=${3:-}
if [[ -z ${ZV_DEMO_RUN_INNER:-} ]]; then
  offline=$(dirname "${BASH_SOURCE[0]}")/../../scripts/offline.sh
  if ! bash "$offline" true 2>/dev/null; then
    echo "SKIP: no network namespace for this user (run as root or allow user namespaces)"
    exit 77
  fi
  export ZV_DEMO_RUN_INNER=1
  exec bash "$offline" dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
    bash "$(realpath "${BASH_SOURCE[0]}")" "$run_sh" "$build" $newer
fi
program=$build/src/zarn-vorlix-demo
stack_bin=$build/tools/demo/zv-demo-stack

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work=$(mktemp -d)
smoke_user "$work"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
export TMPDIR=$work/tmp NO_AT_BRIDGE=1
mkdir -m 0700 "$TMPDIR"
ulimit -c 0
state=$XDG_RUNTIME_DIR/zarn-vorlix-demo

# Every process of this run carries the tag in its environment (the
# launcher's, and so the stack's, the program's and their children's);
# this script does not.
tag=zv-demo-run-$$-$RANDOM$RANDOM
ours() {
  local p
  for p in /proc/[0-9]*; do
    grep -qxzF "ZV_DEMO_RUN_TAG=$tag" "$p/environ" 2>/dev/null || continue
    # A zombie has ended; its parent just has not reaped it yet.
    [[ $(sed 's/.*) //' "$p/stat" 2>/dev/null | cut -d' ' -f1) == Z ]] || echo "${p#/proc/}"
  done
  return 0
}
running() { # the processes of this run whose program is $1
  local p
  for p in $(ours); do [[ $(readlink -f "/proc/$p/exe" 2>/dev/null) == "$1" ]] && echo "$p"; done
  return 0
}

gone() { [[ -z $(ours) ]]; }
left() { for p in $(ours); do echo "$p $(readlink "/proc/$p/exe")"; done | tr '\n' ' '; }

finish() {
  if ((failures)); then
    echo "--- first terminal" >&2
    cat "$work/term1.txt" >&2
    echo "--- second terminal" >&2
    cat "$work/term2.txt" >&2 2>/dev/null
    echo "--- run.log (last 40 lines)" >&2
    tail -40 "$state/run.log" >&2 2>/dev/null
    exit 1
  fi
  echo "make run test passed${newer:+ ($newer)}"
  exit 0
}

launchers=()
wm_pid=""
cleanup() {
  # Only what this script started, by its ids: the launchers' groups, then
  # anything of the run that outlived them.
  local p
  for p in "${launchers[@]}"; do kill -KILL -- "-$p" 2>/dev/null; done
  for p in $(ours); do kill -KILL "$p" 2>/dev/null; done
  [[ -n $wm_pid ]] && kill "$wm_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to LIMIT seconds for the command to succeed.
within() {
  local limit=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < limit)) || return 1
    sleep 0.2
  done
}
alive() { kill -0 "$1" 2>/dev/null; }
shows() { grep -qE -- "$2" "$work/$1"; }

# A window manager, so that the window can be minimised and brought back.
# On a machine busy with other tests it can take a while to claim the screen.
openbox --sm-disable >"$work/wm.txt" 2>&1 &
wm_pid=$!
if ! within 120 bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "(WINDOW)"'; then
  fail "openbox did not start within 120 s: $(alive "$wm_pid" && echo running || echo ended) $(cat "$work/wm.txt")"
fi

# As a terminal starts a command: a process group of its own (job control),
# SIGINT at its default.
start_launcher() {
  set -m
  ZV_DEMO_RUN_TAG=$tag bash "$run_sh" "$build" $newer >"$work/$1" 2>&1 </dev/null &
  launcher=$!
  set +m
  launchers+=("$launcher")
}

start_launcher term1.txt
first=$launcher
[[ $(ps -o pgid= -p "$first" | tr -d ' ') == "$first" ]] || fail "the launcher has no process group of its own"
# The stack's first start loads the provider's modules: the launcher allows
# two minutes for it.
started() { shows term1.txt "^Starting $program\$" || ! alive "$first"; }
within 180 started
if ! shows term1.txt "^Starting $program\$"; then
  fail "the launcher did not start the program"
  echo "--- terminal" >&2
  cat "$work/term1.txt" >&2
  exit 1
fi

if [[ $newer == --newer-release ]]; then
  offered=$(node -e 'console.log(require(process.argv[1]).release.version)' "$state/stack.json" 2>/dev/null)
  [[ -n $offered ]] || fail "no offered release in $state/stack.json"
  within 120 bash -c "! kill -0 $first 2>/dev/null" || fail "the launcher did not end after the install"
  rc=0
  wait "$first" || rc=$?
  ((rc == 0)) || fail "the launcher ended with $rc"
  for line in "^  --newer-release: the release server offers a newer signed release" \
    "^[0-9:]{8} installing release $offered\$" \
    "^[0-9:]{8} the demo service took the installer; the program ends for it\$" \
    "^[0-9:]{8} ZARN Vorlix ended \\(exit code 0\\); the demo stops"; do
    shows term1.txt "$line" || fail "the terminal lacks /$line/"
  done
  within 30 gone || fail "left running: $(left)"
  finish
fi

window=""
visible() { window=$(xdotool search --onlyvisible --pid "$main" 2>/dev/null | head -1) && [[ -n $window ]]; }
main=""
one_program() { main=$(running "$program") && [[ $(wc -w <<<"$main") == 1 ]]; }
within 30 one_program || fail "not one program process: '$main'"
if within 60 visible; then
  echo "the window $window of process $main mapped"
else
  fail "the program's window did not map within 60 s"
fi

# What the terminal shows, as the README describes it.
account=$(node -e 'const s = require(process.argv[1]); console.log(s.account.email, s.account.password)' \
  "$state/stack.json" 2>/dev/null)
read -r email password <<<"$account"
[[ -n ${password:-} ]] || fail "no account in $state/stack.json"
hex='[0-9A-F]{2}(:[0-9A-F]{2}){31}'
for line in "^ZARN Vorlix demo stack \\(state in $state\\)\$" \
  "^  demo account +$email +password $password\$" \
  "^  server SHA-256 +$hex\$" "^  CA SHA-256 +$hex\$" \
  "type the demo account's address \\($email\\)" "\"Anmelden\" stays disabled until then" \
  "^  Everything the program and the stack write goes to $state/run.log\$"; do
  shows term1.txt "$line" || fail "the terminal lacks /$line/"
done
shows term1.txt "demo stack ready" && fail "the terminal shows the stack's ready line"
[[ $(stat -c %a "$state/run.log" 2>/dev/null) == 600 ]] || fail "run.log is missing or not private"
within 30 grep -qF "[shell] the page in window main called the core" "$state/run.log" || fail "the program's records do not reach run.log"

stacks=$(running "$stack_bin")
[[ $(wc -w <<<"$stacks") == 1 ]] || fail "not one stack: '$stacks'"
# The probe sees the children too: WebKit's processes and the provider.
before=$(ours)
webkit=0 node=0
for p in $before; do
  case $(readlink -f "/proc/$p/exe" 2>/dev/null) in
    *WebKit*) webkit=$((webkit + 1)) ;;
    */node*) node=$((node + 1)) ;;
  esac
done
((webkit > 0 && node > 0)) || fail "the run's WebKit processes ($webkit) or provider ($node) are not seen"

# A second `make run` while this one runs: the window comes back, no
# second stack starts, and it ends by itself.
xdotool windowminimize "$window"
hidden() { ! xdotool search --onlyvisible --pid "$main" >/dev/null 2>&1; }
within 30 hidden || fail "the window did not minimise"
restores=$(grep -c "\[window\] restoring main window" "$state/run.log")
start_launcher term2.txt
second=$launcher
within 60 bash -c "! kill -0 $second 2>/dev/null" || fail "the second launcher did not end"
rc=0
wait "$second" || rc=$?
((rc == 0)) || fail "the second launcher ended with $rc"
shows term2.txt "a demo is already running" || fail "the second launcher did not say a demo runs: $(cat "$work/term2.txt")"
shows term2.txt "^ZARN Vorlix demo stack" && fail "the second launcher printed a banner of its own"
within 30 visible || fail "the window did not come back"
(($(grep -c "\[window\] restoring main window" "$state/run.log") > restores)) ||
  fail "the first program did not restore its window"
[[ $(running "$stack_bin") == "$stacks" ]] || fail "the stacks are now '$(running "$stack_bin")', not '$stacks'"
[[ $(running "$program") == "$main" ]] || fail "the programs are now '$(running "$program")', not '$main'"

# Ctrl-C in the terminal: the whole foreground group gets SIGINT.
kill -INT -- "-$first"
within 60 bash -c "! kill -0 $first 2>/dev/null" || fail "the launcher did not end on Ctrl-C"
rc=0
wait "$first" || rc=$?
((rc == 0)) || fail "the launcher ended with $rc on Ctrl-C"
shows term1.txt "ZARN Vorlix ended \\(exit code 0\\); the demo stops\\. Log: $state/run.log\$" ||
  fail "the terminal lacks the program's end"
within 30 gone || fail "left running: $(left)"
grep -qF "[exit] Cleanup complete, exiting with code 0" "$state/run.log" ||
  fail "the program did not end through its orderly exit"
[[ ! -e $state/stack.pid && ! -e $state/stack.json ]] || fail "the stack did not stop in order"
[[ -z $(ls -A "$TMPDIR") ]] || fail "the launcher left $(ls -A "$TMPDIR") in TMPDIR"

finish
