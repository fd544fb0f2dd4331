#!/usr/bin/env bash
# Takes the README's pictures of the four pages under a virtual X server, with the sample card
# image loaded. Usage: gui-screenshots.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$root/scripts/make-sample-card.sh" "$work/card.img" >/dev/null
mkdir -m 700 "$work/run"
KELDRIN_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
  xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/gui/keldrin-gui" --screenshots "$root/docs/screenshots" "$work/card.img"
