#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: libvelk-casing at work against the simulated services on a
# private bus. Usage: tools/demo.sh [BUILD_DIR]   (default: build/default)
#
# 1. casd publishes two detectors: casing-probe prints their records.
# 2. casd has no detectors: the records come from io2d's casing ports.
# 3. casing-probe --watch follows the services while casing-sim changes them.
#
# Everything it starts is stopped on exit, also when interrupted (status 130,
# no temporary folder left). It needs no stdin and gives up with status 1 when
# an expected line does not come.
set -euo pipefail

repo=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
build=${1:-$repo/build/default}
sim=$build/sim/casing-sim
probe=$build/tools/casing-probe
scenarios=$repo/sim/scenarios
wait_s=20  # bound on every wait for a line

for tool in "$sim" "$probe"; do
  if [ ! -x "$tool" ]; then
    echo "demo: $tool is missing; build first (./run build)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velk-casing-demo.XXXXXX")
sim_pid=""
watch_pid=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$watch_pid" ]; then
    kill -TERM "$watch_pid" 2>/dev/null || true
    wait "$watch_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ] && [ -s "$work/sim.err" ]; then
    echo "demo: casing-sim said:" >&2
    sed 's/^/  /' "$work/sim.err" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "demo: interrupted" >&2; exit 130' INT TERM

# The tools run in sessions of their own: a Ctrl-C on the terminal reaches
# the demo alone, which then stops them, rather than ending them under it
# first (which would read as a missing line).
# VELK_TEST_EMULATOR: the emulator of a cross build's tests (qemu-user), put
# before the tools; unset natively.
solo() {
  # shellcheck disable=SC2086
  exec setsid ${VELK_TEST_EMULATOR:-} "$@"
}

fail() {
  echo "demo: $*" >&2
  exit 1
}

# Reads lines from fd $1 until one matches the glob $2, at most $wait_s
# seconds; each line read is echoed with the prefix $3. The matching line is
# left in $line.
line=""
wait_line() {
  local fd=$1 pattern=$2 prefix=$3
  local end=$((SECONDS + wait_s)) left
  while :; do
    left=$((end - SECONDS))
    [ "$left" -gt 0 ] || return 1
    IFS= read -r -t "$left" -u "$fd" line || return 1
    printf '%s%s\n' "$prefix" "$line"
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    [[ $line == $pattern ]] && return 0
  done
}

# Sends a command to casing-sim and waits for its "ok".
sim_do() {
  printf '   sim< %s\n' "$1"
  printf '%s\n' "$1" >&"$sim_in"
  wait_line "$sim_out" "ok *" '   sim> ' || fail "casing-sim did not carry out: $1"
}

# Runs casing-probe once, shows its output, and checks that it found $1.
probe_once() {
  local expect=$1 out status=0
  printf '   $ casing-probe --log\n'
  out=$(solo "$probe" --log --settle 10000 2>&1) || status=$?
  printf '%s\n' "$out" | sed 's/^/   /'
  [ "$status" -eq 0 ] || fail "casing-probe exited with $status"
  grep -Eq "^ +[0-9]+ +$expect " <<<"$out" || fail "casing-probe did not list $expect"
}

echo "== velk-casing demo (build: $build)"
echo
echo "== 1. casd publishes its detectors ($(basename "$scenarios/detectors.ini"))"
coproc SIM { solo "$sim" --private-bus --scenario "$scenarios/detectors.ini" 2>"$work/sim.err"; }
# shellcheck disable=SC2153  # coproc SIM sets SIM_PID
sim_pid=$SIM_PID
exec {sim_out}<&"${SIM[0]}" {sim_in}>&"${SIM[1]}"
wait_line "$sim_out" "ready *" '   sim> ' || fail "casing-sim did not get ready"
export DBUS_SYSTEM_BUS_ADDRESS=${line##* bus=}
probe_once front-cover

echo
echo "== 2. casd without detectors: the fallback to io2d's casing ports"
sim_do "load $scenarios/fallback.ini"
probe_once DI1

echo
echo "== 3. casing-probe --watch follows the services"
mkfifo "$work/watch"
(solo "$probe" --watch --interval 100 --settle 10000) >"$work/watch" 2>&1 &
watch_pid=$!
exec {watch_out}<"$work/watch"
printf '   $ casing-probe --watch --interval 100\n'
wait_line "$watch_out" "*watching every*" '   watch> ' || fail "casing-probe --watch did not start"
wait_line "$watch_out" "*record 2 DI3: present*" '   watch> ' || fail "casing-probe --watch missed DI3"
sim_do "port DI1 true casing:true"
wait_line "$watch_out" "*record 1 DI1: state*" '   watch> ' || fail "the watch missed DI1's change"
sim_do "vanish io2d"
wait_line "$watch_out" "*record 2 DI3: gone*" '   watch> ' || fail "the watch missed io2d's vanishing"
sim_do "vanish casd"
wait_line "$watch_out" "*result 0 -> -1*" '   watch> ' || fail "the watch missed casd's vanishing"
sim_do "appear both"
wait_line "$watch_out" "*record 2 DI3: new*" '   watch> ' || fail "the watch missed the services' return"
kill -INT "$watch_pid"
wait_line "$watch_out" "*stopped by SIGINT*" '   watch> ' || fail "casing-probe --watch did not stop"
status=0
wait "$watch_pid" || status=$?
watch_pid=""
[ "$status" -eq 0 ] || fail "casing-probe --watch exited with $status"

echo
echo "== stopping casing-sim"
sim_do quit
wait_line "$sim_out" "stopped" '   sim> ' || fail "casing-sim did not stop"
status=0
wait "$sim_pid" || status=$?
sim_pid=""
[ "$status" -eq 0 ] || fail "casing-sim exited with $status"
echo "== demo done"
