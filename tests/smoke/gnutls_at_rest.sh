#!/usr/bin/env bash
# GnuTLS, loaded only through libcurl's RTMP and LDAP back ends, takes the
# program's answer to whether it should set itself up at load: the loader
# binds the library's question to the program, not to the library's own
# default. Run without a display, so the program stops right after loading.
#
#   gnutls_at_rest.sh PROGRAM
set -euo pipefail

program=$1
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
smoke_scratch_user

{ env -u DISPLAY -u WAYLAND_DISPLAY LD_DEBUG=bindings LD_DEBUG_OUTPUT="$work/ld" \
  timeout 60 "$program" >/dev/null 2>&1; } 2>/dev/null || true
bindings=$(cat "$work"/ld.* 2>/dev/null | grep -F "\`_gnutls_global_init_skip'" || true)
[[ -n $bindings ]] || fail "nothing bound _gnutls_global_init_skip: is GnuTLS still loaded?"
if [[ -n $bindings ]] && ! grep -q "libgnutls\.so[^ ]* \[0\] to [^ ]*$(basename "$program") \[0\]" <<<"$bindings"; then
  fail "GnuTLS's question is not answered by the program: $bindings"
fi
((failures == 0)) && echo "GnuTLS asks the program: ${bindings##*binding }"
exit $((failures > 0))
