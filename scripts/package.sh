#!/usr/bin/env bash
# Builds the Debian package from a Release build, lints it, installs it with apt-get and runs
# the installed program: its version, and a recovery of the sample card.
# Usage: package.sh [BUILD_DIR] (default build-release). Needs root or sudo for the install.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDRIN_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr "${launcher[@]}"
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/keldrin_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/keldrin_*.deb)
echo "== $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

echo "== lintian"
lintian --fail-on error --info "$deb"

echo "== install"
$SUDO apt-get install -y -qq --no-install-recommends "$(realpath "$deb")"
version=$(keldrin --version)
echo "$version"
[ "$version" = "keldrin $(sed -n 's/^project(NorvendaKeldrin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ]

echo "== recovery by the installed program"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash scripts/make-sample-card.sh "$work/card.img" >/dev/null
KELDRIN_DATA_HOME="$work/data" /usr/bin/keldrin recover "$work/card.img" --to "$work/out"
found=$(find "$work/out" -type f | wc -l)
echo "recovered $found files"
[ "$found" -gt 0 ]
