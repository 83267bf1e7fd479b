#!/usr/bin/env bash
# The long fuzz campaign: every harness (or the ones named) runs until it has done
# FUZZ_RUNS executions (default 10^7) or spent the given seconds, FUZZ_JOBS harnesses at a
# time (default 4). A finding is kept and the harness starts again for the time left.
# Usage: [FUZZ_BUILT=1] fuzz/campaign.sh seconds [harness...]; a harness named several times runs as that
# many processes on one corpus (one line each).
# Prints one line per harness: executions, findings, new corpus entries; the inputs of the
# findings are in build-fuzz/crashes-<harness>/ (commit each to fuzz/seeds/<harness>/ with
# its fix). The corpus grows in $FUZZ_CORPUS/<harness> (default /tmp/zapr-corpus), outside
# the tree, seeded from fuzz/seeds/<harness>/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="${FUZZ_BUILD:-$here/../build-fuzz}"
corpus="${FUZZ_CORPUS:-${TMPDIR:-/tmp}/zapr-corpus}"
secs="${1:?seconds per harness}"
shift
names="${*:-$(for f in "$here"/*.cpp; do basename "$f" .cpp; done)}"
jobs="${FUZZ_JOBS:-4}"
# No allocation stacks and a small quarantine: a fifth faster and a quarter of the memory
# per process; replaying a finding with the defaults gives its full report.
export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=0:quarantine_size_mb=32}"
runs="${FUZZ_RUNS:-10000000}"
# FUZZ_BUILT: the harnesses are built already (several campaigns on one build must not
# configure it at once).
# shellcheck disable=SC2086
[ -n "${FUZZ_BUILT:-}" ] || FUZZ_BUILD="$out" "$here/build.sh" $names

one() {
    local name=$1 start now left total=0 log
    mkdir -p "$corpus/$name" "$out/crashes-$name" "$out/campaign"
    [ -d "$here/seeds/$name" ] && cp -n "$here/seeds/$name"/* "$corpus/$name/" 2>/dev/null || true
    local dict=()
    [ -f "$here/seeds/$name.dict" ] && dict=(-dict="$here/seeds/$name.dict")
    local maxlen=4096
    [ -f "$here/seeds/$name.max_len" ] && maxlen=$(cat "$here/seeds/$name.max_len")
    local before found
    before=$(ls "$corpus/$name" | wc -l)
    found=$(ls "$out/crashes-$name" | wc -l)
    start=$(date +%s)
    for ((round = 0; ; ++round)); do
        now=$(date +%s)
        left=$((secs - (now - start)))
        [ "$left" -gt 0 ] && [ "$total" -lt "$runs" ] || break
        log="$out/campaign/$name.$BASHPID.$round.log"
        "$out/fuzz/$name" -runs=$((runs - total)) -max_total_time="$left" -max_len="$maxlen" -timeout=10 \
            -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 "${dict[@]}" \
            -artifact_prefix="$out/crashes-$name/" "$corpus/$name" >"$log" 2>&1 || true
        n=$(grep -a "stat::number_of_executed_units" "$log" | awk '{print $2}' | tail -n 1)
        total=$((total + ${n:-0}))
        # A crash ends the process without the final statistics: count its last status line.
        [ -n "$n" ] || total=$((total + $(grep -ao "^#[0-9]*" "$log" | tail -n 1 | tr -d '#' || echo 0)))
        grep -aq "stat::number_of_executed_units" "$log" && [ "$total" -ge "$runs" ] && break
    done
    printf '%-16s executions %10d  findings %d  corpus %d -> %d  seconds %d\n' "$name" "$total" \
        $(($(ls "$out/crashes-$name" | wc -l) - found)) "$before" "$(ls "$corpus/$name" | wc -l)" \
        $(($(date +%s) - start))
}
export -f one
export out here corpus secs runs
printf '%s\n' $names | xargs -P "$jobs" -I{} bash -c 'one {}'
