#!/usr/bin/env bash
# Runs a command in a network namespace of its own in which only the loopback
# device is up: a name lookup or a connect to any address but loopback fails
# at once there instead of leaving the machine. The test phases run so
# (`make test-offline`, .ci/run); install what they need first
# (scripts/install-deps.sh), outside.
#
#   scripts/offline.sh COMMAND [ARG...]
#
# As root: `unshare --net`. As another user: a user namespace of its own
# (mapped to root just long enough to bring `lo` up, then back to this user),
# which needs unprivileged user namespaces; else run it with sudo.
set -euo pipefail
(($#)) || { echo "usage: scripts/offline.sh COMMAND [ARG...]" >&2; exit 2; }

# The inside: lo up, nothing else; then the command. ZV_OFFLINE tells the
# command (and a nested call of this script) where it runs.
inner='ip link set lo up && export ZV_OFFLINE=1 && exec "$@"'

if (($(id -u) == 0)); then
  exec unshare --net -- bash -c "$inner" offline "$@"
fi

uid=$(id -u)
gid=$(id -g)
if ! unshare --user --map-root-user --net -- true 2>/dev/null; then
  echo "offline: this user may not create a network namespace; run as root (sudo) or allow" \
       "unprivileged user namespaces" >&2
  exit 1
fi
# Root of the new user namespace brings lo up and lets the demo stack bind
# 127.0.0.1:443 in this namespace only, then maps itself back to this user.
exec unshare --user --map-root-user --net -- bash -c \
  'ip link set lo up || exit 1
   sysctl -q -w net.ipv4.ip_unprivileged_port_start=443 >/dev/null 2>&1 || true
   uid=$1 gid=$2; shift 2
   export ZV_OFFLINE=1
   exec unshare --user --map-user="$uid" --map-group="$gid" -- "$@"' \
  offline "$uid" "$gid" "$@"
