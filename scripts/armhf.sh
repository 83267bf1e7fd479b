#!/usr/bin/env bash
# Cross-builds the phone's daemon, tools and unit tests for 32-bit ARM (build-armhf) and
# runs the unit tests under qemu user mode. Extra arguments go to the cmake configure step.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
dir=build-armhf
cmake -S "$here" -B "$here/$dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-armhf.cmake" \
  -DZAPR_DEVICE_ACTIONS=ON -DZAPR_BENCH=OFF -DZAPR_WERROR=ON "$@" >/dev/null
cmake --build "$here/$dir" -j "${ZAPR_BUILD_JOBS:-$jobs}"
ctest --test-dir "$here/$dir" -L unit --output-on-failure -j "$jobs"
