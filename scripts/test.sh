#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, the
# AddressSanitizer/UndefinedBehaviorSanitizer build in a second directory, and the fuzz
# harnesses built with clang and run for a few seconds each. Warnings fail every build.
# The builds overlap where one waits on the other's tests: the sanitizer build compiles
# beside the normal one (its tests are the longest), the fuzz build while the normal tests
# run. ZAPR_BUILD_JOBS caps the compile jobs of all builds together (default: the cores).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
builds=${ZAPR_BUILD_JOBS:-$jobs}
# The sanitizer build is the longest chain (its compile, then its tests): it gets two thirds.
asanJobs=$(( builds > 2 ? builds * 2 / 3 : 1 ))
otherJobs=$(( builds > asanJobs ? builds - asanJobs : 1 ))
start=$SECONDS
logs=$(mktemp -d)
# A failure leaves no build behind still running.
trap 'wait; rm -rf "$logs"' EXIT
phase() { echo "== $1: $((SECONDS - start)) s"; }

# A build in the background: its output shows only when it fails.
background() {
    local name=$1; shift
    ( "$@" >"$logs/$name.log" 2>&1 || { echo "== $name failed"; cat "$logs/$name.log"; exit 1; } ) &
}
asanArgs=(-DZAPR_SANITIZE=ON -DZAPR_BENCH=OFF -DZAPR_WERROR=ON)
background asan env CMAKE_BUILD_PARALLEL_LEVEL=$asanJobs scripts/build.sh build-asan "${asanArgs[@]}"
asan=$!
CMAKE_BUILD_PARALLEL_LEVEL=$otherJobs scripts/build.sh build -DZAPR_WERROR=ON
phase "normal build"

names=$(for f in fuzz/*.cpp; do basename "$f" .cpp; done)
# shellcheck disable=SC2086
background fuzz env CMAKE_BUILD_PARALLEL_LEVEL=$otherJobs FUZZ_BUILD="$here/build-fuzz" \
    FUZZ_CMAKE_ARGS=-DZAPR_WERROR=ON fuzz/build.sh $names
fuzz=$!
ctest --test-dir build --output-on-failure -j "$jobs"
phase "normal tests"

wait "$asan"
phase "sanitizer build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$jobs"
phase "sanitizer tests"

wait "$fuzz"
FUZZ_JOBS=$jobs FUZZ_BUILT=1 FUZZ_BUILD="$here/build-fuzz" fuzz/run.sh 3
phase "fuzz smoke"
