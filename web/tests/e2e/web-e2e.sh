#!/usr/bin/env bash
# End to end, as a phone user draws: the real ZelvaneDesktop on Xvfb with a window manager, and its
# drawing page in headless Chromium driven by selenium (web_e2e.py), both in a network namespace of
# their own where only lo exists. The desktop's window is compared with `zelvane-cast render` of what
# the page sent.
#
#   web-e2e.sh DESKTOP CAST IMAGE [bench]
#
# With "bench", the same setting runs web/bench/page_bench.py instead, which prints the page's figures
# (pointer event to desktop pixel, page weight, time to first paint).
#
# Exits 77 (skipped, with the reason) when Chromium, chromedriver or python3-selenium are missing or no
# network namespace can be made. With ZELVANE_E2E_KEEP set, the screenshots and logs stay in the work
# folder it names.
set -euo pipefail

desktop=${1:?ZelvaneDesktop}
cast=${2:?zelvane-cast}
image=${3:?e2e_image}
mode=${4:-test}
here=$(cd "$(dirname "$0")" && pwd)
# Debian's python3 has python3-selenium; a python3 earlier on PATH (pyenv, a venv) may not.
python=${ZELVANE_E2E_PYTHON:-/usr/bin/python3}

skip() { echo "SKIP: $*"; exit 77; }

command -v chromium >/dev/null || skip "chromium is missing (./dev deps installs it)"
command -v chromedriver >/dev/null || skip "chromedriver is missing (the chromium-driver package; ./dev deps installs it)"
[ -x "$python" ] && "$python" -c 'import selenium' 2>/dev/null || skip "$python has no selenium (python3-selenium; ./dev deps installs it)"

"$desktop" --help 2>/dev/null | grep -q -- '--web-port' || skip "this ZelvaneDesktop serves no drawing page (no --web-port in --help)"

if [ -z "${ZELVANE_E2E_NAMESPACE:-}" ]; then
    # Root makes a network namespace directly; anyone else through a user namespace.
    for flags in -n -rn; do
        if unshare "$flags" true 2>/dev/null; then
            ZELVANE_E2E_NAMESPACE=1 exec unshare "$flags" "$0" "$@"
        fi
    done
    skip "cannot make a network namespace ('unshare -n' and 'unshare -rn' both failed: no CAP_SYS_ADMIN and no unprivileged user namespaces)"
fi

for tool in Xvfb openbox xdotool xwininfo xprop import ip; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (./dev deps installs it)"; exit 1; }
done

ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvane-e2e-web.XXXXXX")
pids=()
cleanup() {
    local status=$?
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ "$status" -eq 0 ] && [ -z "${ZELVANE_E2E_KEEP:-}" ]; then rm -rf "$work"; else echo "kept for a look: $work"; fi
}
trap cleanup EXIT

fail() { echo "web: FAIL: $*"; exit 1; }

# shellcheck source=../../../companion/tests/e2e/lib.sh
source "$here/../../../companion/tests/e2e/lib.sh"

# Xvfb picks a free display itself and names it on fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
within 10 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
DISPLAY=":$(head -1 "$work/display")"
export DISPLAY
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
within 10 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" || fail "openbox did not start"

program=$here/web_e2e.py
[ "$mode" != bench ] || program=$here/../../bench/page_bench.py
"$python" "$program" --desktop "$desktop" --cast "$cast" --image "$image" --work "$work"
