#!/usr/bin/env bash
# Runs every benchmark program of the build (build/bin/*_bench) one after the other and prints
# their figures. BUILD selects the build directory (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${BUILD:-build}/bin"
shopt -s nullglob
benches=("$bin"/*_bench)
if [[ ${#benches[@]} -eq 0 ]]; then
  echo "bench: no benchmark programs in $bin" >&2
  exit 1
fi
status=0
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
