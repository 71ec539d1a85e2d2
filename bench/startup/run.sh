#!/usr/bin/env bash
# Start-up benchmark under Xvfb: time from start to "page loaded" and the
# memory (the main process's own pages, and PSS summed over it and WebKit's
# processes) of the program, beside bare WebKitGTK windows: one serving the
# same built front end through a custom scheme (what the page itself costs),
# the same painted without GPU compositing (as the program paints where the
# display's GL is software, as under Xvfb), the same with the program's other
# libraries started as the program starts them (libcurl with OpenSSL, libzip,
# the tray icon: what is left above it is the program's own), and one loading
# a tiny page (the floor).
#
#   bench/startup/run.sh [PROGRAM] [RUNS]
#
# PROGRAM defaults to the built zarn-vorlix-loopback: the production program
# with the settings of the loopback test deployment (tests/smoke), so that no
# run reaches anything but 127.0.0.1; the production program itself would
# look up every host of its deployment. RUNS (default 5) after one warm-up
# run each. Prints which program it measured, medians and the ratio of the
# program to each.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
program=${1:-$build/tests/smoke/zarn-vorlix-loopback}
runs=${2:-5}
floor=$build/bench/bare_webkit
stack=$build/bench/bare_webkit_stack
# What each program writes when its page has loaded.
program_marker="[shell] page loaded in window main"
floor_marker="page loaded"
settle=${SETTLE:-1}  # seconds between load and the memory sample

for exe in "$program" "$floor" "$stack"; do
  [[ -x $exe ]] || { echo "not built: $exe" >&2; exit 2; }
done

# One private display and session bus for every run.
if [[ -z ${ZV_BENCH_INNER:-} ]]; then
  export ZV_BENCH_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$program" "$runs"
fi

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

descendants() {
  local p
  for p in $(pgrep -P "$1" || true); do
    echo "$p"
    descendants "$p"
  done
}

# PSS in KiB of a process and all its descendants, how many they are, and
# the main process's own pages (USS: private, so independent of what other
# programs on the machine happen to share with it).
pss_of_tree() {
  local total=0 count=0 main=0 p kb
  for p in "$1" $(descendants "$1"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    [[ -n $kb ]] || continue
    [[ $p == "$1" ]] && main=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$p/smaps_rollup")
    total=$((total + kb))
    count=$((count + 1))
  done
  echo "$total $count $main"
}

# One start: prints "milliseconds_to_load pss_kib processes main_uss_kib
# milliseconds_to_end". The end is asked with SIGTERM, which the program turns
# into its orderly exit (as "Beenden") and the bare window into closing its
# window; it is timed until the last process of the tree is gone.
measure() {
  local exe=$1 marker=$2 home=$3 arg=${4:-} fifo=$work/out line start end sample
  rm -f "$fifo"
  mkfifo "$fifo"
  start=$(date +%s%N)
  HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/.config \
    XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache "$exe" $arg >"$fifo" 2>/dev/null &
  pid=$!
  exec 3<"$fifo"
  end=""
  while IFS= read -r -t 60 line <&3; do
    if [[ $line == *"$marker"* ]]; then
      end=$(date +%s%N)
      break
    fi
  done
  [[ -n $end ]] || { echo "no '$marker' from $exe" >&2; exit 1; }
  cat <&3 >/dev/null &
  local drain=$!
  sleep "$settle"
  sample=$(pss_of_tree "$pid")
  local tree="$pid $(descendants "$pid")" quit_start quit_end p gone
  quit_start=$(date +%s%N)
  kill -TERM "$pid"
  for ((tries = 0; tries < 3000; tries++)); do
    gone=1
    for p in $tree; do
      if [[ -e /proc/$p/stat ]] && [[ $(awk '{print $3}' "/proc/$p/stat" 2>/dev/null) != Z ]]; then
        gone=0
        break
      fi
    done
    ((gone)) && break
    sleep 0.01
  done
  quit_end=$(date +%s%N)
  ((gone)) || { echo "$exe did not end within 30 s of SIGTERM" >&2; exit 1; }
  wait "$pid" 2>/dev/null || true
  pid=""
  exec 3<&-
  wait "$drain" 2>/dev/null || true
  echo "$(((end - start) / 1000000)) $sample $(((quit_end - quit_start) / 1000000))"
}

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

declare -A ms kib procs main quit
names=(program frontend frontend_nc stack floor)
for name in "${names[@]}"; do
  exe=$floor marker=$floor_marker arg=""
  case $name in
    program) exe=$program marker=$program_marker ;;
    frontend) arg=--front-end ;;
    frontend_nc) arg="--front-end --no-compositing" ;;
    stack) exe=$stack arg="--front-end --no-compositing" ;;
  esac
  home=$work/home-$name
  mkdir -p "$home/run" && chmod 700 "$home/run"
  measure "$exe" "$marker" "$home" "$arg" >/dev/null  # warm-up: profile folders, caches
  : >"$work/$name.txt"
  for ((i = 0; i < runs; i++)); do measure "$exe" "$marker" "$home" "$arg" >>"$work/$name.txt"; done
  ms[$name]=$(awk '{print $1}' "$work/$name.txt" | median)
  kib[$name]=$(awk '{print $2}' "$work/$name.txt" | median)
  procs[$name]=$(awk '{print $3}' "$work/$name.txt" | median)
  main[$name]=$(awk '{print $4}' "$work/$name.txt" | median)
  quit[$name]=$(awk '{print $5}' "$work/$name.txt" | median)
done

awk -v runs="$runs" -v name="$(basename "$program")" \
  -v pm="${ms[program]}" -v pk="${kib[program]}" -v pp="${procs[program]}" -v pn="${main[program]}" \
  -v em="${ms[frontend]}" -v ek="${kib[frontend]}" -v ep="${procs[frontend]}" -v en="${main[frontend]}" \
  -v cm="${ms[frontend_nc]}" -v ck="${kib[frontend_nc]}" -v cp="${procs[frontend_nc]}" -v cn="${main[frontend_nc]}" \
  -v sm="${ms[stack]}" -v sk="${kib[stack]}" -v sp="${procs[stack]}" -v sn="${main[stack]}" \
  -v fm="${ms[floor]}" -v fk="${kib[floor]}" -v fp="${procs[floor]}" -v fn="${main[floor]}" \
  -v pq="${quit[program]}" -v eq="${quit[frontend]}" -v fq="${quit[floor]}" 'BEGIN {
  printf "start-up under Xvfb, median of %d runs (after one warm-up)\n", runs
  if (name == "zarn-vorlix-loopback")
    printf "program: zarn-vorlix-loopback, the production program with every host on 127.0.0.1\n"
  else
    printf "program: %s\n", name
  printf "%-34s %12s %14s %14s %10s\n", "", "to load (ms)", "main USS (MiB)", "all PSS (MiB)", "processes"
  printf "%-34s %12d %14.1f %14.1f %10d\n", name, pm, pn / 1024, pk / 1024, pp
  printf "%-34s %12d %14.1f %14.1f %10d\n", "bare WebKitGTK, same front end", em, en / 1024, ek / 1024, ep
  printf "%-34s %12d %14.1f %14.1f %10d\n", "  the same, without compositing", cm, cn / 1024, ck / 1024, cp
  printf "%-34s %12d %14.1f %14.1f %10d\n", "    and the program'"'"'s libraries", sm, sn / 1024, sk / 1024, sp
  printf "%-34s %12d %14.1f %14.1f %10d\n", "bare WebKitGTK, tiny page (floor)", fm, fn / 1024, fk / 1024, fp
  printf "%-34s %12.2f %14.2f %14.2f\n", "ratio program / same front end", pm / em, pn / en, pk / ek
  printf "%-34s %12.2f %14.2f %14.2f\n", "  / the same, without compositing", pm / cm, pn / cn, pk / ck
  printf "%-34s %12s %14.1f %14.1f\n", "program - same front end (MiB)", "", (pn - en) / 1024, (pk - ek) / 1024
  printf "%-34s %12s %14.1f %14.1f\n", "  - the same, without compositing", "", (pn - cn) / 1024, (pk - ck) / 1024
  printf "%-34s %12s %14.1f %14.1f\n", "    - and the program'"'"'s libraries", "", (pn - sn) / 1024, (pk - sk) / 1024
  printf "%-34s %12.2f %14.2f %14.2f\n", "ratio program / floor", pm / fm, pn / fn, pk / fk
  printf "\nend: SIGTERM (the program: its orderly exit, idle) to the last process gone\n"
  printf "%-34s %12d ms\n", name, pq
  printf "%-34s %12d ms\n", "bare WebKitGTK, same front end", eq
  printf "%-34s %12d ms\n", "bare WebKitGTK, tiny page (floor)", fq
  printf "%-34s %12.2f\n", "ratio program / same front end", (eq > 0 ? pq / eq : 0)
}'
