#!/usr/bin/env bash
# Two hosts on a virtual network: the real ZelvaneDesktop (on Xvfb) in one network namespace,
# zelvane-cast in another, the two joined by a veth pair and nothing else. The companion finds the
# desktop by broadcast alone, then by multicast alone (no --host either time), pairs with it across the
# link and draws; a screenshot of the window must show the drawing. A control in between finds nothing
# with neither, so each find came the way it says.
#
#   two-hosts.sh DESKTOP CAST IMAGE
#
# Needs root (it makes the namespaces and the veth pair); exits 77 (skipped) where it cannot. The
# addresses 10.213.0.1/24 and 10.213.0.2/24 exist only inside the two namespaces, which are deleted on
# exit whatever happens. With ZELVANE_E2E_KEEP set, the screenshots and logs stay in the work folder.

# "check && check || fail" is meant as it reads: fail when any check does.
# shellcheck disable=SC2015
set -euo pipefail

desktop=${1:?ZelvaneDesktop}
cast=${2:?zelvane-cast}
image=${3:?e2e_image}
here=$(cd "$(dirname "$0")" && pwd)
data=$here/testdata

# shellcheck source=lib.sh
source "$here/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "making network namespaces and a veth pair needs root"
need_tools ip Xvfb xdotool xwininfo import

# Names of this run only: another run, or a leftover, never collides.
near=zd$$
far=zc$$
near_if=zvd$$
far_if=zvc$$
near_ip=10.213.0.1
far_ip=10.213.0.2
# Deleting a namespace takes its end of the veth pair with it, and so the whole pair.
end_hook() {
    ip netns delete "$near" 2>/dev/null || true
    ip netns delete "$far" 2>/dev/null || true
}
begin_work two-hosts

say() { printf 'two-hosts: %s\n' "$*"; }
fail() { say "FAIL: $*"; exit 1; }
in_near() { ip netns exec "$near" "$@"; }
in_far() { ip netns exec "$far" "$@"; }

ip netns add "$near" 2>"$work/netns.log" || skip "cannot make a network namespace: $(cat "$work/netns.log")"
ip netns add "$far" || skip "cannot make a second network namespace"
# The pair is born inside the namespaces: it never appears on this host's own network.
ip link add name "$near_if" netns "$near" type veth peer name "$far_if" netns "$far" 2>"$work/veth.log" ||
    skip "cannot make a veth pair: $(cat "$work/veth.log")"
for side in near far; do
    ns=${!side}
    if_var=${side}_if
    ip_var=${side}_ip
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "${!ip_var}/24" brd + dev "${!if_var}"
    ip -n "$ns" link set "${!if_var}" up
    # Multicast leaves by the link, which is the only way out of either namespace.
    ip -n "$ns" route add 224.0.0.0/4 dev "${!if_var}"
done
link_up() { ip -n "$1" link show dev "$2" | grep -q 'LOWER_UP'; }
within 10 link_up "$near" "$near_if" && within 10 link_up "$far" "$far_if" || fail "the veth link does not come up"

# The desktop, on an X server of its own in the near namespace (X's abstract socket lives there too),
# with no window manager.
start_near_x() {
    # Started without the in_near function, so that $! is the process itself and not a shell that
    # waits on it: the cleanup kills what it names.
    ip netns exec "$near" Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    within 10 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    DISPLAY=":$(head -1 "$work/display")"
    export DISPLAY
}
start_near_x
# The desktop joins the multicast group on the interfaces it finds when it starts: the link is up by now.
ip netns exec "$near" env COMPUTERNAME=far-desktop QT_QPA_PLATFORM=xcb "$desktop" >"$work/desktop.log" 2>&1 &
desktop_pid=$!
pids+=("$desktop_pid")
within 20 in_near xdotool search --onlyvisible --name '^Zelvane Desktop$' || fail "no desktop window"
window=$(in_near xdotool search --onlyvisible --name '^Zelvane Desktop$' | head -1)

# The companion's list must name the desktop at its address across the link.
expect_listed() {
    local how=$1
    in_far "$cast" list --timeout 1.5 >"$work/list-$how.txt" 2>"$work/list-$how.err" ||
        fail "list by $how exited $?: $(cat "$work/list-$how.err")"
    grep -Eq "^far-desktop  $near_ip:[0-9]+  [0-9a-f-]{36}  TetheringAppProfile \\(group Zelvane\\)\$" \
        "$work/list-$how.txt" || fail "list by $how printed: $(cat "$work/list-$how.txt")"
    say "found by $how: $(cat "$work/list-$how.txt")"
}

# Broadcast alone: the companion's side of the link cannot multicast.
ip -n "$far" link set "$far_if" multicast off
expect_listed broadcast
ip -n "$far" link set "$far_if" multicast on

# Multicast alone: as a host address (/32, the subnet reached by a route) the companion's address
# broadcasts only to itself.
ip -n "$far" addr flush dev "$far_if"
ip -n "$far" addr add "$far_ip/32" dev "$far_if"
ip -n "$far" route add 10.213.0.0/24 dev "$far_if" src "$far_ip"
ip -n "$far" route replace 224.0.0.0/4 dev "$far_if"
expect_listed multicast

# Neither: nothing else reaches the desktop, so the two finds above came the way they say.
ip -n "$far" link set "$far_if" multicast off
status=0
in_far "$cast" list --timeout 1 >/dev/null 2>"$work/list-none.err" || status=$?
[ "$status" -eq 3 ] || fail "list with neither broadcast nor multicast exited $status: $(cat "$work/list-none.err")"
ip -n "$far" link set "$far_if" multicast on

# Pairing and a drawing across the link, checked on the desktop's screen.
in_far "$cast" send "$data/drawing.zas" >"$work/send.txt" 2>&1 || fail "send exited $?: $(cat "$work/send.txt")"
grep -qx "Connected to desktop \"far-desktop\" at $near_ip:[0-9]*\\." "$work/send.txt" ||
    fail "send printed: $(cat "$work/send.txt")"
read -r w h < <(in_near xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w, h }')
"$cast" render --size "${w}x$((h - 49))" --drawing 640x431 "$data/drawing.zas" "$work/ref.png" || fail "render"
tries=20
until in_near import -window "$window" "$work/shot.png" &&
    "$image" compare "$work/shot.png" "$work/ref.png" --at 0,49 --diff "$work/diff.png" >"$work/compare.txt"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "the window differs from the drawing: $(cat "$work/compare.txt") (see $work/diff.png)"
    sleep 0.1
done
say "the desktop shows the drawing sent from the other host: $(cat "$work/compare.txt")"
kill -0 "$desktop_pid" || fail "the desktop is gone"
say "passed"
