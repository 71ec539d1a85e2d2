# Shared by the smoke scripts (sourced): a fresh user, failure counting and a
# bounded wait.

# A fresh user below DIR: no saved window position, browser storage or running
# instance. The caller makes XDG_RUNTIME_DIR (or leaves it missing).
smoke_user() {
  export HOME=$1/home XDG_RUNTIME_DIR=$1/run
  export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
  mkdir -p "$HOME"
}

# A scratch folder ($work, removed at exit) with a fresh user in it, its
# runtime folder made, and no core file from a program that aborts.
smoke_scratch_user() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  smoke_user "$work"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  ulimit -c 0
}

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# Polls until the command succeeds; the limit only stops a hung program.
wait_for() {
  local limit=$((SECONDS + 60))
  until "$@"; do
    ((SECONDS < limit)) || return 1
    sleep 0.1
  done
}
