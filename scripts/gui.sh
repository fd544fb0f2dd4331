#!/usr/bin/env bash
# Installs, builds and starts the desktop program. Arguments are image files to list as media.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build" -j"$(nproc)" --target keldrin-gui
exec "$root/build/gui/keldrin-gui" "$@"
