#!/usr/bin/env bash
# Draws the client's icon (a glowing cyan globe on a dark disc, the home screen's motif) and
# writes app_icon.ico with the sizes a tray and a window title use. Needs ImageMagick.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

size=256
convert -size ${size}x${size} xc:none \
    \( -size ${size}x${size} radial-gradient:'#6FD5FF'-'#05070C' \) -compose over -composite \
    \( -size ${size}x${size} xc:black -fill white -draw "circle 128,128 128,6" \) \
    -alpha off -compose copy_opacity -composite "$work/disc.png"
convert "$work/disc.png" -fill none -stroke '#E6F8FF' -strokewidth 10 \
    -draw "circle 128,128 128,52" \
    -draw "ellipse 128,128 34,76 0,360" \
    -draw "line 52,128 204,128" \
    -strokewidth 6 -draw "line 66,92 190,92" -draw "line 66,164 190,164" \
    "$work/icon-256.png"
for s in 16 24 32 48 64 128; do
    convert "$work/icon-256.png" -resize ${s}x${s} "$work/icon-$s.png"
done
convert "$work"/icon-16.png "$work"/icon-24.png "$work"/icon-32.png "$work"/icon-48.png \
    "$work"/icon-64.png "$work"/icon-128.png "$work"/icon-256.png "$here/app_icon.ico"
