#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The plugin's limits, in figures (./run bench limits).
#
#   bench/limits/run.sh BUILD_DIR [casing_limits options]
#       every scenario, each in a process of its own with a bound; prints the
#       table and keeps it in BUILD_DIR/bench/limits/limits.md. About five
#       minutes with the defaults. Options: --only=NAME,... --trials=N --list
#       --plugin=PATH; sizes and durations through VELK_LIMITS_*
#       (casing_limits --help). docs/limits.md has the figures.
#
# Measured, not judged: nothing here fails on a figure.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: bench/limits/run.sh BUILD_DIR [casing_limits options]" >&2
  exit 2
fi
build=$1
shift
bin=$build/bench/limits/casing_limits
if [ ! -x "$bin" ]; then
  echo "bench/limits/run.sh: $bin is not built" >&2
  exit 1
fi
"$bin" "$@" | tee "$build/bench/limits/limits.md"
