#!/usr/bin/env bash
# A build without automation leaves no inspector port open and refuses to be
# automated (run it under dbus-run-session and xvfb-run):
# - the program started with WEBKIT_INSPECTOR_SERVER and
#   WEBKIT_INSPECTOR_HTTP_SERVER set to free loopback ports boots its page and
#   nothing listens on either port;
# - the same variables given to a program on the same backend that leaves the
#   environment alone (CONTROL) do open a port, which shows the check above
#   would see one;
# - "--automation" ends the program at once with a message and code 2;
# - with DEMO (a program built for the demo deployment, which reads the demo
#   stack's run-time folder) given: the program opens nothing of that folder
#   (its CA, its updater key), while DEMO, started the same way, does.
# PROGRAM may be any build of the product (CI runs this on the release build).
#
#   inspector_env.sh PROGRAM CONTROL [DEMO]
set -euo pipefail

program=$1
control=$2
demo=${3:-}

work=$(mktemp -d)
pid=""
openers=()
cleanup() {
  # Only the processes this script started, by their ids.
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  for p in "${openers[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
smoke_user "$work"
mkdir -m 700 "$XDG_RUNTIME_DIR"
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Two ports the system just handed out and nothing listens on now (another
# test may take one in between: then draw again).
free_pair=""
for _ in 1 2 3 4 5; do
  read -r port_ws port_http < <(node -e '
    const net = require("net");
    const a = net.createServer().listen(0, "127.0.0.1", () => {
      const b = net.createServer().listen(0, "127.0.0.1", () => {
        console.log(a.address().port, b.address().port); a.close(); b.close();
      });
    });')
  if ! listening "$port_ws" && ! listening "$port_http"; then
    free_pair=1
    break
  fi
done
[[ -n $free_pair ]] || { echo "FAIL: no two free loopback ports in five draws" >&2; exit 1; }

# Starts one program with both variables set; it has booted once it wrote TEXT.
start() {
  WEBKIT_INSPECTOR_SERVER=127.0.0.1:$port_ws WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:$port_http \
    "$1" >"$work/out.txt" 2>"$work/err.txt" &
  pid=$!
  wait_for grep -qF -- "$2" "$work/out.txt"
}
ended() { [[ ! -e /proc/$1/stat ]] || [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]; }
# Ends the program and waits for WebKit's processes too: they still write
# to the cache folder for a moment.
stop() {
  local children
  children=$(pgrep -P "$pid" || true)
  kill -TERM "$pid" 2>/dev/null || true
  wait_for ended "$pid" || true
  wait "$pid" 2>/dev/null || true
  for child in $children; do wait_for ended "$child" || true; done
  pid=""
}

# The control opens its inspector port for the page once it has loaded.
if start "$control" "[smoke] page booted at zarn://localhost"; then
  wait_for bash -c "(exec 3<>/dev/tcp/127.0.0.1/$port_ws) 2>/dev/null || (exec 3<>/dev/tcp/127.0.0.1/$port_http) 2>/dev/null" ||
    fail "the control program opened no inspector port: the check below would see nothing"
else
  fail "the control program did not boot"
fi
stop

if start "$program" "[shell] the page in window main called the core"; then
  # The port would be open by the time the page runs: the control's was.
  for port in "$port_ws" "$port_http"; do
    if listening "$port"; then fail "the program listens on inspector port $port"; fi
  done
  if command -v ss >/dev/null; then
    open=$(ss -Hltnp 2>/dev/null | grep "pid=$pid," || true)
    [[ -z $open ]] || fail "the program listens: $open"
  fi
else
  fail "the program did not boot"
fi
stop

# The demo stack's folder as it leaves it (private, in the runtime folder),
# its CA and updater key named pipes: whoever opens one to read it lets the
# writer on the other end note its name.
if [[ -n $demo ]]; then
  folder=$XDG_RUNTIME_DIR/zarn-vorlix-demo
  mkdir -m 700 "$folder"
  mkfifo -m 600 "$folder/ca.pem" "$folder/minisign.pub"
  opened() { cat "$work/opened" 2>/dev/null | sort -u | tr '\n' ' '; }
  await_readers() {
    rm -f "$work/opened"
    for p in "${openers[@]}"; do kill "$p" 2>/dev/null || true; done
    openers=()
    for name in ca.pem minisign.pub; do
      # Each open is served (an empty file to the reader), so no reader
      # waits for a writer.
      (while exec 3>"$folder/$name"; do
        echo "$name" >>"$work/opened"
        exec 3>&-
      done) &
      openers+=($!)
    done
  }
  await_readers
  if start "$demo" "[shell] the page in window main called the core"; then
    [[ -n $(opened) ]] || fail "the demo build opened nothing in $folder: the check below would see nothing"
  else
    fail "the demo build did not boot"
  fi
  stop
  await_readers
  if start "$program" "[shell] the page in window main called the core"; then
    # The demo build had read its key by now.
    [[ -z $(opened) ]] || fail "the program opened the demo folder's $(opened)"
  else
    fail "the program did not boot with the demo folder"
  fi
  stop
fi

# Refused at once, before any window.
rc=0
timeout 60 "$program" --automation >"$work/out.txt" 2>"$work/err.txt" || rc=$?
((rc == 2)) || fail "--automation ended with $rc, expected 2"
grep -qF -- "--automation: this build does not allow automation" "$work/err.txt" ||
  fail "--automation was refused without the message: $(cat "$work/err.txt")"
[[ ! -s $work/out.txt ]] || fail "--automation started the program: $(head -5 "$work/out.txt")"

if ((failures)); then
  echo "--- standard output" >&2; cat "$work/out.txt" >&2
  echo "--- standard error" >&2; cat "$work/err.txt" >&2
  exit 1
fi
echo "inspector test passed: $program"
