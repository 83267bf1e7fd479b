#!/usr/bin/env bash
# Draws the pictures of docs/ from their sources: docs/run-route.dot -> .svg and .png.
# Needs Graphviz (deps/docs.txt; scripts/setup.sh installs it).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v dot >/dev/null; then
  echo "docs.sh: Graphviz's dot is missing; run scripts/setup.sh" >&2
  exit 1
fi
for src in "$here"/docs/*.dot; do
  out=${src%.dot}
  dot -Tsvg "$src" -o "$out.svg"
  dot -Tpng -Gdpi=110 "$src" -o "$out.png"
  echo "drew ${out#"$here"/}.svg and .png"
done
