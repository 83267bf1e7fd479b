#!/bin/sh
# Builds the fuzz harnesses with clang and runs each for the given seconds (default 60).
# Usage: fuzz/run.sh [seconds] [harness...]; FUZZ_CMAKE_ARGS adds configure options
# (scripts/test.sh runs it for 5 seconds a harness with -DZAPR_WERROR=ON). A harness's
# seeds are fuzz/seeds/<name>/, its dictionary fuzz/seeds/<name>.dict, and its largest
# input fuzz/seeds/<name>.max_len where 4096 bytes are too few.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="${FUZZ_BUILD:-$here/../build-fuzz}"
secs="${1:-60}"
[ $# -gt 0 ] && shift
all="bus_datagram ini_lines fuzz_parser fuzz_calls fuzz_url fuzz_xmledit fuzz_pnp fuzz_rom fuzz_version fuzz_bootenv"
mkdir -p "$out"
# One configuration of the whole project with clang and the fuzzer instrumentation.
CC=clang CXX=clang++ cmake -S "$here/.." -B "$out" -G Ninja -DZAPR_FUZZ=ON -DZAPR_TESTS=OFF \
    -DZAPR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo ${FUZZ_CMAKE_ARGS:-} >/dev/null
# The build's output shows only when it fails.
cmake --build "$out" --target $all >"$out/build.log" 2>&1 ||
    { cat "$out/build.log"; exit 1; }

names="${*:-$all}"
for name in $names; do
    mkdir -p "$out/corpus-$name" "$out/crashes-$name"
    [ -d "$here/seeds/$name" ] && cp -n "$here/seeds/$name"/* "$out/corpus-$name/" 2>/dev/null || true
    dict=""
    [ -f "$here/seeds/$name.dict" ] && dict="-dict=$here/seeds/$name.dict"
    maxlen=4096
    [ -f "$here/seeds/$name.max_len" ] && maxlen=$(cat "$here/seeds/$name.max_len")
    "$out/fuzz/$name" -max_total_time="$secs" -max_len="$maxlen" $dict -artifact_prefix="$out/crashes-$name/" \
        "$out/corpus-$name"
done
