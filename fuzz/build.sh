#!/bin/sh
# Configures and builds the fuzz harnesses with clang into $FUZZ_BUILD (default build-fuzz).
# Usage: fuzz/build.sh harness...; FUZZ_CMAKE_ARGS adds configure options.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="${FUZZ_BUILD:-$here/../build-fuzz}"
mkdir -p "$out"
CC=clang CXX=clang++ cmake -S "$here/.." -B "$out" -G Ninja -DZAPR_FUZZ=ON -DZAPR_TESTS=OFF \
    -DZAPR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo ${FUZZ_CMAKE_ARGS:-} >/dev/null
# The build's output shows only when it fails.
# shellcheck disable=SC2068
cmake --build "$out" --target $@ >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
