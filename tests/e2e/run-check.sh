#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Check drive in a real X window, read through the accessibility bus as a
# screen reader reads it: an honest drive (a tmpfs) and a model of a
# counterfeit card that keeps 256 MiB of 1 GiB and wraps, each checked to the
# end, its verdict read, and a screenshot of each taken and looked at.
#   run-check.sh PROGRAM SHOTCHECK FAKEFLASH SCREENSHOT-PREFIX
set -euo pipefail
prog=$(realpath "$1") shotcheck=$(realpath "$2") fake=$3 shots=$4
here=$(dirname "$(realpath "$0")")
for tool in Xvfb xdotool dbus-run-session /usr/libexec/at-spi-bus-launcher; do
    command -v "$tool" >/dev/null || { echo "check: $tool is not installed: skipped"; exit 77; }
done
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || { echo "check: python3-pyatspi is not installed: skipped"; exit 77; }
[ -x "$fake" ] && [ -w /dev/fuse ] || { echo "check: no FUSE model of a flash drive here: skipped"; exit 77; }

if [ -z "${ZFM_A11Y_SESSION:-}" ]; then
    exec env ZFM_A11Y_SESSION=1 dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
xpid="" apid="" bpid="" fpid=""
cleanup() {
    for p in "$apid" "$bpid" "$xpid"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
    umount -l "$work/fake" 2>/dev/null || true
    [ -n "$fpid" ] && kill "$fpid" 2>/dev/null || true
    wait 2>/dev/null || true
    umount -l "$work/honest" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check: FAIL: $*"; cat "$work/log" 2>/dev/null || true; exit 1; }

mkdir "$work/honest" "$work/fake" "$work/run"
mount -t tmpfs -o size=64m zfm-check "$work/honest" 2>/dev/null \
    || { echo "check: cannot mount a tmpfs here (needs root or a user namespace): skipped"; exit 77; }
"$fake" "$work/fake" --claim $((1024 << 20)) --keep $((256 << 20)) --mode wrap --no-direct >/dev/null 2>&1 &
fpid=$!
for _ in $(seq 100); do grep -q " $work/fake .* fuse.fakeflash " /proc/self/mountinfo && break; sleep 0.1; done
grep -q " $work/fake .* fuse.fakeflash " /proc/self/mountinfo || { echo "check: the FUSE model did not mount: skipped"; exit 77; }

Xvfb -displayfd 3 -screen 0 1280x1000x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 200); do grep -q '^[0-9]' "$work/display" && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 NO_AT_BRIDGE=0
unset WAYLAND_DISPLAY
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/bus.log" 2>&1 &
bpid=$!
sleep 1

cp "$prog" "$work/run/zindrelfilemaker"
(cd "$work/run" && exec ./zindrelfilemaker) >"$work/log" 2>&1 &
apid=$!
wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^ZindrelFileMaker$' | head -1) || fail "no window"
eval "$(xdotool getwindowgeometry --shell "$wid")"
menu=$((HEIGHT - 172))
xdotool windowsize "$wid" 239 $((menu + 330))
sleep 0.5
# The result list's menu: its last item but one opens the check (the last,
# the speed test).
xdotool mousemove $((X + 100)) $((Y + menu + 280)) click 3
sleep 0.5
/usr/bin/python3 "$here/a11y.py" menu >/dev/null || fail "the context menu"
xdotool key Up Up Return
cid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Check drive' | head -1) || fail "no check window"
xdotool windowmove "$cid" 260 0
/usr/bin/python3 "$here/a11y.py" check || fail "the check window's names"

# Change... opens the folder picker; the drive's path is typed into it.
choose() {
    /usr/bin/python3 "$here/a11y.py" press "Change folder" &
    local d pressing=$!
    d=$(timeout 10 xdotool search --sync --onlyvisible --name 'フォルダ' | head -1) || fail "no folder picker"
    wait "$pressing" || fail "Change folder"
    xdotool windowfocus --sync "$d"
    sleep 0.5
    xdotool key ctrl+a
    xdotool type --delay 10 "$1"
    xdotool key Return
    for _ in $(seq 50); do xdotool search --onlyvisible --name 'フォルダ' >/dev/null || return 0; sleep 0.1; done
    fail "the folder picker stayed open"
}

verdicts=()
for drive in honest fake; do
    choose "$work/$drive"
    /usr/bin/python3 "$here/a11y.py" press "Start" || fail "Start"
    v=$(/usr/bin/python3 "$here/a11y.py" verdict 240) || fail "no verdict on the $drive drive: $v"
    echo "check: $drive: $v"
    case $drive in
        honest) want="This drive holds 64.0 MiB as written." ;;
        fake) want="This drive holds only 256 MiB of the 1.00 GiB written: the rest is lost." ;;
    esac
    [[ $v == "$want"* ]] || fail "the $drive drive's verdict is '$v', not '$want...'"
    sleep 0.5
    "$shotcheck" "$cid" "$shots-$drive.png" || fail "the $drive verdict's screenshot is blank"
    compgen -G "$work/$drive/ZindrelFile*.junk" >/dev/null && fail "the check's files were left on the $drive drive"
    verdicts+=("$v")
done
echo "check: two verdicts read through the accessibility bus, screenshots in $shots-*.png"
