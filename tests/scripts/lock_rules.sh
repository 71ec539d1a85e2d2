#!/usr/bin/env bash
# The lock rules clang checks (base/thread_safety.hpp): the flow orchestrator
# and the pipe client's request path compile as they are under
# -Werror=thread-safety, and each mutant below, a copy of one of their files
# touching a guarded cell without its lock, is refused, naming the cell.
#
#   lock_rules.sh CLANGXX SOURCE_DIR BINARY_DIR
# (BINARY_DIR: a build tree with compile_commands.json, for each file's
# defines and include folders.)
set -euo pipefail
clangxx=$1
root=$2
bin=$3
if ! command -v "$clangxx" >/dev/null; then
  echo "no clang++ here: the lock rules are checked by the clang tree"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

# The defines, include folders and language standard the build compiles FILE with.
flags_of() {
  python3 - "$bin/compile_commands.json" "$root/$1" <<'PY'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"] == sys.argv[2]:
        args = shlex.split(entry["command"])
        print("\n".join(a for a in args if a.startswith(("-D", "-I", "-std="))))
        break
else:
    sys.exit("no compile command for " + sys.argv[2])
PY
}

# compile FILE SOURCE: clang's lock analysis over SOURCE, built as FILE is.
compile() {
  local flags
  mapfile -t flags < <(flags_of "$1")
  "$clangxx" "${flags[@]}" -fsyntax-only -Wthread-safety -Werror=thread-safety -x c++ "$2" 2>&1
}

for file in src/state/flow.cpp src/pipe/vpn_ipc_requests.cpp; do
  if ! out=$(compile "$file" "$root/$file"); then
    echo "FAIL: $file does not compile as it is:"
    echo "$out"
    fails=1
  fi
done

# file | sed program making the mutant | what clang must say
while IFS='|' read -r file program expected; do
  mutant="$work/mutant.cpp"
  sed -e "$program" "$root/$file" >"$mutant"
  if cmp -s "$root/$file" "$mutant"; then
    echo "FAIL: $program changes nothing in $file"
    fails=1
  elif out=$(compile "$file" "$mutant"); then
    echo "FAIL: $file with $program compiled"
    fails=1
  elif ! grep -qF -- "$expected" <<<"$out"; then
    echo "FAIL: $file with $program: clang did not say \"$expected\":"
    echo "$out"
    fails=1
  fi
done <<'CASES'
src/state/flow.cpp|/^void FlowOrchestrator::emit(/,/^}/{/zv::MutexLock queued(queue_mutex_);/d}|reading variable 'queue_' requires holding mutex 'queue_mutex_'
src/state/flow.cpp|/^void FlowOrchestrator::transition(/,/^}/{/zv::MutexLock lock(machine.mutex);/d}|writing variable 'state' requires holding mutex 'machine.mutex'
src/pipe/vpn_ipc_requests.cpp|s/^  w.handler.emplace(std::forward<Handler>(handler));$/&\n  w.armed = true;/|writing variable 'armed' requires holding mutex 'pending_tables'
src/pipe/vpn_ipc_requests.cpp|/^void sweep(/,/^}/{s/^  if (!c) return;$/&\n  conn->timer_armed = false;/}|writing variable 'timer_armed' requires holding mutex 'pending_tables'
src/pipe/vpn_ipc_requests.cpp|/^void cancel(/,/^}/{s/PendingLock lock(c->pending_m);/Lock lock(c->pending_m);/}|calling function 'take' requires holding mutex 'pending_tables'
CASES

exit $fails
