# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Shared by the tests beside it (sourced).
set -eu
unit=casing-sim.service
casd=com.vorn.OpenCasingDetection
io2d=com.vorn.IOControl.State

fail() { echo "FAIL: $*" >&2; exit 1; }
say() { echo "  $*"; }

# Each test leaves the testbed as it found it: the unit stopped again if it
# was, no drop-in of ours. A test's own cleanup goes in test_cleanup.
test_cleanup() { :; }
unit_was_active=$(systemctl is-active "$unit" || true)
restore_testbed() {
  test_cleanup
  if [ -d /run/systemd/system/$unit.d ]; then
    rm -rf /run/systemd/system/$unit.d
    systemctl daemon-reload
  fi
  if [ "$unit_was_active" != active ] && [ "$(systemctl is-active "$unit" || true)" != inactive ]; then
    systemctl stop "$unit" || true
    systemctl reset-failed "$unit" 2>/dev/null || true
  fi
}
trap restore_testbed EXIT

# true or false: whether NAME has an owner on the system bus.
has_owner() {
  busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
    NameHasOwner s "$1" | grep -q true
}
owner_pid() {
  local reply
  reply=$(busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
    GetConnectionUnixProcessID s "$1")
  echo "${reply#u }"
}
main_pid() { systemctl show -p MainPID --value "$unit"; }

# Waits up to 60 s for a command to succeed.
wait_for() {
  local _
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.1
  done
  fail "not within 60 s: $*"
}
both_names_owned() { has_owner "$casd" && has_owner "$io2d"; }
no_name_owned() { ! has_owner "$casd" && ! has_owner "$io2d"; }

start_unit() {
  systemctl start "$unit"
  wait_for both_names_owned
}

# The unit serving another shipped scenario, until reset_scenario.
use_scenario() {
  mkdir -p /run/systemd/system/$unit.d
  cat >/run/systemd/system/$unit.d/scenario.conf <<CONF
[Service]
ExecStart=
ExecStart=/usr/bin/casing-sim --address=unix:path=/run/dbus/system_bus_socket --scenario=/usr/share/velk-casing/scenarios/$1
CONF
  systemctl daemon-reload
  systemctl restart "$unit"
  wait_for both_names_owned
}
reset_scenario() {
  rm -rf /run/systemd/system/$unit.d
  systemctl daemon-reload
  systemctl restart "$unit"
  wait_for both_names_owned
}

# Which system bus runs.
system_bus() {
  case "$(systemctl show -p Id --value dbus.service)" in
    dbus-broker.service) echo dbus-broker ;;
    *) echo dbus-daemon ;;
  esac
}
