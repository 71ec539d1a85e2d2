#!/usr/bin/env bash
# Inside scripts/offline.sh only the loopback device is up, a lookup of each
# host of the deployment document fails at once (well within the resolver's
# five-second wait for an answer, so a lookup that went out and waited fails
# this test), a connect to the machine's resolver fails at once, and a
# listener on 127.0.0.1 is still reached.
#
#   offline_guard.sh OFFLINE_SH DEPLOYMENT_JSON SILENT_LISTENER
set -euo pipefail
offline=$1
deployment=$2
listener=$3

if ! bash "$offline" true 2>/dev/null; then
  echo "SKIP: no network namespace for this user (run as root or allow user namespaces)"
  exit 77
fi

hosts=$(node -e '
  const d = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  for (const k of ["identityProviderHost", "backendHost", "releaseHost", "imageHost"]) console.log(d[k]);' \
  "$deployment")
[[ -n $hosts ]] || { echo "FAIL: no hosts in $deployment" >&2; exit 1; }
# The resolvers the machine would ask.
resolvers=$(awk '$1 == "nameserver" {print $2}' /etc/resolv.conf 2>/dev/null || true)

# shellcheck disable=SC2016
bash "$offline" bash -c '
  listener=$1 hosts=$2 resolvers=$3
  failures=0
  fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
  ms() { echo $(($(date +%s%N) / 1000000)); }
  limit=3000

  up=$(ip -o link show up | awk -F": " "{print \$2}" | tr "\n" " ")
  [[ $up == "lo " ]] || fail "devices up inside the guard: $up (expected only lo)"
  [[ ${ZV_OFFLINE:-} == 1 ]] || fail "ZV_OFFLINE is not set inside the guard"

  for host in $hosts; do
    host=${host%:*}
    start=$(ms)
    if out=$(timeout 30 getent ahosts "$host"); then
      fail "$host resolved inside the guard: $out"
    fi
    took=$(($(ms) - start))
    ((took < limit)) || fail "the lookup of $host took $took ms, not at once"
    echo "lookup of $host failed after $took ms"
  done

  for ip in $resolvers; do
    [[ $ip == 127.* || $ip == ::1 ]] && continue
    start=$(ms)
    if timeout 30 bash -c "exec 3<>/dev/tcp/$ip/53" 2>/dev/null; then
      fail "connected to $ip:53 inside the guard"
    fi
    took=$(($(ms) - start))
    ((took < limit)) || fail "the connect to $ip:53 took $took ms, not at once"
    echo "connect to $ip:53 failed after $took ms"
  done

  # Loopback still answers: a listener on 127.0.0.1 accepts.
  out=$(mktemp)
  "$listener" 28430 >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do grep -q listening "$out" && break; sleep 0.1; done
  if ! timeout 30 bash -c "exec 3<>/dev/tcp/127.0.0.1/28430" 2>/dev/null; then
    fail "no connect to the listener on 127.0.0.1:28430"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$out"
  ((failures == 0)) || exit 1
  echo "offline guard holds"
' guard "$listener" "$hosts" "$resolvers"
