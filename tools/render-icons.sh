#!/usr/bin/env bash
# Renders the application's icon files from icons/icon.svg. Run by hand after editing the drawing and commit
# the results; the build uses the committed files and never runs this.
# Needs rsvg-convert (librsvg2-bin) and icotool (icoutils).
set -euo pipefail

icons="$(cd "$(dirname "${BASH_SOURCE[0]}")/../icons" && pwd)"
source_svg="$icons/icon.svg"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

render() { # SIZE OUTPUT
  rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio --format png --output "$2" "$source_svg"
}

# rsvg-convert always writes 8-bit RGBA, which the build's window-icon decoder expects of 32x32.png.
render 32 "$icons/32x32.png"
# The desktop's icon theme takes these too, with the ones above and below (see desktop/CMakeLists.txt).
for size in 16 24 48 64; do
  render "$size" "$icons/${size}x${size}.png"
done
render 128 "$icons/128x128.png"
render 256 "$icons/128x128@2x.png"
render 512 "$icons/icon.png"

# The .ico holds the small sizes as bitmaps and the 256 one as an embedded PNG, which is what icon readers expect.
sizes=(16 24 32 48 64 128)
inputs=()
for size in "${sizes[@]}"; do
  render "$size" "$work/$size.png"
  inputs+=("$work/$size.png")
done
render 256 "$work/256.png"
icotool --create --output="$icons/icon.ico" "${inputs[@]}" --raw="$work/256.png"

echo "rendered $(basename "$source_svg") into $icons"
