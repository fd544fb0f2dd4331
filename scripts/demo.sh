#!/usr/bin/env bash
# Installs, builds, makes a sample card image with deleted photos and documents, and recovers
# them into ./recovered.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
sample=$(mktemp -d)/sample-card.img
bash scripts/make-sample-card.sh "$sample"
# Scan logs of the demo stay out of the user's own data folder.
export KELDRIN_DATA_HOME="${KELDRIN_DATA_HOME:-$(dirname "$sample")/data}"
./build/cli/keldrin scan "$sample"
./build/cli/keldrin recover "$sample" --to ./recovered
find ./recovered -type f | sort
