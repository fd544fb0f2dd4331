#!/usr/bin/env bash
# Installs the build dependencies, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELDRIN_SANITIZE=ON
cmake --build build-asan -j"$(nproc)"

# The fuzz targets, when clang with libFuzzer is here: built in their own folder and each run
# for a short fixed time from seeds made of small real volumes (about 4 minutes in all).
if command -v clang++ >/dev/null && echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELDRIN_FUZZ=ON -DKELDRIN_TESTS=OFF -DKELDRIN_GUI=OFF
  cmake --build build-fuzz -j"$(nproc)" --target keldrin_fuzz_all
  bash fuzz/run_fuzzers.sh build-fuzz "${KELDRIN_FUZZ_SECONDS:-15}"
else
  echo "clang with libFuzzer not found: fuzz targets skipped"
fi

# The Debian package from a Release build: linted, installed with apt-get, and the installed
# program run on the sample card.
bash scripts/package.sh build-release

# The tests last, so that their summary closes the run.
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
