#!/usr/bin/env bash
# Every program of the build carries the hardening of cmake/hardening.cmake:
# a position-independent executable, full RELRO (GNU_RELRO, bound at start),
# stack canaries (__stack_chk_fail imported) and, in a --fortified tree,
# checked libc calls: a program that imports any libc function that has a
# checked variant imports at least one __*_chk (the rule of Debian's
# hardening-check; a program that calls none of them has nothing to check).
#
#   hardening.sh --fortified|--not-fortified PROGRAM...
set -euo pipefail
mode=$1
shift
(($#)) || { echo "FAIL: no programs given" >&2; exit 1; }

# awk reads the whole list: leaving early would end ldconfig with SIGPIPE,
# which pipefail reports as a failure.
libc=$(ldconfig -p | awk '/libc\.so\.6 .*x86-64/ && !found {print $NF; found = 1}')
[[ -n $libc ]] || libc=/lib/x86_64-linux-gnu/libc.so.6
# The functions libc has a checked variant of: memcpy for __memcpy_chk.
checkable=$(nm -D --defined-only "$libc" | awk '{print $NF}' | sed -n 's/@.*//; s/^__\(.*\)_chk$/\1/p' |
  grep -vx 'stack' | sort -u)
[[ $(wc -l <<<"$checkable") -gt 20 ]] || { echo "FAIL: found no checked functions in $libc" >&2; exit 1; }

failures=0
for program in "$@"; do
  missing=()
  header=$(readelf -hW "$program")
  dynamic=$(readelf -dW "$program")
  segments=$(readelf -lW "$program")
  imports=$(nm -D --undefined-only "$program" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
  grep -q 'Type: *DYN' <<<"$header" || missing+=("PIE (type is not DYN)")
  grep -Eq 'FLAGS_1.*Flags:.* PIE' <<<"$dynamic" || missing+=("PIE in FLAGS_1")
  grep -q 'GNU_RELRO' <<<"$segments" || missing+=("GNU_RELRO")
  grep -Eq 'BIND_NOW|FLAGS_1.*Flags:.* NOW|\(FLAGS\).* BIND_NOW' <<<"$dynamic" || missing+=("BIND_NOW")
  grep -qx '__stack_chk_fail' <<<"$imports" || missing+=("__stack_chk_fail")
  if [[ $mode == --fortified ]]; then
    checked=$(grep -Ex '__.+_chk' <<<"$imports" | grep -vx '__stack_chk_fail' || true)
    plain=$(grep -Fxf <(printf '%s\n' "$checkable") <<<"$imports" || true)
    if [[ -z $checked && -n $plain ]]; then
      missing+=("__*_chk imports (calls $(tr '\n' ' ' <<<"$plain"| cut -c1-80) unchecked)")
    fi
  fi
  if ((${#missing[@]})); then
    echo "FAIL: $program lacks: $(IFS=';'; echo "${missing[*]}")" >&2
    failures=$((failures + 1))
  else
    echo "ok: $program"
  fi
done
echo "$# programs, $failures without the full hardening"
exit $((failures > 0))
