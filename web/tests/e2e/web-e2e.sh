#!/usr/bin/env bash
# End to end, as a phone user draws: the real ZelvaneDesktop on Xvfb with a window manager, and its
# drawing page in headless Chromium driven by selenium (web_e2e.py), both in a network namespace of
# their own where only lo exists. The desktop's window is compared with `zelvane-cast render` of what
# the page sent.
#
#   web-e2e.sh DESKTOP CAST IMAGE [bench | together COMPANION]
#
# With "bench", the same setting runs web/bench/page_bench.py instead, which prints the page's figures
# (pointer event to desktop pixel, page weight, time to first paint). With "together", it runs
# together_e2e.py: two pages and ZelvaneCompanion (COMPANION) draw at once, and every screen is
# compared with the desktop's drawing.
#
# Exits 77 (skipped, with the reason) when Chromium, chromedriver or python3-selenium are missing or no
# network namespace can be made. With ZELVANE_E2E_KEEP set, the screenshots and logs stay in the work
# folder it names.
set -euo pipefail

desktop=${1:?ZelvaneDesktop}
cast=${2:?zelvane-cast}
image=${3:?e2e_image}
mode=${4:-test}
companion=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
# Debian's python3 has python3-selenium; a python3 earlier on PATH (pyenv, a venv) may not.
python=${ZELVANE_E2E_PYTHON:-/usr/bin/python3}

# shellcheck source=../../../companion/tests/e2e/lib.sh
source "$here/../../../companion/tests/e2e/lib.sh"

command -v chromium >/dev/null || skip "chromium is missing (./dev deps installs it)"
command -v chromedriver >/dev/null || skip "chromedriver is missing (the chromium-driver package; ./dev deps installs it)"
[ -x "$python" ] && "$python" -c 'import selenium' 2>/dev/null || skip "$python has no selenium (python3-selenium; ./dev deps installs it)"

"$desktop" --help 2>/dev/null | grep -q -- '--web-port' || skip "this ZelvaneDesktop serves no drawing page (no --web-port in --help)"

in_own_network "$0" "$@"
need_tools Xvfb openbox xdotool xwininfo xprop import ip
ip link set lo up
begin_work e2e-web

fail() { echo "web: FAIL: $*"; exit 1; }

program=$here/web_e2e.py
[ "$mode" != bench ] || program=$here/../../bench/page_bench.py
if [ "$mode" = together ]; then
    # Room for the desktop's window and the companion's side by side.
    start_x 1920x1080x24
    "$python" "$here/together_e2e.py" --desktop "$desktop" --cast "$cast" --image "$image" --work "$work" \
        --companion "${companion:?together needs ZelvaneCompanion}"
    exit
fi
start_x 1024x768x24
"$python" "$program" --desktop "$desktop" --cast "$cast" --image "$image" --work "$work"
