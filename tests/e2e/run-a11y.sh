#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The window as a screen reader meets it: the built program in an Xvfb of its
# own, with a session bus and the accessibility bus, read through AT-SPI:
# every control that takes focus has a name and no two share one, what
# Frame1 covers is not reported as showing, the folder box reads the folder
# the window started in, and the result list's context menu is found while
# it is open.
#   run-a11y.sh PROGRAM
set -euo pipefail
prog=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
for tool in Xvfb xdotool dbus-run-session /usr/libexec/at-spi-bus-launcher; do
    command -v "$tool" >/dev/null || { echo "a11y: $tool is not installed: skipped"; exit 77; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "a11y: python3-pyatspi is not installed: skipped"; exit 77; }

if [ -z "${ZFM_A11Y_SESSION:-}" ]; then
    # A session bus of its own, so that nothing of the desktop's is asked.
    exec env ZFM_A11Y_SESSION=1 dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
xpid="" apid="" bpid=""
cleanup() {
    for p in "$apid" "$bpid" "$xpid"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    umount -l "$work/ro" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "a11y: FAIL: $*"; cat "$work/log" 2>/dev/null || true; exit 1; }

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 200); do grep -q '^[0-9]' "$work/display" && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 NO_AT_BRIDGE=0
unset WAYLAND_DISPLAY
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/bus.log" 2>&1 &
bpid=$!
sleep 1

mkdir "$work/run"
cp "$prog" "$work/run/zindrelfilemaker"
(cd "$work/run" && exec ./zindrelfilemaker) >"$work/log" 2>&1 &
apid=$!
wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^ZindrelFileMaker$' | head -1) || fail "no window"

folder=$(/usr/bin/python3 "$here/a11y.py" tree) || fail "the accessibility tree"
[ "$folder" = "$work/run" ] || fail "the folder box reads '$folder', not '$work/run'"

# A job, so that the list has lines, then its context menu: in the tree while open.
eval "$(xdotool getwindowgeometry --shell "$wid")"
menu=$((HEIGHT - 172))   # the client area below the menu bar is 172 px high
xdotool windowsize "$wid" 239 $((menu + 330))
sleep 0.5
xdotool mousemove $((X + 40)) $((Y + menu + 152)) click 1
sleep 1
xdotool mousemove $((X + 100)) $((Y + menu + 280)) click 3
sleep 0.5
/usr/bin/python3 "$here/a11y.py" menu >/dev/null || fail "the context menu"
xdotool key Escape
kill "$apid" 2>/dev/null || true
wait "$apid" 2>/dev/null || true
apid=""

# Installed where the user may not write (a read-only folder here; /usr/bin
# in use), it starts in the home folder instead of its own.
mkdir "$work/ro"
if mount -t tmpfs -o size=64m zfm-a11y "$work/ro" 2>/dev/null; then
    cp "$prog" "$work/ro/zindrelfilemaker"
    mount -o remount,ro "$work/ro"
    (cd / && exec "$work/ro/zindrelfilemaker") >"$work/log" 2>&1 &
    apid=$!
    timeout 20 xdotool search --sync --onlyvisible --name '^ZindrelFileMaker$' >/dev/null || fail "no window"
    folder=$(/usr/bin/python3 "$here/a11y.py" tree) || fail "the accessibility tree"
    kill "$apid" 2>/dev/null || true
    wait "$apid" 2>/dev/null || true
    apid=""
    umount -l "$work/ro"
    [ "$folder" = "$HOME" ] || fail "a copy in a read-only folder starts in '$folder', not in $HOME"
    started="; a copy in a read-only folder starts in the home folder"
else
    started="; (no tmpfs here to try a read-only copy)"
fi
echo "a11y: every input named, none alike; the fill plan not showing while covered; the folder box read; the context menu's items found while it is open$started"
