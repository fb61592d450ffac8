#!/usr/bin/env bash
# Rasterises the page artwork from its SVG sources in pages/art/ into pages/img/.
# Run by hand after editing the art; the results are committed so the page build
# needs neither tool. Needs Debian's librsvg2-bin (rsvg-convert) and webp (cwebp).
set -euo pipefail
cd "$(dirname "$0")/.."
art=pages/art
out=pages/img
mkdir -p "$out"
for size in 256 64 32; do
  rsvg-convert -w "$size" -h "$size" -f png -o "$out/crest-$size.png" "$art/crest.svg"
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rsvg-convert -w 2560 -h 1440 -f png -o "$tmp/backdrop.png" "$art/signin-backdrop.svg"
cwebp -quiet -q 72 -m 6 "$tmp/backdrop.png" -o "$out/signin-backdrop.webp"
