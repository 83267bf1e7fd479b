#!/bin/sh
# Builds the fuzz harnesses with clang and runs each for the given seconds (default 60).
# Usage: fuzz/run.sh [seconds] [harness...]   (outside the normal build and CI)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../src"
out="${FUZZ_BUILD:-$here/../build-fuzz}"
secs="${1:-60}"
[ $# -gt 0 ] && shift
mkdir -p "$out"
flags="-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$src"

build() {  # name sources...
    name=$1; shift
    clang++ $flags -o "$out/$name" "$here/$name.cpp" "$@"
}
build bus_datagram "$src/platform/msgbus.cpp" "$src/log.cpp" "$src/platform/clock.cpp" "$src/platform/root.cpp" -lpthread
build ini_lines "$src/platform/settingsIni.cpp"

# The harnesses over the configuration pipeline link the whole core: fuzz/CMakeLists.txt.
CC=clang CXX=clang++ cmake -S "$here" -B "$out/core" -G Ninja >/dev/null
cmake --build "$out/core" --target fuzz_parser fuzz_calls fuzz_url >/dev/null
for name in fuzz_parser fuzz_calls fuzz_url; do ln -sf "$out/core/$name" "$out/$name"; done

names="${*:-bus_datagram ini_lines fuzz_parser fuzz_calls fuzz_url}"
for name in $names; do
    mkdir -p "$out/corpus-$name" "$out/crashes-$name"
    [ -d "$here/seeds/$name" ] && cp -n "$here/seeds/$name"/* "$out/corpus-$name/" 2>/dev/null || true
    dict=""
    [ -f "$here/seeds/$name.dict" ] && dict="-dict=$here/seeds/$name.dict"
    "$out/$name" -max_total_time="$secs" -max_len=4096 $dict -artifact_prefix="$out/crashes-$name/" \
        "$out/corpus-$name"
done
