#!/usr/bin/env bash
# The layer check of the build passes on the tree as it is, and fails, naming
# the file and the include, on each include against the order in a copy of
# the layer folders.
#
#   layer_order.sh CMAKE SOURCE_DIR
set -euo pipefail
cmake=$1
root=$2
"$cmake" -DROOT="$root" -P "$root/cmake/layers.cmake"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
# from-file | include that must be refused
while IFS='|' read -r file include; do
  rm -rf "$work/tree"
  mkdir -p "$work/tree/src" "$work/tree/cmake"
  cp "$root/cmake/layers.cmake" "$work/tree/cmake/"
  for layer in state context pipe auth vpn support commands app; do
    mkdir -p "$work/tree/src/$layer"
    echo '#include "src/state/user.hpp"' >"$work/tree/src/$layer/ok.hpp"
  done
  mkdir -p "$(dirname "$work/tree/$file")"
  printf '#include "%s"\n' "$include" >>"$work/tree/$file"
  if out=$("$cmake" -DROOT="$work/tree" -P "$work/tree/cmake/layers.cmake" 2>&1); then
    echo "FAIL: $file including $include passed the check"
    fails=1
  elif ! grep -qF "$file: " <<<"$out"; then
    echo "FAIL: the check did not name $file:"
    echo "$out"
    fails=1
  fi
done <<'CASES'
src/state/ok.hpp|src/vpn/vpn.hpp
src/pipe/ok.hpp|src/context/app_context.hpp
src/context/ok.hpp|src/pipe/vpn_ipc.hpp
src/auth/ok.hpp|src/vpn/vpn.hpp
src/vpn/ok.hpp|src/support/health.hpp
src/support/ok.hpp|src/commands/args.hpp
src/commands/ok.hpp|src/app/lib.hpp
base/ok.hpp|src/state/user.hpp
shell/ok.cpp|src/app/lib.hpp
src/newlayer/ok.hpp|src/state/user.hpp
CASES
exit $fails
