#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, the
# AddressSanitizer/UndefinedBehaviorSanitizer build in a second directory, and the fuzz
# harnesses built with clang and run for a few seconds each. Warnings fail every build.
# Three chains run side by side, each going on as soon as its own step ends: the sanitizer
# build and its tests (the longest), the normal build and its tests, and once the normal
# build is done, the fuzz build and its smoke run. ZAPR_BUILD_JOBS caps the compile jobs
# of all builds together (default: the cores).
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
# The tests' phone roots and servers go to a memory file system where there is one: the
# daemon's syncs then cost nothing, and what the tests check is the same.
tests=""
if [ -z "${ZAPR_TEST_TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    tests=$(mktemp -d /dev/shm/zapr-test-XXXXXX)
    # Open like /tmp: the tests that drop to an ordinary user must reach their roots.
    chmod 1777 "$tests"
    export ZAPR_TEST_TMPDIR=$tests
fi
# The fuzz smoke grows a corpus of its own from the seeds (unless FUZZ_CORPUS names one):
# a long campaign's corpus takes long to read, and the smoke would write into it.
fuzzCorpus=${FUZZ_CORPUS:-}
ownCorpus=""
if [ -z "$fuzzCorpus" ]; then
    ownCorpus=$(mktemp -d)
    fuzzCorpus=$ownCorpus
fi
# A failure leaves no build or test behind still running.
trap 'wait; rm -rf "$logs" ${ownCorpus:+"$ownCorpus"} ${tests:+"$tests"}' EXIT
phase() { echo "== $1: $((SECONDS - start)) s"; }

# A chain in the background: its output shows when it ends, all of it when it fails.
background() {
    local name=$1; shift
    ( "$@" >"$logs/$name.log" 2>&1 || { echo "== $name failed"; cat "$logs/$name.log"; exit 1; } ) &
}
# Shows a background chain's output once it ended well.
finish() {
    wait "$2"
    cat "$logs/$1.log"
}
# The steps of a chain are joined by &&: a function called left of || runs without set -e.
sanitizerChain() {
    env CMAKE_BUILD_PARALLEL_LEVEL=$asanJobs scripts/build.sh build-asan -DZAPR_SANITIZE=ON -DZAPR_BENCH=OFF \
        -DZAPR_WERROR=ON &&
        phase "sanitizer build" &&
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            ctest --test-dir build-asan --output-on-failure -j "$jobs" &&
        phase "sanitizer tests"
}
fuzzChain() {
    # shellcheck disable=SC2046
    env CMAKE_BUILD_PARALLEL_LEVEL=$otherJobs FUZZ_BUILD="$here/build-fuzz" FUZZ_CMAKE_ARGS=-DZAPR_WERROR=ON \
        fuzz/build.sh $(for f in fuzz/*.cpp; do basename "$f" .cpp; done) &&
        phase "fuzz build" &&
        FUZZ_JOBS=$jobs FUZZ_BUILT=1 FUZZ_BUILD="$here/build-fuzz" FUZZ_CORPUS="$fuzzCorpus" fuzz/run.sh 3 &&
        phase "fuzz smoke"
}
background sanitizer sanitizerChain
asan=$!
CMAKE_BUILD_PARALLEL_LEVEL=$otherJobs scripts/build.sh build -DZAPR_WERROR=ON
phase "normal build"

background fuzz fuzzChain
fuzz=$!
ctest --test-dir build --output-on-failure -j "$jobs"
phase "normal tests"

finish sanitizer "$asan"
finish fuzz "$fuzz"
