#!/usr/bin/env bash
# Makes the screenshot the AppStream metadata shows, from the real window under a virtual X server:
#   make-screenshot.sh BUILD_DIR OUT.png      (BUILD_DIR: build/default, say)
# Uses the display in $DISPLAY when there is one, else starts Xvfb itself (xvfb-run).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: make-screenshot.sh BUILD_DIR OUT.png}
out=${2:?usage: make-screenshot.sh BUILD_DIR OUT.png}
tool=$build/app/tools/ZelvaneScreenshot
examples=$here/../../docs/examples
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
run=(env HOME="$home" XDG_CONFIG_HOME="$home/.config" QT_QPA_PLATFORM=xcb "$tool" "$examples" "$out")
if [ -n "${DISPLAY:-}" ]; then
  "${run[@]}"
else
  xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}"
fi
echo "screenshot: $out"
