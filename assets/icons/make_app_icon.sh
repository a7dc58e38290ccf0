#!/usr/bin/env bash
# Draws the client's icon (a glowing cyan globe on a dark disc, the home screen's motif) and
# writes app_icon.ico with the sizes a tray and a window title use, and the tray's three
# connection-state variants of it: tray_connected.ico (a green badge), tray_connecting.ico (an
# amber badge) and tray_disconnected.ico (the globe greyed and dimmed, a grey badge). The client
# embeds the variants in its resources. Needs ImageMagick.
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

# The badge sits in the lower right corner, large enough to read at 16 pixels, with a dark ring
# that keeps it apart from the globe.
badge_ring='#05070C'
badge="circle 190,190 190,134"
# tray_variant NAME BADGE_COLOUR [ImageMagick options applied to the globe first]
tray_variant() {
    local name=$1 colour=$2
    shift 2
    convert "$work/icon-256.png" "$@" -fill "$colour" -stroke "$badge_ring" -strokewidth 12 \
        -draw "$badge" "$work/$name-256.png"
    local sizes=()
    for s in 16 24 32 48 64; do
        convert "$work/$name-256.png" -resize ${s}x${s} "$work/$name-$s.png"
        sizes+=("$work/$name-$s.png")
    done
    convert "${sizes[@]}" "$here/$name.ico"
}
tray_variant tray_connected '#3DDC84'
tray_variant tray_connecting '#FFB020'
# Grey and darker, so "not protected" reads at a glance even without the badge.
tray_variant tray_disconnected '#8A94A6' -modulate 60,0
