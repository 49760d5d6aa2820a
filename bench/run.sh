#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmarks: the plugin's reading slots against the bare bus and
# against the least that the contract allows.
#
#   bench/run.sh BUILD_DIR [casing_bench options]
#       the full run; writes docs/benchmarks-results.md (the tables that
#       docs/benchmarks.md cites) and docs/benchmarks.svg, or with options
#       BUILD_DIR/bench/results.md and .svg. Takes about three minutes.
#   bench/run.sh --smoke BUILD_DIR [casing_bench options]
#       every benchmark once with a minimal iteration count, so that none of
#       it can rot; no timing is judged. Writes only into BUILD_DIR/bench.
#
# Extra options go to casing_bench, e.g. --benchmark_filter=REGEX, or
# --plugin=A.so --plugin=B.so to measure two builds side by side.
set -euo pipefail

smoke=0
if [ "${1:-}" = --smoke ]; then
  smoke=1
  shift
fi
if [ $# -lt 1 ]; then
  echo "usage: bench/run.sh [--smoke] BUILD_DIR [casing_bench options]" >&2
  exit 2
fi
build=$1
shift
root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
bin=$build/bench/casing_bench
out=$build/bench
if [ ! -x "$bin" ]; then
  echo "bench/run.sh: $bin is not built" >&2
  exit 1
fi

if [ $smoke -eq 1 ]; then
  "$bin" --benchmark_min_time=0.000001 --benchmark_repetitions=1 --block-ms=1 \
    --benchmark_out="$out/smoke.json" --benchmark_out_format=json "$@"
  # The report is made too, into the build dir, and checks that every
  # figure the prose cites is still a row of the summary.
  /usr/bin/python3 "$root/bench/report.py" "$out/smoke.json" --prose "$root/docs/benchmarks.md" \
    --doc "$out/smoke.md" --plot "$out/smoke.svg" --command "bench/run.sh --smoke $build" --smoke
  exit 0
fi

# Twelve repetitions in random order, so that a slow spell of the machine
# does not fall on one benchmark alone: slot-5 rows of at least 0.4 s each,
# rounds of 100 ms per compared block.
flags=(--benchmark_min_time=0.4 --benchmark_repetitions=12
       --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true)
"$bin" "${flags[@]}" --benchmark_out="$out/results.json" --benchmark_out_format=json "$@"
if [ $# -eq 0 ]; then
  /usr/bin/python3 "$root/bench/report.py" "$out/results.json" --prose "$root/docs/benchmarks.md" \
    --doc "$root/docs/benchmarks-results.md" --plot "$root/docs/benchmarks.svg" --command "./run bench"
else
  # A run with options of its own (a filter, other builds) is not the
  # documented one: its report stays in the build dir.
  /usr/bin/python3 "$root/bench/report.py" "$out/results.json" --prose "$root/docs/benchmarks.md" \
    --doc "$out/results.md" --plot "$out/results.svg" --command "bench/run.sh $build $*"
fi
