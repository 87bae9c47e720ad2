#!/usr/bin/env bash
# Makes the PNG icons menus use from the two programs' SVG icons, at the sizes of the hicolor theme,
# into resources/icons/NxN/ beside each SVG. Run it after changing an icon, and commit what it makes.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../.."
for svg in app/resources/zelvane-desktop.svg companion/app/resources/zelvane-companion.svg; do
  for size in 16 22 24 32 48 64 128 256; do
    out="$(dirname "$svg")/icons/${size}x${size}/$(basename "$svg" .svg).png"
    mkdir -p "$(dirname "$out")"
    rsvg-convert --width "$size" --height "$size" --output "$out" "$svg"
  done
done
