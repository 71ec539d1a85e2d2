#!/usr/bin/env bash
# Start-up benchmark under Xvfb: time from start to "page loaded" and the
# memory (the main process's own pages, and PSS summed over it and WebKit's
# processes) of the program, beside bare WebKitGTK windows: one serving the
# same built front end through a custom scheme under the program's WebKit
# settings and rendering policy (its web context, memory-pressure polling and
# view settings; without GPU compositing where the display's GL is software,
# as under Xvfb: what the page itself costs; the comparator the program is
# measured against first), the same under WebKit's default policy, the same
# settings with the program's other libraries started as the program starts
# them (libcurl with OpenSSL, libzip, the tray icon: what is left above it is
# the program's own), and one loading a tiny page under the program's
# settings (the floor).
#
#   bench/startup/run.sh [PROGRAM] [RUNS]
#
# PROGRAM defaults to the built zarn-vorlix-loopback: the production program
# with the settings of the loopback test deployment (tests/smoke), so that no
# run reaches anything but 127.0.0.1; the production program itself would
# look up every host of its deployment. RUNS (default 5) rounds after one
# warm-up round; each round starts every subject once, in an order that turns
# by one each round, so that all of them meet the same machine (what else
# maps the same libraries moves PSS). Prints which program it measured, the
# medians, the ratio of the program to each, and the program minus each
# comparator taken pair by pair within a round (median, min, max). RSS and
# Pss_Anon (the anonymous pages' share: heap, stacks, the script heap) stand
# beside PSS: unlike PSS they do not move with other programs.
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

# Memory in KiB of a process and all its descendants: "PSS processes
# main_USS RSS Pss_Anon". The main process's own pages (USS: private, so
# independent of what other programs on the machine happen to share with it).
pss_of_tree() {
  local total=0 count=0 main=0 rss=0 anon=0 p line pss r a uss
  for p in "$1" $(descendants "$1"); do
    line=$(awk '/^Pss:/ {pss = $2} /^Rss:/ {rss = $2} /^Pss_Anon:/ {anon = $2}
      /^Private_(Clean|Dirty):/ {uss += $2} END {if (pss != "") print pss, rss, anon, uss}' \
      "/proc/$p/smaps_rollup" 2>/dev/null || true)
    [[ -n $line ]] || continue
    read -r pss r a uss <<<"$line"
    [[ $p == "$1" ]] && main=$uss
    total=$((total + pss))
    rss=$((rss + r))
    anon=$((anon + a))
    count=$((count + 1))
  done
  echo "$total $count $main $rss $anon"
}

# One start: prints "milliseconds_to_load pss_kib processes main_uss_kib
# rss_kib pss_anon_kib milliseconds_to_end". The end is asked with SIGTERM, which the program turns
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

names=(program frontend_nc frontend stack floor)
declare -A exe_of marker_of arg_of
for name in "${names[@]}"; do
  exe_of[$name]=$floor marker_of[$name]=$floor_marker arg_of[$name]=""
  case $name in
    program) exe_of[$name]=$program marker_of[$name]=$program_marker ;;
    frontend) arg_of[$name]=--front-end ;;
    frontend_nc) arg_of[$name]="--front-end --program-policy" ;;
    stack) exe_of[$name]=$stack arg_of[$name]="--front-end --program-policy" ;;
    floor) arg_of[$name]=--program-policy ;;
  esac
  mkdir -p "$work/home-$name/run" && chmod 700 "$work/home-$name/run"
  : >"$work/$name.txt"
done

# Round 0 warms up (profile folders, caches) and is not counted.
for ((round = 0; round <= runs; round++)); do
  for ((k = 0; k < ${#names[@]}; k++)); do
    name=${names[$(((k + round) % ${#names[@]}))]}
    line=$(measure "${exe_of[$name]}" "${marker_of[$name]}" "$work/home-$name" "${arg_of[$name]}")
    ((round > 0)) && echo "$round $line" >>"$work/$name.txt"
  done
done

# Columns of a subject's file: round ms pss procs main rss anon quit.
col() { awk -v c="$2" '{print $c}' "$work/$1.txt" | median; }
declare -A ms kib procs main rss anon quit
for name in "${names[@]}"; do
  ms[$name]=$(col "$name" 2)
  kib[$name]=$(col "$name" 3)
  procs[$name]=$(col "$name" 4)
  main[$name]=$(col "$name" 5)
  rss[$name]=$(col "$name" 6)
  anon[$name]=$(col "$name" 7)
  quit[$name]=$(col "$name" 8)
done

label() {
  case $1 in
    program) basename "$program" ;;
    frontend_nc) echo "bare, same front end, same policy" ;;
    frontend) echo "  the same, WebKit's default policy" ;;
    stack) echo "  same policy and the libraries" ;;
    floor) echo "bare, tiny page, same policy (floor)" ;;
  esac
}

printf 'start-up under Xvfb, median of %d rounds (after one warm-up round), subjects interleaved\n' "$runs"
if [[ $(basename "$program") == zarn-vorlix-loopback ]]; then
  echo "program: zarn-vorlix-loopback, the production program with every host on 127.0.0.1"
else
  echo "program: $(basename "$program")"
fi
echo "same policy: the bare window runs under every WebKit setting the program makes (its web context"
echo "and memory-pressure polling, its view settings, its rendering: without GPU compositing where the"
echo "display's GL is software, as under Xvfb); default policy: WebKit's own settings and rendering"
echo "(only the cache model set as the program's)"
printf '%-36s %8s %9s %9s %9s %9s %6s\n' "" "load ms" "main USS" "all PSS" "all RSS" "Pss_Anon" "procs"
for name in "${names[@]}"; do
  awk -v l="$(label "$name")" -v a="${ms[$name]}" -v b="${main[$name]}" -v c="${kib[$name]}" \
    -v d="${rss[$name]}" -v e="${anon[$name]}" -v f="${procs[$name]}" \
    'BEGIN {printf "%-36s %8d %9.1f %9.1f %9.1f %9.1f %6d\n", l, a, b / 1024, c / 1024, d / 1024, e / 1024, f}'
done
printf '(MiB; medians)\n\nratio program / comparator (medians)\n'
printf '%-36s %8s %9s %9s %9s %9s\n' "" "load ms" "main USS" "all PSS" "all RSS" "Pss_Anon"
for name in frontend_nc frontend stack floor; do
  awk -v l="$(label "$name")" -v a="${ms[program]}" -v b="${ms[$name]}" -v c="${main[program]}" -v d="${main[$name]}" \
    -v e="${kib[program]}" -v f="${kib[$name]}" -v g="${rss[program]}" -v h="${rss[$name]}" \
    -v i="${anon[program]}" -v j="${anon[$name]}" \
    'BEGIN {printf "%-36s %8.2f %9.2f %9.2f %9.2f %9.2f\n", l, a / b, c / d, e / f, g / h, i / j}'
done

# Program minus comparator, pair by pair: each round's program run against
# the same round's comparator run.
printf '\nprogram - comparator, pairwise within each round (MiB): median [min, max]\n'
printf '%-36s %22s %22s %22s %22s\n' "" "main USS" "all PSS" "all RSS" "Pss_Anon"
for name in frontend_nc frontend stack floor; do
  cells=()
  for c in 5 3 6 7; do
    cells+=("$(join <(awk -v c="$c" '{print $1, $c}' "$work/program.txt" | sort) \
      <(awk -v c="$c" '{print $1, $c}' "$work/$name.txt" | sort) |
      awk '{print ($2 - $3) / 1024}' | sort -n |
      awk '{a[NR] = $1} END {m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2;
        printf "%+.1f [%+.1f, %+.1f]", m, a[1], a[NR]}')")
  done
  printf '%-36s %22s %22s %22s %22s\n' "$(label "$name")" "${cells[@]}"
done

printf '\nend: SIGTERM (the program: its orderly exit, idle) to the last process gone (ms, median)\n'
for name in program frontend_nc floor; do
  awk -v l="$(label "$name")" -v q="${quit[$name]}" 'BEGIN {printf "%-36s %8d\n", l, q}'
done
awk -v a="${quit[program]}" -v b="${quit[frontend_nc]}" \
  'BEGIN {printf "%-36s %8.2f\n", "ratio program / same policy", (b > 0 ? a / b : 0)}'
