#!/usr/bin/env bash
# The layer list of cmake/layers.cmake against the tree: the tree and the
# README's layout table pass; in a copy of the tree, each include the list
# does not allow (in every spelling the compiler would follow), each listed
# use no include makes, a list pointing back up and a README row that says
# otherwise are refused, by name.
#
#   layer_order.sh CMAKE SOURCE_DIR
set -euo pipefail
cmake=$1
root=$2
"$cmake" -DROOT="$root" -DREADME="$root/README.md" -P "$root/cmake/layers.cmake"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

fresh_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/cmake"
  cp "$root/cmake/layers.cmake" "$work/tree/cmake/"
  cp "$root/README.md" "$work/tree/"
  cp -r "$root/src" "$root/base" "$root/platform" "$root/shell" "$work/tree/"
}

# check NAME EXPECTED-TEXT: the check over the tree must fail and say EXPECTED-TEXT.
check() {
  local name=$1 expected=$2 out
  if out=$("$cmake" -DROOT="$work/tree" -DREADME="$work/tree/README.md" \
    -P "$work/tree/cmake/layers.cmake" 2>&1); then
    echo "FAIL: $name passed the check"
    fails=1
  elif ! grep -qF -- "$expected" <<<"$out"; then
    echo "FAIL: $name: the check did not say \"$expected\":"
    echo "$out"
    fails=1
  fi
}

# The copy itself passes, so that each refusal below is the mutant's.
fresh_tree
if ! out=$("$cmake" -DROOT="$work/tree" -DREADME="$work/tree/README.md" \
  -P "$work/tree/cmake/layers.cmake" 2>&1); then
  echo "FAIL: the copied tree did not pass:"
  echo "$out"
  fails=1
fi

# from-file | include line that must be refused: up, sideways, down but
# unlisted, out of src/ and into it from below, in each spelling.
while IFS='|' read -r file include; do
  fresh_tree
  mkdir -p "$(dirname "$work/tree/$file")"
  printf '%s\n' "$include" >>"$work/tree/$file"
  check "$file with $include" "$file: "
done <<'CASES'
src/state/flow.hpp|#include "src/vpn/vpn.hpp"
src/state/flow.hpp|#include <src/vpn/vpn.hpp>
src/state/flow.hpp|#include "../vpn/vpn.hpp"
src/state/flow.cpp|#  include "../../src/vpn/vpn.hpp"
src/state/brand.hpp|#include "src/run.cpp"
src/pipe/vpn_ipc.hpp|#include "src/state/flow.hpp"
src/pipe/vpn_ipc.hpp|#include "../context/app_context.hpp"
src/context/app_context.hpp|#include <src/pipe/vpn_ipc.hpp>
src/auth/auth.hpp|#include "src/pipe/vpn_ipc.hpp"
src/auth/auth.hpp|#include "src/vpn/vpn.hpp"
src/vpn/vpn.hpp|#include "src/support/health.hpp"
src/vpn/vpn.hpp|#include "../context/permissions.hpp"
src/commands/vpn.hpp|#include "src/context/app_context.hpp"
src/support/health.hpp|#include "src/commands/args.hpp"
src/commands/vpn.hpp|#include "src/app/lib.hpp"
base/result.hpp|#include <src/state/user.hpp>
shell/app.cpp|#include "../src/app/lib.hpp"
platform/process.hpp|#include "src/state/user.hpp"
src/newlayer/ok.hpp|#include "src/state/user.hpp"
CASES

# A use the list names that no include makes.
fresh_tree
sed -i 's/^set(ZV_LAYER_USES_auth state)$/set(ZV_LAYER_USES_auth pipe state)/' \
  "$work/tree/cmake/layers.cmake"
check "auth listed as using pipe" "auth is listed as using pipe"

# A list that points back up.
fresh_tree
sed -i 's/^set(ZV_LAYER_USES_state "")$/set(ZV_LAYER_USES_state vpn)/' \
  "$work/tree/cmake/layers.cmake"
check "state listed as using vpn" "state uses vpn, which is not listed below it"

# README rows that say something else, or are missing.
fresh_tree
sed -i 's/^\(| `src\/auth\/` |.*\); uses state |$/\1; uses pipe, context and state |/' \
  "$work/tree/README.md"
check "the README's auth row" "the row of src/auth/"
fresh_tree
sed -i '/^| `src\/pipe\/` |/d' "$work/tree/README.md"
check "the README without a pipe row" "no row for src/pipe/"

exit $fails
