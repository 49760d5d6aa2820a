#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# valgrind memcheck over the plugin on both paths of slot 5: casing-probe
# against casing-sim on a private bus (casd's detectors; casd at 0 detectors
# with io2d's casing ports), then a small host that adds a failed call and a
# service going and coming back on each path. Fails on any invalid access
# or definite leak, and on a wrong answer.
#
#   tests/valgrind.sh [BUILD_DIR]     (default build/default)
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

build=${1:-build/default}
plugin=$build/src/libvelk-casing.so
probe=$build/tools/casing-probe
sim=$build/sim/casing-sim
host=$build/tests/reliability/reliability-valgrind-host
glib_supp=/usr/share/glib-2.0/valgrind/glib.supp

command -v valgrind >/dev/null || { echo "valgrind.sh: valgrind is not installed" >&2; exit 1; }
for need in "$plugin" "$probe" "$sim" "$host" "$glib_supp"; do
  [ -e "$need" ] || { echo "valgrind.sh: $need is missing (build first)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The command that runs a program under memcheck, its report in log: GSlice
# off and freed memory cleared, so that memcheck sees every block.
memcheck_command() {
  local log=$1
  memcheck=(env G_SLICE=always-malloc G_DEBUG=gc-friendly
    valgrind --tool=memcheck --quiet --error-exitcode=99
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
    --track-origins=yes --num-callers=40 --suppressions="$glib_supp" --log-file="$log")
}

status=0
fail() {
  echo "   FAILED: $1"
  [ -s "${2:-}" ] && sed 's/^/   | /' "$2"
  status=1
}

# casing-probe against casing-sim, one scenario per path; the names the
# probe must print are those of the scenario file.
probe_path() {
  local what=$1 scenario=$2
  shift 2
  local log=$work/probe-$what.log out=$work/probe-$what.out err=$work/probe-$what.err
  echo "== valgrind memcheck: casing-probe, $what path ($scenario)"
  # casing-sim starts the probe on its bus once the services are up, and
  # ends with it, with its status; its own lines and the probe's go to err.
  local memcheck rc=0
  memcheck_command "$log"
  "$sim" --private-bus --scenario="$scenario" -- "${memcheck[@]}" \
    "$probe" --plugin="$plugin" --settle=20000 --timeout=20000 --log >"$out" 2>"$err" || rc=$?
  local name missing=
  for name in "$@"; do grep -qw -- "$name" "$out" || missing+=" $name"; done
  if [ $rc -ne 0 ]; then
    fail "memcheck, the probe or casing-sim (exit $rc)" "$log"
    sed 's/^/   | /' "$out" "$err"
  elif [ -n "$missing" ]; then
    fail "the probe did not show:$missing" "$out"
  else
    echo "   clean; records: $*"
  fi
}

probe_path detectors sim/scenarios/detectors.ini front-cover rear-cover
probe_path ports sim/scenarios/fallback.ini DI1 DI3

for path in detectors ports; do
  log=$work/host-$path.log
  echo "== valgrind memcheck: reliability host, $path path with failures and flaps"
  rc=0
  memcheck_command "$log"
  "${memcheck[@]}" "$host" --path="$path" || rc=$?
  if [ $rc -eq 0 ]; then
    echo "   clean"
  else
    fail "memcheck or the host (exit $rc)" "$log"
  fi
done
exit $status
