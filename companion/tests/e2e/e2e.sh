#!/usr/bin/env bash
# End to end, out of process, as a user runs it: the real ZelvaneDesktop on Xvfb with a window manager,
# drawn on by zelvane-cast; screenshots of its window compared with `zelvane-cast render` of the same
# script at the drawing surface's size.
#
#   e2e.sh SCENARIO DESKTOP CAST IMAGE [COMPANION]
#
# SCENARIO is one of: drawing, unpair, killed, fullscreen, failures, live. DESKTOP, CAST and IMAGE are
# the ZelvaneDesktop, zelvane-cast and e2e_image programs; COMPANION is ZelvaneCompanion, which only
# live needs (it draws with the mouse in the companion's window). Each run makes a network namespace
# of its own, where only lo exists: the desktop has the default discovery port to itself and nothing
# reaches a real network. Exits 77 (skipped) only when no network namespace can be made. With
# ZELVANE_E2E_KEEP set, the screenshots and logs stay in the work folder it names.

# "check && check || fail" is meant as it reads: fail when any check does.
# shellcheck disable=SC2015
set -euo pipefail

scenario=${1:?scenario}
desktop=${2:?ZelvaneDesktop}
cast=${3:?zelvane-cast}
image=${4:?e2e_image}
companion=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
data=$here/testdata

# shellcheck source=lib.sh
source "$here/lib.sh"

in_own_network "$0" "$@"
need_tools Xvfb openbox xdotool xwininfo xprop import ip
ip link set lo up
begin_work "e2e-$scenario"

say() { printf '%s: %s\n' "$scenario" "$*"; }
fail() { say "FAIL: $*"; exit 1; }

# The desktop's log names each connection that ends, and why.
start_desktop() {
    COMPUTERNAME=e2e-desktop QT_QPA_PLATFORM=xcb QT_LOGGING_RULES=zelvane.tethering.debug=true \
        "$desktop" >"$work/desktop.log" 2>&1 &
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
# Retries for a moment (SECONDS, 2 unless told): the last acknowledgement comes before the paint it
# asks for.
expect_drawing() {
    local script=$1 toolbar=${2:-49} name=${3:-shot} seconds=${4:-2}
    local w h
    read -r w h < <(window_size)
    "$cast" render --size "${w}x$((h - toolbar))" --drawing "$drawing_size" "$script" "$work/$name-ref.png" ||
        fail "render $script"
    local tries=$((seconds * 10))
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

# A freehand line across the drawing at height Y, from X0 to X1 in COUNT evenly spaced points.
line_across() {
    awk -v y="$1" -v x0="$2" -v x1="$3" -v n="$4" 'BEGIN {
        printf "line"
        for (i = 0; i < n; ++i) printf " %.5f,%.5f", x0 + (x1 - x0) * i / (n - 1), y
        printf "\n"
    }'
}

# The band of the drawing surface (W x H) around height Y (0 to 1), HALF pixels either side, as the
# X,Y,W,H rectangle that `e2e_image changed --in` takes.
band() {
    local y=$1 half=${2:-12}
    awk -v y="$y" -v w="$surface_w" -v h="$surface_h" -v half="$half" \
        'BEGIN { c = int(y * h + 0.5); printf "%d,%d,%d,%d\n", 0, c - half, w, 2 * half }'
}

# Takes a screenshot NAME of the window: true when its drawing surface differs from the picture BASE
# in at least MIN pixels inside each AREA and nowhere outside them. The counts stay in $counts.
shows_in() {
    local name=$1 base=$2 min=$3
    shift 3
    local areas=() area
    for area in "$@"; do areas+=(--in "$area"); done
    import -window "$window" "$work/$name.png" || return 1
    counts=()
    read -r -a counts < <("$image" changed "$work/$name.png" "$base" --at 0,49 "${areas[@]}")
    [ "${#counts[@]}" -eq $(($# + 1)) ] && [ "${counts[$#]}" -eq 0 ] || return 1
    local count
    for count in "${counts[@]:0:$#}"; do [ "$count" -ge "$min" ] || return 1; done
}

# Takes a screenshot NAME of the window: true when its drawing surface matches that of the earlier
# screenshot SHOT. The toolbar is left out: its status counts the companions, which come and go.
shows_again() {
    import -window "$window" "$work/$1.png" && convert "$2" -crop +0+49 +repage "$work/$1-surface.png" &&
        "$image" compare "$work/$1.png" "$work/$1-surface.png" --at 0,49 >"$work/$1-compare.txt"
}

# A window's position on the screen, "X Y".
window_at() {
    xwininfo -id "$1" | awk '/Absolute upper-left X:/ { x = $4 } /Absolute upper-left Y:/ { y = $4 } END { print x, y }'
}

# Starts ZelvaneCompanion, connecting at start to the desktop on this machine, and puts its window to
# the right of the desktop's, out of the way of screenshots. Sets $pad (the window), $pad_pid, and
# $pad_w x $pad_h, its drawing surface (below the 49-high toolbar, above the 24-high status line).
start_companion() {
    local name=$1
    QT_QPA_PLATFORM=xcb "$companion" --host 127.0.0.1 --connect 127.0.0.1 >"$work/$name.log" 2>&1 &
    pad_pid=$!
    pids+=("$pad_pid")
    within 20 xdotool search --all --onlyvisible --pid "$pad_pid" --name '^Zelvane Companion$' ||
        fail "no companion window: $(cat "$work/$name.log")"
    pad=$(xdotool search --all --onlyvisible --pid "$pad_pid" --name '^Zelvane Companion$' | head -1)
    xdotool windowmove "$pad" 700 0
    within 10 sh -c "xwininfo -id $pad | grep -q 'Absolute upper-left X:  700\$'" ||
        fail "the companion's window stays at $(window_at "$pad")"
    local w h
    read -r w h < <(xwininfo -id "$pad" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')
    pad_w=$w
    pad_h=$((h - 49 - 24))
}

# Waits until the companion started as NAME says it is connected.
companion_connected() {
    within 30 grep -q '^zelvane.companion.link: Connected to' "$work/$1.log" ||
        fail "the companion does not connect: $(cat "$work/$1.log")"
}

# Whether the process PID has ended (a child not yet waited for is a zombie until then).
ended() {
    local state
    state=$(ps -o stat= -p "$1") || return 0
    [[ $state == Z* ]]
}

# The drawing keeps the size the desktop's surface had first: its window opens at 640 x 480, below a
# 49-high toolbar. On any other window it is shown whole, scaled, with margins.
drawing_size=640x431

empty=$work/empty.zas
: >"$empty"

# The live scenario sets the desktop's window and the companion's side by side.
screen=1024x768x24
[ "$scenario" != live ] || screen=1920x1080x24

start_x "$screen"
start_desktop

case "$scenario" in
drawing)
    # What the user sees first: the desktop in the list, then a drawing, and its name.
    "$cast" list >"$work/list.txt" || fail "list exited $?"
    grep -Eq '^e2e-desktop  127\.0\.0\.1:[0-9]+  [0-9a-f-]{36}  TetheringAppProfile \(group Zelvane\)$' "$work/list.txt" ||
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
    # What the desktop sends every companion is its picture: saved, it has the window's pixels.
    "$cast" save "$work/saved.png" >"$work/save.txt" || fail "save exited $?: $(cat "$work/save.txt")"
    "$image" compare "$work/shot.png" "$work/saved.png" --at 0,49 >"$work/saved-compare.txt" ||
        fail "the saved picture is not the desktop's: $(cat "$work/saved-compare.txt")"
    say "save: $(cat "$work/save.txt") $(cat "$work/saved-compare.txt")"
    # watch prints the drawing, then each change as it comes.
    "$cast" watch --for 4 >"$work/watch.txt" 2>"$work/watch-err.txt" &
    watch_pid=$!
    within 10 grep -q '^line ' "$work/watch.txt" || fail "watch printed no drawing: $(cat "$work/watch-err.txt")"
    printf 'stroke #FF00FF00\nline 0.5,0.1 0.5,0.9\nundo\n' >"$work/more.zas"
    # Slowly, so that the stroke shows before its undo: what changes within a frame goes as one change.
    "$cast" send --rate 4 "$work/more.zas" >/dev/null || fail "send exited $?"
    wait "$watch_pid" || fail "watch exited $?: $(cat "$work/watch-err.txt")"
    grep -q '^line 0.5,0.1 0.5,0.9$' "$work/watch.txt" && grep -q '^# removed' "$work/watch.txt" ||
        fail "watch did not print the change: $(tail -5 "$work/watch.txt")"
    say "watch: $(wc -l <"$work/watch.txt") lines, the new stroke and its undo among them"
    # Each run is a person of its own: another run's clear takes back its own work, none of this.
    "$cast" clear >/dev/null || fail "clear exited $?"
    expect_drawing "$data/drawing.zas" 49 cleared-by-another
    ;;
unpair)
    "$cast" send "$data/drawing.zas" >/dev/null || fail "send exited $?"
    expect_drawing "$data/drawing.zas" 49 drawn
    "$cast" unpair >"$work/unpair.txt" || fail "unpair exited $?"
    grep -q 'Unpaired from the desktop at 127.0.0.1:' "$work/unpair.txt" || fail "unpair printed: $(cat "$work/unpair.txt")"
    # Another run's unpair takes its own work with it, and leaves everyone else's.
    expect_drawing "$data/drawing.zas" 49 unpaired-by-another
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
    # A desktop with an access code pairs only with a companion that knows it.
    "$desktop" --help | grep -q -- '--access-code CODE' || fail "--help does not name --access-code"
    export ZELVANE_ACCESS_CODE=4711
    start_desktop
    unset ZELVANE_ACCESS_CODE
    for attempt in "none:asks for an access code" "--access-code 1147:wrong access code"; do
        option=${attempt%%:*}
        expected=${attempt#*:}
        [ "$option" = none ] && option=
        status=0
        # shellcheck disable=SC2086
        "$cast" send $option "$data/drawing.zas" >/dev/null 2>"$work/code.txt" || status=$?
        [ "$status" -eq 4 ] && grep -q "$expected" "$work/code.txt" ||
            fail "access code '$option': exit $status, $(cat "$work/code.txt")"
    done
    # The right one pairs once the lockout after the wrong one is over.
    within 10 "$cast" send --access-code 4711 "$data/drawing.zas" >/dev/null 2>&1 || fail "the right access code never paired"
    expect_drawing "$data/drawing.zas" 49
    ;;
live)
    [ -n "$companion" ] || fail "live needs ZelvaneCompanion, the fifth argument"
    # The desktop's window at the left edge; a companion's window goes to its right.
    xdotool windowmove "$window" 0 0
    within 10 sh -c "xwininfo -id $window | grep -q 'Absolute upper-left X:  0\$'" ||
        fail "the desktop's window stays at $(window_at "$window")"
    read -r surface_w surface_h < <(window_size)
    surface_h=$((surface_h - 49))
    render() { "$cast" render --size "${surface_w}x$surface_h" --drawing "$drawing_size" "$1" "$2" || fail "render $1"; }

    # One slow line, 300 points at one a frame: about five seconds in progress. Seen while it is drawn,
    # as part of the finished line and nothing else, then whole once it is sent.
    slow=$work/slow.zas
    {
        echo "back #FF101040"
        echo "stroke #FFFFC000"
        echo "width 8"
        line_across 0.2 0.1 0.9 300
    } >"$slow"
    head -n 3 "$slow" >"$work/pen.zas"
    render "$work/pen.zas" "$work/render-pen.png"
    render "$slow" "$work/render-slow.png"
    read -r whole _ < <("$image" changed "$work/render-slow.png" "$work/render-pen.png" --in "$(band 0.2)")
    "$cast" send --live "$slow" >"$work/send-slow.txt" 2>&1 &
    send_pid=$!
    within 20 shows_in slow-part "$work/render-pen.png" 1 "$(band 0.2)" ||
        fail "no stroke in progress shown: ${counts[*]:-no} pixels changed in its band, outside ($work/slow-part.png)"
    kill -0 "$send_pid" 2>/dev/null || fail "the line was shown only once sent: $(cat "$work/send-slow.txt")"
    [ "${counts[0]}" -lt "$whole" ] || fail "the stroke shown is not in progress: ${counts[0]} of its $whole pixels"
    say "while sent, the desktop shows ${counts[0]} of the line's $whole pixels"
    wait "$send_pid" || fail "send --live exited $?: $(cat "$work/send-slow.txt")"
    expect_drawing "$slow" 49 slow

    # Two companions draw at once, each its own line in the same pen: both shown while drawn, both kept.
    for part in a b; do
        {
            echo "stroke #FF40E0FF"
            echo "width 6"
            if [ "$part" = a ]; then line_across 0.5 0.1 0.9 360; else line_across 0.8 0.9 0.1 360; fi
        } >"$work/$part.zas"
    done
    "$cast" send --live "$work/a.zas" >"$work/send-a.txt" 2>&1 &
    send_a=$!
    "$cast" send --live "$work/b.zas" >"$work/send-b.txt" 2>&1 &
    send_b=$!
    within 30 shows_in both-part "$work/render-slow.png" 1 "$(band 0.5)" "$(band 0.8)" ||
        fail "not both strokes in progress shown: ${counts[*]:-no} pixels changed in each band, outside ($work/both-part.png)"
    kill -0 "$send_a" 2>/dev/null && kill -0 "$send_b" 2>/dev/null ||
        fail "a line was over before both showed: $(cat "$work/send-a.txt" "$work/send-b.txt")"
    say "two companions at once: ${counts[0]} and ${counts[1]} pixels of their lines shown while drawn"
    wait "$send_a" || fail "the first send --live exited $?: $(cat "$work/send-a.txt")"
    wait "$send_b" || fail "the second send --live exited $?: $(cat "$work/send-b.txt")"
    cat "$slow" "$work/a.zas" "$work/b.zas" >"$work/both.zas"
    expect_drawing "$work/both.zas" 49 both

    # The companion app. On connecting it gives the desktop its own drawing, empty here, which replaces
    # its own work only: what the others drew stays.
    render "$work/both.zas" "$work/render-both.png"
    start_companion companion-killed
    companion_connected companion-killed
    expect_drawing "$work/both.zas" 49 connected
    cp "$work/connected.png" "$work/before-press.png"
    # A slow drag with the left button, from a quarter of the surface's width to three quarters, at a
    # fifth of its height; on the desktop a white line one unit wide, as the companion starts its pen.
    x0=$((pad_w / 4))
    x1=$((pad_w * 3 / 4))
    y=$((pad_h / 5))
    at_y=$(awk -v y="$y" -v h="$pad_h" 'BEGIN { print y / h }')
    length=$(((x1 - x0) * surface_w / pad_w))
    drag() {
        local steps=(mousemove --window "$pad" "$x0" $((49 + y)) mousedown 1) x
        for ((x = x0 + 20; x <= x1; x += 20)); do
            steps+=(sleep 0.02 mousemove --window "$pad" "$x" $((49 + y)))
        done
        xdotool "${steps[@]}" "$@"
    }
    drag
    within 20 shows_in pressed "$work/render-both.png" $((length * 3 / 4)) "$(band "$at_y" 8)" ||
        fail "no stroke in progress: ${counts[*]:-no} pixels changed in its band, outside ($work/pressed.png)"
    say "the companion's stroke shows while the button is down: ${counts[0]} pixels"
    # The companion dies with the button still down: its stroke in progress goes from the desktop
    # (5 s without an update at the latest), and what was drawn before stays.
    kill -KILL "$pad_pid"
    wait "$pad_pid" 2>/dev/null || true
    xdotool mouseup 1
    killed_at=$EPOCHREALTIME
    within 12 shows_again released "$work/before-press.png" ||
        fail "the dead companion's stroke stays: $(cat "$work/released-compare.txt") ($work/released.png)"
    took=$(awk -v a="$killed_at" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
    say "the dead companion's stroke went $took s after it died"
    kill -0 "$desktop_pid" || fail "the desktop died with the companion"

    # On a restarted desktop, a second run of the companion: its first connection leaves what another
    # drew, and a finished drag stays on the desktop after the companion is closed.
    kill "$desktop_pid"
    wait "$desktop_pid" 2>/dev/null || true
    start_desktop
    xdotool windowmove "$window" 0 0
    within 10 sh -c "xwininfo -id $window | grep -q 'Absolute upper-left X:  0\$'" ||
        fail "the restarted desktop's window stays at $(window_at "$window")"
    "$cast" send "$data/drawing.zas" >/dev/null || fail "send exited $?"
    expect_drawing "$data/drawing.zas" 49 drawing
    render "$data/drawing.zas" "$work/render-drawing.png"
    start_companion companion-closed
    companion_connected companion-closed
    expect_drawing "$data/drawing.zas" 49 connected-again
    drag mouseup 1
    within 20 shows_in drawn "$work/render-drawing.png" $((length * 3 / 4)) "$(band "$at_y" 8)" ||
        fail "no finished stroke: ${counts[*]:-no} pixels changed in its band, outside ($work/drawn.png)"
    # Closed as a user closes it (Alt+F4 through the window manager): the companion says goodbye, which
    # ends any stroke in progress on the desktop; the finished one stays.
    goodbyes=$(grep -c 'ended: peer said Goodbye' "$work/desktop.log" || true)
    xdotool windowactivate --sync "$pad" key alt+F4
    within 20 ended "$pad_pid" || fail "the companion does not close"
    wait "$pad_pid" || fail "the companion exited $? on closing: $(cat "$work/companion-closed.log")"
    within 10 sh -c "[ \$(grep -c 'ended: peer said Goodbye' '$work/desktop.log') -gt $goodbyes ]" ||
        fail "the desktop did not hear the companion go: $(cat "$work/desktop.log")"
    shows_again closed "$work/drawn.png" ||
        fail "the finished stroke went with the companion: $(cat "$work/closed-compare.txt") ($work/closed.png)"
    say "the companion's finished stroke, ${counts[0]} pixels, stays after it closed"
    ;;
*)
    fail "unknown scenario"
    ;;
esac
say "passed"
