#!/bin/sh
# Builds the fuzz harnesses with clang and runs each for the given seconds (default 60).
# Usage: fuzz/run.sh [seconds] [harness...]; FUZZ_CMAKE_ARGS adds configure options
# (scripts/test.sh runs it for a few seconds a harness with -DZAPR_WERROR=ON), FUZZ_JOBS
# runs that many harnesses at once (default 1). A harness's seeds are fuzz/seeds/<name>/,
# its dictionary fuzz/seeds/<name>.dict, and its largest input fuzz/seeds/<name>.max_len
# where 4096 bytes are too few.
# A finding fails the run; its input is kept in build-fuzz/crashes-<harness>/. The corpus
# grows outside the tree, in $FUZZ_CORPUS/<harness> (default /tmp/zapr-corpus), so that
# nothing a run adds can be committed by mistake.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="${FUZZ_BUILD:-$here/../build-fuzz}"
corpus="${FUZZ_CORPUS:-${TMPDIR:-/tmp}/zapr-corpus}"
secs="${1:-60}"
[ $# -gt 0 ] && shift
# Every fuzz/<name>.cpp is a harness.
names="${*:-$(for f in "$here"/*.cpp; do basename "$f" .cpp; done)}"
jobs="${FUZZ_JOBS:-1}"
# The runs started below for one harness each find the harnesses built.
if [ -z "${FUZZ_BUILT:-}" ]; then
    # shellcheck disable=SC2086
    FUZZ_BUILD="$out" "$here/build.sh" $names
fi

if [ "$jobs" -gt 1 ]; then
    # One run of this script a harness; any finding fails the whole.
    # shellcheck disable=SC2086
    printf '%s\n' $names | FUZZ_BUILD="$out" FUZZ_CORPUS="$corpus" FUZZ_BUILT=1 FUZZ_JOBS=1 xargs -P "$jobs" -I{} "$0" "$secs" {} ||
        exit 1
    exit 0
fi

for name in $names; do
    mkdir -p "$corpus/$name" "$out/crashes-$name"
    [ -d "$here/seeds/$name" ] && cp -n "$here/seeds/$name"/* "$corpus/$name/" 2>/dev/null || true
    dict=""
    [ -f "$here/seeds/$name.dict" ] && dict="-dict=$here/seeds/$name.dict"
    maxlen=4096
    [ -f "$here/seeds/$name.max_len" ] && maxlen=$(cat "$here/seeds/$name.max_len")
    # shellcheck disable=SC2086
    "$out/fuzz/$name" -max_total_time="$secs" -max_len="$maxlen" -timeout=10 $dict \
        -artifact_prefix="$out/crashes-$name/" "$corpus/$name" >"$out/$name.log" 2>&1 ||
        { tail -n 60 "$out/$name.log"; exit 1; }
    grep -a "^Done" "$out/$name.log" | tail -n 1 | sed "s/^/$name: /"
done
