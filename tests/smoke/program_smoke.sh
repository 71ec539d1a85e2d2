#!/usr/bin/env bash
# Smoke test of a whole program on a display (run it under dbus-run-session
# and xvfb-run): it starts, shows one undecorated 448 x 720 window, its page
# boots, a second start hands over and leaves one process, and "Beenden" in
# the tray menu ends it with code 0, WebKit's processes with it.
#
#   program_smoke.sh PROGRAM TITLE [--expect TEXT]... [--second TEXT]... [--never TEXT]...
#                    [--end menu|TERM|INT] [--ending TEXT]... [--silent-port PORT]
#                    [--quick-end SECONDS]
#                    [--missing-runtime-dir] [--on-top] [--killed-run]
#
# --expect: a text the program must write to standard output once started;
# --second: a text it must write after the second start;
# --never: a text it must not have written by the end;
# --end: how the program is ended: the tray's "Beenden" (default) or a signal;
# --ending: texts it must write, in this order, while it ends;
# --silent-port: a listener on 127.0.0.1:PORT that accepts and never answers
#   (SILENT_LISTENER names the program), started before the program;
# --quick-end: the end must follow the request within this many seconds.
# --missing-runtime-dir: XDG_RUNTIME_DIR names a folder that does not exist,
# so the program runs from its private fallback under TMPDIR.
# --killed-run: a first run is killed (SIGKILL) once its page booted; the
# start after it removes the tray folder the killed run left.
# --on-top: under a window manager that prevents focus stealing (openbox,
# started here), with a window in front that the user used last (a stand-in
# browser), the second start and the tray's "Anzeigen" each bring the
# program's window to the top of the stacking order.
set -euo pipefail

program=$1
title=$2
shift 2
expects=("[shell] the page in window main called the core")
nevers=()
seconds=()
endings=()
end_mode=menu
silent_port=""
quick_end=""
missing_runtime=0
on_top=0
killed_run=0
while (($#)); do
  case $1 in
    --expect) expects+=("$2"); shift 2 ;;
    --second) seconds+=("$2"); shift 2 ;;
    --never) nevers+=("$2"); shift 2 ;;
    --end) end_mode=$2; shift 2 ;;
    --ending) endings+=("$2"); shift 2 ;;
    --silent-port) silent_port=$2; shift 2 ;;
    --quick-end) quick_end=$2; shift 2 ;;
    --missing-runtime-dir) missing_runtime=1; shift ;;
    --on-top) on_top=1; shift ;;
    --killed-run) killed_run=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d)
pid=""
silent_pid=""
wm_pid=""
browser_pid=""
cleanup() {
  # Only the processes this script started, by their ids.
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  if [[ -n $silent_pid ]]; then kill "$silent_pid" 2>/dev/null || true; fi
  if [[ -n $browser_pid ]]; then kill "$browser_pid" 2>/dev/null || true; fi
  if [[ -n $wm_pid ]]; then kill "$wm_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
smoke_user "$work"
runtime=$XDG_RUNTIME_DIR
if ((missing_runtime)); then
  export XDG_RUNTIME_DIR=$work/gone TMPDIR=$work/tmp
  mkdir -m 700 "$TMPDIR"
  runtime=$TMPDIR/zv-runtime-$(id -u)
else
  mkdir -m 700 "$XDG_RUNTIME_DIR"
fi

logged() { grep -qF -- "$1" "$work/out.txt"; }
# Gone, or a zombie nobody has reaped yet.
ended() { [[ ! -e /proc/$1/stat ]] || [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]; }

if [[ -n $silent_port ]]; then
  "$SILENT_LISTENER" "$silent_port" >"$work/silent.txt" &
  silent_pid=$!
  wait_for grep -q listening "$work/silent.txt" || { echo "FAIL: silent listener did not start" >&2; exit 1; }
fi

if ((on_top)); then
  openbox --sm-disable >"$work/wm.txt" 2>&1 &
  wm_pid=$!
  wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "(WINDOW)"; }
  wait_for wm_running || fail "openbox did not start"
fi

killed_tray=""
if ((killed_run)); then
  "$program" >"$work/killed.txt" 2>&1 &
  pid=$!
  wait_for grep -qF -- "${expects[0]}" "$work/killed.txt" || fail "the run to kill never started"
  killed_tray=$(compgen -G "$runtime/zv-tray-$pid-*" || true)
  [[ -n $killed_tray ]] || fail "the run to kill made no tray folder"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  [[ -d $killed_tray ]] || fail "the tray folder went with the kill itself"
fi

"$program" >"$work/out.txt" 2>"$work/err.txt" &
pid=$!

for text in "${expects[@]}"; do
  wait_for logged "$text" || fail "never wrote: $text"
done
if [[ -n $killed_tray && -e $killed_tray ]]; then
  fail "the killed run's tray folder is still there: $killed_tray"
fi

info=$(xwininfo -name "$title" || true)
grep -q "Width: 448$" <<<"$info" || fail "window width is not 448: $info"
grep -q "Height: 720$" <<<"$info" || fail "window height is not 720: $info"
# Motif hints with the decorations flag set and no decorations.
hints=$(xprop -name "$title" _MOTIF_WM_HINTS || true)
grep -q "= 0x2, 0x0," <<<"$hints" || fail "window is decorated: $hints"

icon=$(xprop -name "$title" _NET_WM_ICON || true)
grep -q "Icon (32 x 32)" <<<"$icon" || fail "window icon is not 32 x 32: $(head -1 <<<"$icon")"
# The tray image lies in a private folder of the runtime folder.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $3 * 256 + $4 "x" $7 * 256 + $8}'; }
tray_png=$(compgen -G "$runtime/zv-tray-*/tray-icon.png" || true)
if [[ -n $tray_png ]]; then
  [[ $(png_size "$tray_png") == 32x32 ]] || fail "tray image is $(png_size "$tray_png")"
  [[ $(stat -c %a "$(dirname "$tray_png")") == 700 ]] || fail "tray image folder is not private"
else
  fail "no tray image"
fi

# WebKit's processes are children of the program.
children=$(pgrep -P "$pid" || true)
[[ -n $children ]] || fail "no WebKit processes found"

# The stacking order, bottom to top, as decimal window ids.
stacking() {
  xprop -root _NET_CLIENT_LIST_STACKING | grep -o "0x[0-9a-f]*" | while read -r id; do
    printf '%d\n' "$id"
  done
}
top_window() { stacking | tail -1; }
ours=""
browser=""
if ((on_top)); then
  ours=$(xdotool search --onlyvisible --pid "$pid" --name "^$title\$" | head -1)
  [[ -n $ours ]] || fail "no window of the program found"
  # The user works in our window first, then in a browser opened over it.
  xdotool mousemove --window "$ours" 200 300 click 1
  xmessage -geometry 600x900+0+0 -name browser "stand-in browser" &
  browser_pid=$!
  wait_for xdotool search --onlyvisible --classname browser >/dev/null ||
    fail "the stand-in browser did not appear"
  browser=$(xdotool search --onlyvisible --classname browser | head -1)
fi
# The browser in front, last used by the user.
browser_in_front() {
  xdotool mousemove --window "$browser" 100 100 click 1
  wait_for test "$(top_window)" = "$browser" || fail "the stand-in browser is not in front"
}
# Ours on top; the limit only stops a window that never comes.
ours_on_top() { test "$(top_window)" = "$ours"; }

((on_top)) && browser_in_front

# A second start hands over to the first and ends (124: it did not end).
second_rc=0
timeout 60 "$program" >"$work/out2.txt" 2>"$work/err2.txt" || second_rc=$?
((second_rc == 0)) || fail "second start ended with $second_rc"
ended "$pid" && fail "the first instance did not survive the second start"
for text in "${seconds[@]}"; do
  wait_for logged "$text" || fail "never wrote after the second start: $text"
done
if ((on_top)); then
  if wait_for ours_on_top; then
    echo "after the second start the program's window is on top: $(stacking | tr '\n' ' ')(ours $ours)"
  else
    fail "after the second start the window is not on top (stacking $(stacking | tr '\n' ' '), ours $ours)"
  fi
fi

# "Beenden" through the tray menu the program exports on the session bus.
bus_name() {
  local names name
  names=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'")
  for name in $names; do
    if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null |
      grep -q "uint32 $pid,"; then
      if gdbus introspect --session --dest "$name" --object-path "$menu_path" >/dev/null 2>&1; then
        echo "$name"
        return 0
      fi
    fi
  done
  return 1
}
menu_path=/org/ayatana/NotificationItem/main_tray/Menu
quit_from_menu() {
if name=$(bus_name); then
  # The indicator names its image by full path, without an icon theme path.
  item_path=/org/ayatana/NotificationItem/main_tray
  item_prop() {
    gdbus call --session --dest "$name" --object-path "$item_path" \
      --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
  }
  icon_prop=$(item_prop IconName || true)
  [[ $icon_prop == "(<'$tray_png'>,)" ]] || fail "tray icon name is not the image's path: $icon_prop"
  theme_prop=$(item_prop IconThemePath || true)
  [[ $theme_prop == "(<''>,)" ]] || fail "tray names an icon theme path: $theme_prop"
  layout=$(gdbus call --session --dest "$name" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 "[]")
  grep -q "'label': <'Anzeigen'>" <<<"$layout" || fail "tray menu lacks Anzeigen: $layout"
  if ((on_top)); then
    browser_in_front
    show_id=$(grep -o "([0-9]*, {[^}]*'label': <'Anzeigen'>" <<<"$layout" | grep -o "^([0-9]*" | tr -d "(")
    gdbus call --session --dest "$name" --object-path "$menu_path" \
      --method com.canonical.dbusmenu.Event -- "$show_id" clicked "<0>" 0 >/dev/null
    if wait_for ours_on_top; then
      echo "after \"Anzeigen\" the program's window is on top"
    else
      fail "after \"Anzeigen\" the window is not on top (stacking $(stacking | tr '\n' ' '), ours $ours)"
    fi
  fi
  quit_id=$(grep -o "([0-9]*, {[^}]*'label': <'Beenden'>" <<<"$layout" | grep -o "^([0-9]*" | tr -d "(")
  if [[ -n $quit_id ]]; then
    # The program may end before its answer leaves (the bus then says no
    # reply); whether it ended is read below.
    gdbus call --session --dest "$name" --object-path "$menu_path" \
      --method com.canonical.dbusmenu.Event -- "$quit_id" clicked "<0>" 0 >/dev/null 2>&1 || true
  else
    fail "tray menu lacks Beenden: $layout"
  fi
else
  fail "no tray menu on the session bus"
fi
}

end_started=$SECONDS
case $end_mode in
  menu) quit_from_menu ;;
  TERM | INT) kill -"$end_mode" "$pid" ;;
  *) fail "unknown end mode $end_mode" ;;
esac

rc=0
if wait_for ended "$pid"; then
  wait "$pid" || rc=$?
  ((rc == 0)) || fail "the program ended with $rc"
  if [[ -n $quick_end ]] && ((SECONDS - end_started > quick_end)); then
    fail "the program took $((SECONDS - end_started)) s to end (limit $quick_end s)"
  fi
  pid=""
  for child in $children; do
    wait_for ended "$child" || fail "WebKit process $child outlived the program"
  done
else
  fail "the program did not end on Beenden"
fi

[[ -z $(compgen -G "$XDG_RUNTIME_DIR/zv-tray-*" || true) ]] || fail "tray image left behind"

# The ending texts, in order.
at=0
for text in "${endings[@]}"; do
  line=$(grep -nF -- "$text" "$work/out.txt" | head -1 | cut -d: -f1)
  if [[ -z $line ]]; then
    fail "never wrote while ending: $text"
  elif ((line < at)); then
    fail "wrote out of order: $text"
  else
    at=$line
  fi
done

for text in "${nevers[@]}"; do
  if logged "$text"; then fail "wrote: $text"; fi
done

if ((failures)); then
  echo "--- standard output" >&2; cat "$work/out.txt" >&2
  echo "--- standard error" >&2; cat "$work/err.txt" >&2
  exit 1
fi
echo "smoke test passed: $program"
