#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, then the
# AddressSanitizer/UndefinedBehaviorSanitizer build in a second directory, then the fuzz
# harnesses built with clang and run for a few seconds each. Warnings fail every build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
scripts/build.sh build -DZAPR_WERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scripts/build.sh build-asan -DZAPR_SANITIZE=ON -DZAPR_BENCH=OFF -DZAPR_WERROR=ON
ctest --test-dir build-asan --output-on-failure -j "$jobs"
FUZZ_BUILD="$here/build-fuzz" FUZZ_CMAKE_ARGS=-DZAPR_WERROR=ON fuzz/run.sh 3
