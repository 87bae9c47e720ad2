#!/usr/bin/env bash
# End to end, out of process, as a user runs it: the real ZelvaneDesktop on Xvfb with a window manager,
# drawn on by zelvane-cast; screenshots of its window compared with `zelvane-cast render` of the same
# script at the drawing surface's size.
#
#   e2e.sh SCENARIO DESKTOP CAST IMAGE
#
# SCENARIO is one of: drawing, unpair, killed, fullscreen, failures. DESKTOP, CAST and IMAGE are the
# ZelvaneDesktop, zelvane-cast and e2e_image programs. Each run makes a network namespace of its own,
# where only lo exists: the desktop has the default discovery port to itself and nothing reaches a
# real network. Exits 77 (skipped) only when no network namespace can be made. With ZELVANE_E2E_KEEP
# set, the screenshots and logs stay in the work folder it names.

# "check && check || fail" is meant as it reads: fail when any check does.
# shellcheck disable=SC2015
set -euo pipefail

scenario=${1:?scenario}
desktop=${2:?ZelvaneDesktop}
cast=${3:?zelvane-cast}
image=${4:?e2e_image}
here=$(cd "$(dirname "$0")" && pwd)
data=$here/testdata

if [ -z "${ZELVANE_E2E_NAMESPACE:-}" ]; then
    # Root makes a network namespace directly; anyone else through a user namespace.
    for flags in -n -rn; do
        if unshare "$flags" true 2>/dev/null; then
            ZELVANE_E2E_NAMESPACE=1 exec unshare "$flags" "$0" "$@"
        fi
    done
    echo "SKIP: cannot make a network namespace ('unshare -n' and 'unshare -rn' both failed: no CAP_SYS_ADMIN and no unprivileged user namespaces)"
    exit 77
fi

for tool in Xvfb openbox xdotool xwininfo xprop import ip; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (./dev deps installs it)"; exit 1; }
done

ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvane-e2e-$scenario.XXXXXX")
pids=()
cleanup() {
    local status=$?
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ "$status" -eq 0 ] && [ -z "${ZELVANE_E2E_KEEP:-}" ]; then rm -rf "$work"; else echo "kept for a look: $work"; fi
}
trap cleanup EXIT

say() { printf '%s: %s\n' "$scenario" "$*"; }
fail() { say "FAIL: $*"; exit 1; }

# shellcheck source=lib.sh
source "$here/lib.sh"

start_x() {
    # Xvfb picks a free display itself and names it on fd 3.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    within 10 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    DISPLAY=":$(head -1 "$work/display")"
    export DISPLAY
    openbox >"$work/openbox.log" 2>&1 &
    pids+=($!)
    within 10 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" || fail "openbox did not start"
}

start_desktop() {
    COMPUTERNAME=e2e-desktop QT_QPA_PLATFORM=xcb "$desktop" >"$work/desktop.log" 2>&1 &
    desktop_pid=$!
    pids+=("$desktop_pid")
    within 20 xdotool search --onlyvisible --name '^Zelvane Desktop$' || fail "no desktop window"
    window=$(xdotool search --onlyvisible --name '^Zelvane Desktop$' | head -1)
    within 10 "$cast" list --timeout 0.2 || fail "the desktop does not answer discovery"
}

# The window's client area, "W H".
window_size() {
    xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }'
}

# Takes a screenshot of the window and compares its drawing surface with SCRIPT rendered at the
# surface's size. The surface is below the 49-high toolbar, or the whole window in full screen.
# Retries for a moment: the last acknowledgement comes before the paint it asks for.
expect_drawing() {
    local script=$1 toolbar=${2:-49} name=${3:-shot}
    local w h
    read -r w h < <(window_size)
    "$cast" render --size "${w}x$((h - toolbar))" "$script" "$work/$name-ref.png" || fail "render $script"
    local tries=20
    while :; do
        import -window "$window" "$work/$name.png"
        if "$image" compare "$work/$name.png" "$work/$name-ref.png" --at "0,$toolbar" --diff "$work/$name-diff.png" \
            >"$work/$name-compare.txt"; then
            say "$name matches $(basename "$script") at ${w}x$((h - toolbar)): $(cat "$work/$name-compare.txt")"
            return 0
        fi
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || fail "$name differs from $(basename "$script"): $(cat "$work/$name-compare.txt") (see $work/$name-diff.png)"
        sleep 0.1
    done
}

# The actions in a script: every line but comments, blank lines and pauses.
count_actions() {
    grep -cvE '^[[:space:]]*(#|$|wait )' "$1"
}

empty=$work/empty.zas
: >"$empty"

start_x
start_desktop

case "$scenario" in
drawing)
    # What the user sees first: the desktop in the list, then a drawing, and its name.
    "$cast" list >"$work/list.txt" || fail "list exited $?"
    grep -Eq '^TetheringManager  [0-9a-f-]{36}  127\.0\.0\.1:[0-9]+  TetheringAppProfile \(group Zelvane\)$' "$work/list.txt" ||
        fail "list printed: $(cat "$work/list.txt")"
    status=0
    "$cast" list --group Other --timeout 0.3 >/dev/null 2>"$work/list-other.txt" || status=$?
    [ "$status" -eq 3 ] && grep -q 'no desktop found' "$work/list-other.txt" || fail "list --group Other exited $status"

    expect_drawing "$empty" 49 start
    "$cast" send "$data/drawing.zas" >"$work/send.txt" || fail "send exited $?"
    grep -qx 'Connected to desktop "e2e-desktop" at 127.0.0.1:[0-9]*\.' "$work/send.txt" ||
        fail "no DesktopName printed: $(cat "$work/send.txt")"
    grep -qx "Sent $(count_actions "$data/drawing.zas") actions\\." "$work/send.txt" || fail "send printed: $(cat "$work/send.txt")"
    expect_drawing "$data/drawing.zas"
    # A second companion run adds to what is there; a clear takes it all away.
    "$cast" clear >/dev/null || fail "clear exited $?"
    expect_drawing "$empty" 49 cleared
    ;;
unpair)
    "$cast" send "$data/drawing.zas" >/dev/null || fail "send exited $?"
    expect_drawing "$data/drawing.zas" 49 drawn
    "$cast" unpair >"$work/unpair.txt" || fail "unpair exited $?"
    grep -q 'Unpaired from the desktop at 127.0.0.1:' "$work/unpair.txt" || fail "unpair printed: $(cat "$work/unpair.txt")"
    expect_drawing "$empty" 49 unpaired
    ;;
killed)
    # One action per line, so that the first K lines are the first K actions.
    bars=$work/bars.zas
    {
        echo "back #FF202020"
        echo "width 2"
        for i in $(seq 1 150); do echo "line 0.05,$((i * 6 + 50))e-3 0.95,$((i * 6 + 50))e-3"; done
    } >"$bars"
    "$cast" send --rate 60 "$bars" >"$work/send.txt" 2>&1 &
    send_pid=$!
    within 10 grep -q Connected "$work/send.txt" || fail "send did not connect: $(cat "$work/send.txt")"
    sleep 1
    kill -KILL "$send_pid"
    wait "$send_pid" 2>/dev/null || true
    sleep 0.5
    kill -0 "$desktop_pid" || fail "the desktop died with the companion"
    import -window "$window" "$work/after-kill.png"
    delivered=$("$image" prefix "$work/after-kill.png" "$bars" --at 0,49) || fail "the window shows no prefix of the script"
    say "zelvane-cast killed after $delivered of $(count_actions "$bars") actions"
    [ "$delivered" -gt 3 ] && [ "$delivered" -lt "$(count_actions "$bars")" ] || fail "killed after $delivered actions: not mid-script"
    head -n "$delivered" "$bars" >"$work/prefix.zas"
    expect_drawing "$work/prefix.zas" 49 kept
    # Once the desktop has noticed the connection is gone (at once, as the kernel closed it), still there.
    sleep 1
    expect_drawing "$work/prefix.zas" 49 still-kept
    ;;
fullscreen)
    read -r w h < <(window_size)
    [ "$w $h" = "640 480" ] || fail "the window starts at ${w}x$h"
    # A real click on "Full Screen" (89 x 49 at the toolbar's left end).
    xdotool mousemove --window "$window" 44 24 click 1
    within 10 sh -c "xwininfo -id $window | grep -q 'Width: 1024' && xwininfo -id $window | grep -q 'Height: 768'" ||
        fail "not full screen: $(window_size)"
    "$cast" send "$data/drawing.zas" >/dev/null || fail "send exited $?"
    expect_drawing "$data/drawing.zas" 0 full-screen
    # Escape while a drawing arrives: the drawing goes on, the window comes back as it was.
    "$cast" send --rate 8 --delay-from-script "$data/later.zas" >"$work/send-later.txt" 2>&1 &
    send_pid=$!
    within 10 grep -q Connected "$work/send-later.txt" || fail "send did not connect: $(cat "$work/send-later.txt")"
    sleep 0.3
    xdotool key Escape
    within 10 sh -c "xwininfo -id $window | grep -q 'Width: 640' && xwininfo -id $window | grep -q 'Height: 480'" ||
        fail "Escape did not leave full screen: $(window_size)"
    kill -0 "$send_pid" 2>/dev/null || fail "the drawing was over before the window came back: nothing arrived across the change"
    wait "$send_pid" || fail "the send during Escape exited $?: $(cat "$work/send-later.txt")"
    cat "$data/drawing.zas" "$data/later.zas" >"$work/both.zas"
    expect_drawing "$work/both.zas" 49 windowed
    ;;
failures)
    # A script with an error sends nothing: the drawing stays as it is.
    "$cast" send "$data/drawing.zas" >/dev/null || fail "send exited $?"
    printf 'stroke #FF0000FF\nline 0,0 1,1\nwidth wide\n' >"$work/bad.zas"
    status=0
    "$cast" send "$work/bad.zas" >/dev/null 2>"$work/bad.txt" || status=$?
    [ "$status" -eq 1 ] && grep -q 'bad.zas:3: ' "$work/bad.txt" && grep -q 'nothing was sent' "$work/bad.txt" ||
        fail "bad script: exit $status, $(cat "$work/bad.txt")"
    expect_drawing "$data/drawing.zas" 49 unchanged
    # The desktop goes away mid-script: say how many actions it got.
    "$cast" send --rate 20 "$data/drawing.zas" >"$work/connected.txt" 2>"$work/lost.txt" &
    send_pid=$!
    within 10 grep -q Connected "$work/connected.txt" || fail "send did not connect: $(cat "$work/lost.txt")"
    sleep 0.1
    kill -KILL "$desktop_pid"
    status=0
    wait "$send_pid" || status=$?
    [ "$status" -eq 5 ] && grep -Eq "was lost after [0-9]+ of $(count_actions "$data/drawing.zas") actions (was|were) delivered" "$work/lost.txt" ||
        fail "lost desktop: exit $status, $(cat "$work/lost.txt")"
    say "$(cat "$work/lost.txt")"
    # Nobody there: say what was tried.
    status=0
    "$cast" send --timeout 0.5 "$data/drawing.zas" >/dev/null 2>"$work/none.txt" || status=$?
    [ "$status" -eq 3 ] && grep -q 'no desktop found in 0.5 s, group "Zelvane"; probed .*127.0.0.1:52317 (this machine)' "$work/none.txt" ||
        fail "no desktop: exit $status, $(cat "$work/none.txt")"
    ;;
*)
    fail "unknown scenario"
    ;;
esac
say "passed"
