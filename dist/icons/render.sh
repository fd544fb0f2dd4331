#!/usr/bin/env bash
# Renders the PNG sizes of the hicolor theme from the scalable icon. Run after editing the SVG
# and commit the results (the build does not need rsvg-convert).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  mkdir -p "${size}x${size}"
  rsvg-convert -w "$size" -h "$size" org.norvenda.Keldrin.svg -o "${size}x${size}/org.norvenda.Keldrin.png"
done
