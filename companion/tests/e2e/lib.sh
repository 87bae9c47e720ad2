# shellcheck shell=bash
# Shared by the end-to-end scripts; sourced, not run.

# Waits up to $1 seconds for the command after it to succeed.
within() {
    local seconds=$1
    shift
    local tries=$((seconds * 10))
    while ! "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

skip() {
    echo "SKIP: $*"
    exit 77
}

# Fails unless every tool named is on PATH.
need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (./dev deps installs it)"; exit 1; }
    done
}

# Runs the script again, with the same arguments ("$0" "$@"), in a network namespace of its own where
# only lo exists, unless it runs in one already; skips when none can be made. Root makes one directly,
# anyone else through a user namespace.
in_own_network() {
    [ -z "${ZELVANE_E2E_NAMESPACE:-}" ] || return 0
    local flags
    for flags in -n -rn; do
        if unshare "$flags" true 2>/dev/null; then
            ZELVANE_E2E_NAMESPACE=1 exec unshare "$flags" "$@"
        fi
    done
    skip "cannot make a network namespace ('unshare -n' and 'unshare -rn' both failed: no CAP_SYS_ADMIN and no unprivileged user namespaces)"
}

# Makes the run's work folder, $work (named after $1), and its list of background processes, $pids.
# When the script ends the processes are killed, end_hook runs where the script defines one, and the
# folder goes unless the run failed or ZELVANE_E2E_KEEP is set. The programs keep their settings (the
# drawing page's token among them) in the work folder, not in the runner's.
begin_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/zelvane-$1.XXXXXX")
    export XDG_CONFIG_HOME="$work/config"
    pids=()
    trap end_work EXIT
}

end_work() {
    local status=$?
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if declare -F end_hook >/dev/null; then end_hook; fi
    if [ "$status" -eq 0 ] && [ -z "${ZELVANE_E2E_KEEP:-}" ]; then rm -rf "$work"; else echo "kept for a look: $work"; fi
}

# Starts Xvfb with a screen of $1 (WxHxDepth) and openbox on it, and exports its DISPLAY. Xvfb picks a
# free display itself and names it on fd 3. Needs the script's fail.
start_x() {
    Xvfb -displayfd 3 -noreset -screen 0 "$1" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    within 10 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    DISPLAY=":$(head -1 "$work/display")"
    export DISPLAY
    openbox >"$work/openbox.log" 2>&1 &
    pids+=($!)
    within 10 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" || fail "openbox did not start"
}
