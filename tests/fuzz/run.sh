#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every fuzz target of a fuzz build for a bounded time, two at a time,
# from the seeds in tests/fuzz/corpus (and, for the scenario files, the
# shipped scenarios). Fails on any finding: a crash, a sanitizer report (leak,
# invalid access, undefined behaviour), a GLib warning or critical, an input
# that takes longer than the timeout, or memory beyond the limit. A finding's
# input is kept in BUILD_DIR/tests/fuzz/findings/; reproduce it with
#   BUILD_DIR/tests/fuzz/TARGET FILE
# under the same environment (G_SLICE=always-malloc).
#
#   tests/fuzz/run.sh [BUILD_DIR] [SECONDS_EACH]   (default build/fuzz, 20)
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/../.."

build=${1:-build/fuzz}
seconds=${2:-20}
bin=$build/tests/fuzz
targets=(detector_reply port_reply get_all scenario_file commands probe_json kcasd_config)
parallel=2
for t in "${targets[@]}"; do
  [ -x "$bin/fuzz_$t" ] || { echo "fuzz/run.sh: $bin/fuzz_$t is missing (build the fuzz preset)" >&2; exit 1; }
done

# GSlice would hide blocks from ASan. (The targets abort on a GLib warning
# or critical themselves.)
export G_SLICE=always-malloc
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0

findings=$build/tests/fuzz/findings
mkdir -p "$findings"

# One target: its working corpus in the build folder (grown across runs),
# seeded from the tree's corpus, which is never written to.
# The reply targets also take the replies' type strings and names as a
# dictionary (written with the seeds by fuzz_make_corpus).
run_target() {
  local t=$1 work=$build/tests/fuzz/work/$1 seeds=("tests/fuzz/corpus/$1") dict=()
  [ "$t" = scenario_file ] && seeds+=(sim/scenarios)
  [ "$t" = kcasd_config ] && seeds+=(kcasd/examples)
  case $t in
    detector_reply | port_reply | get_all | probe_json) dict=(-dict=tests/fuzz/corpus/replies.dict) ;;
  esac
  mkdir -p "$work"
  "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$findings/$t-" "${dict[@]}" "$work" "${seeds[@]}" \
    >"$build/tests/fuzz/$t.log" 2>&1
}

echo "== fuzz: ${#targets[@]} targets, ${seconds} s each, $parallel at a time"
failed=()
for ((i = 0; i < ${#targets[@]}; i += parallel)); do
  pids=() names=()
  for t in "${targets[@]:i:parallel}"; do
    # (the shell's own note of a target's signal would only repeat the log)
    run_target "$t" 2>/dev/null &
    pids+=($!) names+=("$t")
  done
  for j in "${!pids[@]}"; do
    t=${names[$j]}
    if wait "${pids[$j]}"; then
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/tests/fuzz/$t.log")
      echo "   $t: ${runs:-?} inputs, no finding"
    else
      echo "!! $t: finding (log: $build/tests/fuzz/$t.log)"
      grep -E '^(==[0-9]+==ERROR|SUMMARY|.*GLib.*(CRITICAL|WARNING)|.*runtime error)' \
        "$build/tests/fuzz/$t.log" | head -5 || true
      grep -o "Test unit written to .*" "$build/tests/fuzz/$t.log" | tail -1 || true
      failed+=("$t")
    fi
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz/run.sh: findings in ${failed[*]}" >&2
  exit 1
fi
