#!/usr/bin/env bash
# A held guard is a proof: each snippet below compiles as written (the
# control), and fails to compile once its marked line is swapped for the
# shape that must be refused, with the error on that very line and naming
# the expected cause, so an unrelated error cannot pass for a refusal.
#
#   guard_proof.sh CXX CLANGXX SOURCE_DIR
#
# The forged guards, the lvalue unlock and a write of the manager's state
# outside move_vpn are refused by every compiler; a
# guard used after its unlock by clang's consumed analysis (-Werror=consumed,
# as the clang tree builds).
set -euo pipefail
cxx=$1
clangxx=$2
root=$3
export LC_ALL=C  # plain quotes in the compilers' messages

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

# compile SOURCE COMPILER FLAGS...; prints the compiler's output.
compile() {
  local src=$1
  shift
  "$@" -std=c++20 -fsyntax-only -I"$root" -DBOOST_ASIO_NO_DEPRECATED "$src" 2>&1
}

# The snippet with `text` in place of its @@ (no pattern replacement: the
# text holds & and the like).
fill() {
  local l
  while IFS= read -r l; do
    if [[ $l == *@@* ]]; then
      printf '%s\n' "${l%%@@*}$2${l#*@@}"
    else
      printf '%s\n' "$l"
    fi
  done <<<"$1"
}

# check NAME GOOD BAD CAUSE COMPILER-AND-FLAGS...; the snippet on stdin has
# one line holding @@ where GOOD or BAD goes.
check() {
  local name=$1 good=$2 bad=$3 cause=$4
  shift 4
  local snippet line out
  snippet=$(cat)
  line=$(grep -n '@@' <<<"$snippet" | cut -d: -f1)
  fill "$snippet" "$good" >"$work/good.cpp"
  fill "$snippet" "$bad" >"$work/bad.cpp"
  if ! out=$(compile "$work/good.cpp" "$@"); then
    echo "FAIL [$name, $1]: the control does not compile:"
    echo "$out"
    fails=1
    return
  fi
  if out=$(compile "$work/bad.cpp" "$@"); then
    echo "FAIL [$name, $1]: '$bad' compiled"
    fails=1
  elif ! grep -E "bad\.cpp:$line:[0-9]+: error: .*($cause)" <<<"$out" >/dev/null; then
    echo "FAIL [$name, $1]: no error for '$bad' on line $line naming /$cause/:"
    echo "$out"
    fails=1
  fi
}

both() {
  local snippet
  snippet=$(cat)
  check "$@" "$cxx" <<<"$snippet"
  [[ "$clangxx" == "$cxx" ]] || check "$@" "$clangxx" <<<"$snippet"
}

both "forged guard" \
  "auto forged = co_await shared->lock();" \
  "VpnGuard forged({}, &manager);" \
  "private" <<'CPP'
#include "src/vpn/vpn.hpp"
using namespace vorlix::vpn;
zv::async::Task<zv::Status> f(VpnManager& manager, std::shared_ptr<SharedVpn> shared) {
  (void)manager;
  @@
  co_return co_await disconnect_vpn(forged);
}
CPP

both "guard made from the mutex's" \
  "auto forged = co_await shared->lock();" \
  "VpnGuard forged(co_await mutex.lock(), &manager);" \
  "private" <<'CPP'
#include "src/vpn/vpn.hpp"
using namespace vorlix::vpn;
zv::async::Task<zv::Status> f(VpnManager& manager, zv::async::AsyncMutex& mutex,
                              std::shared_ptr<SharedVpn> shared) {
  (void)manager, (void)mutex;
  @@
  co_return co_await disconnect_vpn(forged);
}
CPP

both "empty mutex guard" \
  "auto held = co_await mutex.lock();" \
  "zv::async::AsyncMutex::Guard held;" \
  "private" <<'CPP'
#include "base/async.hpp"
zv::async::Task<void> f(zv::async::AsyncMutex& mutex) {
  @@
  co_return;
}
CPP

both "unlock that keeps the guard" \
  "std::move(locked).unlock();" \
  "locked.unlock();" \
  "'this' argument" <<'CPP'
#include "src/vpn/vpn.hpp"
using namespace vorlix::vpn;
zv::async::Task<void> f(std::shared_ptr<SharedVpn> shared) {
  auto locked = co_await shared->lock();
  locked->attempt = 1;
  @@
}
CPP

both "manager's state written apart from its flow" \
  "move_vpn(*locked, VpnState::Connected, {});" \
  "locked->state_ = VpnState::Connected;" \
  "private" <<'CPP'
#include "src/vpn/vpn.hpp"
using namespace vorlix::vpn;
zv::async::Task<void> f(std::shared_ptr<SharedVpn> shared) {
  auto locked = co_await shared->lock();
  @@
}
CPP

check "guard used after its unlock" \
  "locked->attempt = 1; std::move(locked).unlock();" \
  "std::move(locked).unlock(); locked->attempt = 1;" \
  "in the 'consumed' state" "$clangxx" -Werror=consumed <<'CPP'
#include "src/vpn/vpn.hpp"
using namespace vorlix::vpn;
zv::async::Task<void> f(std::shared_ptr<SharedVpn> shared) {
  auto locked = co_await shared->lock();
  @@
  co_return;
}
CPP

check "guard read after its unlock" \
  "auto attempt = (*locked).attempt; std::move(locked).unlock();" \
  "std::move(locked).unlock(); auto attempt = (*locked).attempt;" \
  "in the 'consumed' state" "$clangxx" -Werror=consumed <<'CPP'
#include "src/vpn/vpn.hpp"
using namespace vorlix::vpn;
zv::async::Task<std::uint64_t> f(std::shared_ptr<SharedVpn> shared) {
  auto locked = co_await shared->lock();
  @@
  co_return attempt;
}
CPP

exit $fails
