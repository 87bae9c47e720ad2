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
