#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The flake sweep (docs/reliability.md): RUNS passes of a preset's whole
# suite set pinned to two cores that stress-ng keeps busy, as a loaded
# two-core CI machine runs them. A pass that fails keeps its log; no test is
# run again.
#
#   tests/reliability/sweep.sh PRESET [RUNS [CORES]]    (defaults: 20 runs, cores 0,1)
#
# Sweeps on other cores can run side by side: each keeps its logs in a
# folder named by its preset and cores.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/../.."

preset=${1:?usage: sweep.sh PRESET [RUNS [CORES]]}
runs=${2:-20}
cores=${3:-0,1}
command -v stress-ng >/dev/null || { echo "sweep.sh: stress-ng is not installed" >&2; exit 1; }
out=build/sweep-$preset-cores-${cores//,/-}
mkdir -p "$out"
taskset -c "$cores" stress-ng --cpu 2 --quiet &
load=$!
trap 'kill "$load"' EXIT

failed=0
for i in $(seq 1 "$runs"); do
  log=$out/run-$i.log rc=0
  taskset -c "$cores" ctest --preset "$preset" -j2 --output-on-failure >"$log" 2>&1 || rc=$?
  echo "run $i: $(grep -E 'tests passed' "$log" || echo "no summary (exit $rc)")"
  if [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
    grep -E '\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)\)' "$log" || true
  fi
done
echo "$preset: $runs runs on cores $cores under load, $failed with a failure; logs in $out"
[ "$failed" -eq 0 ]
