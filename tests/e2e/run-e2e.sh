#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The built program as a user meets it: a real X window (on DISPLAY when it is
# set, else under an Xvfb of its own), driven only from outside by clicks and
# keys at the controls' places.
#   run-e2e.sh PROGRAM SHOTCHECK SCREENSHOT.png [GRAPH.png [ZFM]]
set -euo pipefail
prog=$1 shotcheck=$2 screenshot=$3 graphshot=${4:-${3%.png}-graph.png} zfm=${5:-}

for tool in xdotool; do
    command -v "$tool" >/dev/null || { echo "e2e: $tool is not installed: skipped"; exit 77; }
done

work=$(mktemp -d)
xpid="" apid="" wmpid=""
cleanup() {
    [ -n "$apid" ] && kill "$apid" 2>/dev/null || true
    [ -n "$wmpid" ] && kill "$wmpid" 2>/dev/null || true
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null || true
    wait 2>/dev/null || true
    umount -l "$work" 2>/dev/null || true
    rm -rf "$work" "$work.display" "$work.log" "$work.wm.log"
}
trap cleanup EXIT

[ -n "${DISPLAY:-}" ] || command -v Xvfb >/dev/null || { echo "e2e: no DISPLAY and no Xvfb: skipped"; exit 77; }

# The program lives on a small file system of its own: it writes next to
# itself, and Fill Disk fills only that.
if ! mount -t tmpfs -o size=600m zfm-e2e "$work" 2>/dev/null; then
    echo "e2e: cannot mount a tmpfs here (needs root or a user namespace): skipped"
    exit 77
fi
cp "$prog" "$work/zindrelfilemaker"

wid=""
fail() {
    echo "e2e: FAIL: $*"
    # What the window showed then, for whoever looks into it.
    [ -n "$wid" ] && "$shotcheck" "$wid" "${screenshot%.png}-failed.png" >/dev/null 2>&1 || true
    exit 1
}
wait_for() {   # wait_for SECONDS DESCRIPTION COMMAND...
    local limit=$1 what=$2; shift 2
    for _ in $(seq $((limit * 10))); do
        "$@" && return 0
        sleep 0.1
    done
    fail "$what"
}
size_is() { [ -f "$1" ] && [ "$(stat -c %s "$1")" = "$2" ]; }
no_junk() { ! compgen -G "$work/ZindrelFile*.junk" >/dev/null; }
junk_count() { [ "$(compgen -G "$work/$1" | wc -l)" = "$2" ]; }
drive_full() { [ "$(stat -f -c %a "$work")" = 0 ]; }

# The X display given in DISPLAY (a desktop, or xvfb-run), else an Xvfb of
# its own on a display number the server picks itself.
if [ -z "${DISPLAY:-}" ]; then
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work.display" >/dev/null 2>&1 &
    xpid=$!
    has_number() { grep -q '^[0-9]' "$work.display"; }
    wait_for 20 "Xvfb did not start" has_number
    export DISPLAY=":$(head -1 "$work.display")"
fi
# ZFM_E2E_WM names a window manager to run on the Xvfb first (openbox): the
# same steps with frames, focus and stacking in the way.
if [ -n "${ZFM_E2E_WM:-}" ]; then
    [ -n "$xpid" ] || { echo "e2e: ZFM_E2E_WM needs the script's own Xvfb (DISPLAY unset): skipped"; exit 77; }
    command -v "$ZFM_E2E_WM" >/dev/null || { echo "e2e: $ZFM_E2E_WM is not installed: skipped"; exit 77; }
    "$ZFM_E2E_WM" >"$work.wm.log" 2>&1 &
    wmpid=$!
    wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
    wait_for 20 "$ZFM_E2E_WM did not start" wm_up
fi
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
wait_for 20 "no X display at $DISPLAY" xdotool getdisplaygeometry >/dev/null

(cd "$work" && exec ./zindrelfilemaker) >"$work.log" 2>&1 &
apid=$!
wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^ZindrelFileMaker$' | head -1) || fail "no window"
eval "$(xdotool getwindowgeometry --shell "$wid")"
menu=$((HEIGHT - 172))   # the client area below the menu bar is 172 px high
[ "$menu" -gt 0 ] && [ "$WIDTH" = 239 ] || fail "window is ${WIDTH}x${HEIGHT}, not 239 wide with a 172 px client area"
# The window as it first opens, at its designed size.
"$shotcheck" "$wid" "${screenshot%.png}-start.png" || fail "the first screenshot is blank"
# Taller, so that FlgmentFile and the result list come into view.
xdotool windowsize "$wid" 239 $((menu + 330))
sleep 0.5

# Places are the window's own: under a window manager its frame moves it.
click() { xdotool mousemove --window "$wid" "$1" $((menu + $2)) click 1; sleep 0.2; }
type_into() { click "$1" "$2"; xdotool key ctrl+a; xdotool type --delay 20 "$3"; sleep 0.2; }
make_() { click 40 152; }
del_files() { click 200 160; }

echo "e2e: Make with the designed settings"
make_
wait_for 10 "ZindrelFile0001.junk of 1024 bytes next to the program" size_is "$work/ZindrelFile0001.junk" 1024

echo "e2e: a typed size and count"
type_into 48 49 5000
type_into 32 97 3
make_
for i in 1 2 3; do
    wait_for 10 "ZindrelFile000$i.junk of 5000 bytes" size_is "$work/ZindrelFile000$i.junk" 5000
done
sleep 0.5
"$shotcheck" "$wid" "$screenshot" || fail "the window's screenshot is blank"

echo "e2e: Del Files"
echo keep >"$work/keep.txt"
del_files
wait_for 10 "Del Files left junk files" no_junk
[ -f "$work/keep.txt" ] && [ -x "$work/zindrelfilemaker" ] || fail "Del Files removed other files"

echo "e2e: FlgmentFile"
click 24 200      # FlgmentFile; the count becomes 2
make_
wait_for 10 "two fragment files" junk_count "ZindrelFileflg*.junk" 2
wait_for 10 "fragment file of 5000 bytes" size_is "$work/ZindrelFileflg002.junk" 5000
click 24 200
del_files
wait_for 10 "fragment files deleted" no_junk

echo "e2e: the result list's menu and the speed graph"
click 180 70      # Mbyte
type_into 48 49 $((32 << 20))
type_into 32 97 16
make_
wait_for 30 "16 files of 32 MiB" size_is "$work/ZindrelFile0016.junk" $((32 << 20))
sleep 0.3
xdotool mousemove --window "$wid" 100 $((menu + 280)) click 3
sleep 0.5
xdotool key Down Down Down Return   # Copy, Save as CSV..., Speed graph
gid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Write speed - ZindrelFileMaker$' | head -1) || fail "no speed graph window"
# Beside the main window, which stays in use. Without a window manager the
# graph opens where Qt puts it, so it is moved until it is out of the way.
beside() {
    xdotool windowmove "$gid" $((X + WIDTH + 20)) 0
    sleep 0.2
    local x
    x=$(xdotool getwindowgeometry --shell "$gid" | sed -n 's/^X=//p')
    [ "$x" -ge $((X + WIDTH)) ]
}
wait_for 5 "the speed graph did not move beside the main window" beside
sleep 0.5
"$shotcheck" "$gid" "$graphshot" || fail "the speed graph's screenshot is blank"
if [ -n "$zfm" ]; then
    echo "e2e: the speed graph adds a zfm run, tells the point under the pointer, saves its picture"
    mkdir "$work/z"
    "$zfm" make -q -s 8M -n 8 --max-rate 40M --chunks --format csv "$work/z" >"$work/slow.csv"
    "$zfm" delete -q "$work/z" >/dev/null
    in_graph() { xdotool windowfocus --sync "$gid"; sleep 0.3; xdotool key --window "$gid" "$1"; }
    in_dialog() {   # in_dialog PATH: types it into the file dialog that opened
        local d
        d=$(timeout 10 xdotool search --sync --onlyvisible --name "$2" | head -1) || fail "no \"$2\" dialog"
        xdotool windowfocus --sync "$d"
        sleep 0.5
        xdotool type --delay 10 "$1"
        xdotool key Return
        for _ in $(seq 50); do xdotool search --onlyvisible --name "$2" >/dev/null || return 0; sleep 0.1; done
        fail "the \"$2\" dialog stayed open"
    }
    in_graph alt+a
    in_dialog "$work/slow.csv" "^Add run"
    # The pointer over the plot (its left three quarters): a tip opens.
    eval "$(xdotool getwindowgeometry --shell "$gid")"
    gw=$WIDTH gh=$HEIGHT
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    # The tip is told by its place, just below the pointer, not by a count
    # of the program's windows: the dialog that just closed may still be
    # among them for a moment, and a count taken then stays one too high.
    tip_by_pointer() {
        local X Y WIDTH HEIGHT SCREEN WINDOW px py w
        eval "$(xdotool getmouselocation --shell)"
        px=$X py=$Y
        for w in $(xdotool search --onlyvisible --pid "$apid" 2>/dev/null); do
            [ "$w" = "$wid" ] || [ "$w" = "$gid" ] && continue
            eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
            [ "$X" -ge $((px - 16)) ] && [ "$X" -le $((px + 48)) ] && [ "$Y" -ge "$py" ] && [ "$Y" -le $((py + 64)) ] && return 0
        done
        return 1
    }
    tip() {
        xdotool mousemove --window "$gid" $((gw * 3 / 8)) $((gh / 2))
        sleep 0.3
        xdotool mousemove --window "$gid" $((gw * 3 / 8 + 3)) $((gh / 2 + 2))
        sleep 0.7
        tip_by_pointer
    }
    wait_for 10 "no tip over the plot" tip
    "$shotcheck" "$gid" "${graphshot%.png}-tip.png" >/dev/null || fail "the graph with its tip is blank"
    xdotool mousemove --window "$wid" 10 10
    in_graph alt+2
    in_dialog "$work/graph.png" "^Save as PNG"
    wait_for 10 "no picture saved" test -s "$work/graph.png"
    # Twice the window's size, both runs' colours in it.
    "$shotcheck" --png "$work/graph.png" $((gw * 3 / 2)) $((gh * 3 / 2)) 0072b2 d55e00 || fail "the saved picture"
    cp "$work/graph.png" "${graphshot%.png}-compared.png"
    rm -f "$work/slow.csv" "$work/graph.png"
fi
del_files
wait_for 10 "Del Files left junk files" no_junk

echo "e2e: Fill Disk"
click 88 144      # Fill Disk
make_
wait_for 60 "Fill Disk left space on the drive" drive_full
[ -f "$work/ZindrelFile0001.junk" ] || fail "Fill Disk wrote no file"

echo "e2e: End"
click 18 $((-menu / 2))   # the File menu
xdotool key Down Down Down Return
for _ in $(seq 100); do kill -0 "$apid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$apid" 2>/dev/null; then fail "End did not end the program"; fi
wait "$apid" || fail "the program ended with an error: $(cat "$work.log")"
apid=""
echo "e2e: passed"
