#!/usr/bin/env bash
# Start-up time (start to the first answered status query) and idle memory of the daemon:
# measure-idle.sh [BUILD_DIR] [ROUNDS]. Runs "-byzero" in a temporary phone root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build}
rounds=${2:-10}
root=$(mktemp -d /tmp/zapr-idle.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/phone/resource"
cp "$here/resources/zaproTranslator.xml" "$root/phone/resource/"
export ZAPR_ROOT=$root
times=()
for _ in $(seq "$rounds"); do
  start=$(date +%s%N)
  "$bin/autoServer" -byzero >/dev/null 2>&1 &
  pid=$!
  until "$bin/zaprctl" status >/dev/null 2>&1; do :; done
  times+=($(( ($(date +%s%N) - start) / 1000 )))
  sleep 1
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"
  wait "$pid" || true
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(echo "$sorted" | sed -n "$(( (rounds + 1) / 2 ))p")
echo "start to first status answer: median $((median / 1000)).$(( (median % 1000) / 100 )) ms over $rounds starts (includes zaprctl's own start)"
echo "idle VmRSS after 1 s: $rss kB"
