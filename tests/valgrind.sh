#!/usr/bin/env bash
# valgrind memcheck over the plugin on both paths of slot 5 (casd's detectors;
# casd at 0 detectors with io2d's casing ports), each against the simulated
# services on a private bus. Fails on any invalid access or definite leak.
#
#   tests/valgrind.sh [BUILD_DIR]     (default build/default)
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."

build=${1:-build/default}
host=$build/tests/reliability/reliability-valgrind-host
glib_supp=/usr/share/glib-2.0/valgrind/glib.supp

for need in valgrind "$host" "$glib_supp"; do
  if ! command -v "$need" >/dev/null 2>&1 && [ ! -e "$need" ]; then
    echo "valgrind.sh: $need is missing (build first: cmake --build --preset default)" >&2
    exit 1
  fi
done

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

status=0
for path in detectors ports; do
  log=$logs/$path.log
  echo "== valgrind memcheck: $path path"
  # GSlice off and freed memory cleared, so that memcheck sees every block.
  if G_SLICE=always-malloc G_DEBUG=gc-friendly \
    valgrind --tool=memcheck --quiet --error-exitcode=99 \
      --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
      --track-origins=yes --num-callers=40 \
      --suppressions="$glib_supp" --log-file="$log" \
      "$host" --path="$path"; then
    echo "   clean"
  else
    rc=$?
    echo "   FAILED (exit $rc); memcheck says:"
    sed 's/^/   /' "$log"
    status=1
  fi
done
exit $status
