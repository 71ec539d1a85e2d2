#!/usr/bin/env bash
# The link check of cmake/layers.cmake: the build's own archives pass, and
# so do small archives that call only down the list; one object calling
# against it (up, sideways, from below src/ into it) is refused, naming the
# object, the layer it calls into and the function.
#
#   layer_links.sh CMAKE SOURCE_DIR CXX AR NM LAYER=ARCHIVE...
set -euo pipefail
cmake=$1
root=$2
cxx=$3
ar=$4
nm=$5
shift 5
archives=$(IFS=';' && echo "$*")
script="$root/cmake/layers.cmake"
"$cmake" -DNM="$nm" "-DARCHIVES=$archives" -P "$script"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

# archive NAME SOURCE...: compiles each source (name:code) into lib<NAME>.a.
archive() {
  local name=$1 objects=() spec
  shift
  for spec; do
    printf '%s\n' "${spec#*:}" >"$work/${spec%%:*}.cpp"
    "$cxx" -std=c++20 -c "$work/${spec%%:*}.cpp" -o "$work/${spec%%:*}.o"
    objects+=("$work/${spec%%:*}.o")
  done
  rm -f "$work/lib$name.a"
  "$ar" qc "$work/lib$name.a" "${objects[@]}"
}

# What each fixture layer defines, and calls below it that the list allows:
# vpn into state and pipe, commands into context (reached through support).
archive state 'flow:namespace vorlix::state { int stored() { return 1; } }'
archive pipe 'pipe:namespace vorlix::pipe { int request() { return 2; } }'
archive context 'table:namespace vorlix::context { int asset_table() { return 3; } }'
archive vpn 'manager:namespace vorlix::state { int stored(); }
namespace vorlix::pipe { int request(); }
namespace vorlix::vpn { int connect() { return vorlix::state::stored() + vorlix::pipe::request(); } }'
archive commands 'command:namespace vorlix::context { int asset_table(); }
int command() { return vorlix::context::asset_table(); }'
archive base 'text:int trim() { return 4; }'
good="state=$work/libstate.a;pipe=$work/libpipe.a;context=$work/libcontext.a"
good="$good;vpn=$work/libvpn.a;commands=$work/libcommands.a;base=$work/libbase.a"
if ! out=$("$cmake" -DNM="$nm" "-DARCHIVES=$good" -P "$script" 2>&1); then
  echo "FAIL: archives calling down the list were refused:"
  echo "$out"
  fails=1
fi

# layer | object | its code | what the refusal must say
while IFS='|' read -r layer object code expected; do
  # The layer's archive with the mutant's object added to its own.
  printf '%s\n' "$code" >"$work/$object.cpp"
  "$cxx" -std=c++20 -c "$work/$object.cpp" -o "$work/$object.o"
  cp "$work/lib$layer.a" "$work/mutant.a"
  "$ar" q "$work/mutant.a" "$work/$object.o"
  set=${good/"$layer=$work/lib$layer.a"/"$layer=$work/mutant.a"}
  if out=$("$cmake" -DNM="$nm" "-DARCHIVES=$set" -P "$script" 2>&1); then
    echo "FAIL: $object in $layer passed the check"
    fails=1
  elif ! grep -qF -- "$expected" <<<"$out"; then
    echo "FAIL: $object in $layer: the check did not say \"$expected\":"
    echo "$out"
    fails=1
  fi
done <<'CASES'
state|calls_up|namespace vorlix::vpn { int connect(); } int up() { return vorlix::vpn::connect(); }|[calls_up.o] (state) calls into vpn: vorlix::vpn::connect()
context|sideways|namespace vorlix::pipe { int request(); } int side() { return vorlix::pipe::request(); }|[sideways.o] (context) calls into pipe: vorlix::pipe::request()
pipe|pipe_down|namespace vorlix::state { int stored(); } int down() { return vorlix::state::stored(); }|[pipe_down.o] (pipe) calls into state: vorlix::state::stored()
vpn|vpn_up|int command(); int up() { return command(); }|[vpn_up.o] (vpn) calls into commands: command()
base|base_up|namespace vorlix::state { int stored(); } int up() { return vorlix::state::stored(); }|[base_up.o] (base) calls into state: vorlix::state::stored()
CASES

exit $fails
