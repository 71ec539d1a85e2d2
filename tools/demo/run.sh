#!/usr/bin/env bash
# `make run`: the demo stack, then the program built for the demo
# deployment (BUILD_DIR/src/zarn-vorlix-demo); every peer stops when the
# program ends ("Beenden" in its tray menu, or Ctrl-C here). The program's and
# the stack's output go to run.log in the demo's folder; the terminal shows
# the banner, the account and one line per sign-in, connect and exit.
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

# Until the stack is ready its output is kept here (the banner, or why it
# did not start); from then on it goes to the log in the demo's folder.
log=
to_log() {
  # Ctrl-C is for the script alone: a reader that died would take the
  # writer's output with it.
  trap '' INT TERM
  local line to=$out/stdout dir
  while IFS= read -r line; do
    if [ "$line" = "demo stack ready" ] && [ "$to" = "$out/stdout" ]; then
      # The log opens first: once the script reads this line here, the
      # log it names exists.
      dir=$(sed -n '1s/^ZARN Vorlix demo stack (state in \(.*\))$/\1/p' "$out/stdout")
      to=${dir:-$out}/run.log
      : >"$to"
      chmod 600 "$to"
      printf '%s\n' "$line" >>"$to"
      printf '%s\n' "$line" >>"$out/stdout"
      continue
    fi
    printf '%s\n' "$line" >>"$to"
  done
}

# The stack and the program run in sessions of their own: Ctrl-C reaches
# only this script, which ends the program once and the stack after it, so
# that the program can still release its lease on the service.
setsid "$stack_bin" "$@" > >(to_log) 2>&1 &
stack_pid=$!

# Up to two minutes: the provider's first start loads its modules.
for _ in $(seq 1 1200); do
  grep -qx 'demo stack ready' "$out/stdout" 2>/dev/null && break
  if ! kill -0 "$stack_pid" 2>/dev/null; then
    wait "$stack_pid"
    code=$?
    stack_pid=
    if [ "$code" = 3 ]; then
      # One program per user: starting it again brings the running one's
      # window back, also from the tray.
      echo "run: a demo is already running (another 'make run'); starting the program once more"
      echo "run: brings its window to the front. End that demo with \"Beenden\" in its tray menu."
      "$program" >/dev/null 2>&1
      exit 0
    fi
    cat "$out/stdout" >&2
    echo "run: the demo stack did not start (exit $code)" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -qx 'demo stack ready' "$out/stdout"; then
  echo "run: the demo stack did not get ready within two minutes" >&2
  cat "$out/stdout" >&2
  exit 1
fi
dir=$(sed -n '1s/^ZARN Vorlix demo stack (state in \(.*\))$/\1/p' "$out/stdout")
log=${dir:-$out}/run.log
for _ in $(seq 1 50); do [ -f "$log" ] && break; sleep 0.1; done
grep -vx 'demo stack ready' "$out/stdout"
email=$(sed -n 's/^  demo account  *\([^ ]*\)  password .*/\1/p' "$out/stdout")
echo
echo "Starting $program"
newer=0
for a in "$@"; do [ "$a" = --newer-release ] && newer=1; done
if [ "$newer" = 1 ]; then
  echo "  --newer-release: the release server offers a newer signed release. The program installs"
  echo "  it right at start: it downloads and checks it, hands it to the demo service and ends, as"
  echo "  it would for a real installer to take over. Start the demo without it to use the program."
else
  echo "  To sign in, type the demo account's address (${email:-shown above}) into the window's"
  echo "  \"E-Mail\" field first (\"Anmelden\" stays disabled until then), then press \"Anmelden\": your"
  echo "  browser opens the demo provider's page, where the password above goes."
fi
echo "  The window's ✕ only hides it to the tray. \"Beenden\" in the tray menu, or Ctrl-C here,"
echo "  ends the demo. Starting the program again brings a hidden window back."
echo "  Everything the program and the stack write goes to $log"

# The program's records go to the log; the terminal gets one line for each
# sign-in and each connect.
from_program() {
  trap '' INT TERM
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    case $line in
      *"[auth] PKCE login success: "*) echo "$(date +%T) signed in as ${line##*login success: }" ;;
      *"[vpn] State: "*" -> connected") echo "$(date +%T) VPN connected" ;;
      *"[updater] target version = "*) echo "$(date +%T) installing release ${line##*target version = }" ;;
      *"[updater] service accepted installer"*)
        echo "$(date +%T) the demo service took the installer; the program ends for it" ;;
    esac
  done
}

# Ctrl-C or a TERM now ends the program the way "Beenden" does (it releases
# its lease and takes the VPN down); the stack stops once it has ended.
program_pid=
forward() { [ -n "$program_pid" ] && kill -TERM "$program_pid" 2>/dev/null; }
trap forward INT TERM
setsid "$program" > >(from_program) 2>&1 &
program_pid=$!
code=0
while :; do
  wait "$program_pid"
  code=$?
  kill -0 "$program_pid" 2>/dev/null || break
done
echo "$(date +%T) ZARN Vorlix ended (exit code $code); the demo stops. Log: $log"
exit "$code"
