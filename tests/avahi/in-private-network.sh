#!/usr/bin/env bash
# Runs a command in a private network and mount namespace that holds its own system bus and an Avahi
# daemon on the loopback interface only; nothing reaches the host's network or its daemons.
#   in-private-network.sh <command> [args...]
# Without root, or where no namespace can be made, the command runs as it is with
# TRELVANE_AVAHI_SKIP set to the reason.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    TRELVANE_AVAHI_SKIP="needs root to make a private network namespace" exec "$@"
  fi
  for tool in unshare ip dbus-daemon avahi-daemon avahi-publish; do
    if ! command -v "$tool" >/dev/null; then
      TRELVANE_AVAHI_SKIP="$tool is not installed" exec "$@"
    fi
  done
  if ! unshare -n -m --fork true 2>/dev/null; then
    TRELVANE_AVAHI_SKIP="cannot make a private network namespace here" exec "$@"
  fi
  exec unshare -n -m --fork "$0" --inside "$@"
fi
shift

dir=$(mktemp -d /tmp/trelvane-avahi.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ip link set lo up
ip link set lo multicast on
# A private /run: the daemon's pid file and socket, and no way to the host's system bus.
mount -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon /run/dbus

cat >"$dir/system.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$dir/system.conf" --nofork --nopidfile --print-address=3 3>"$dir/address" &
pids+=($!)
for _ in $(seq 600); do [ -s "$dir/address" ] && break; sleep 0.1; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket"

cat >"$dir/avahi-daemon.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-addresses=yes
[reflector]
[rlimits]
EOF
export TRELVANE_AVAHI_CONF="$dir/avahi-daemon.conf"
avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$TRELVANE_AVAHI_CONF" \
  >"$dir/avahi.log" 2>&1 &
pids+=($!)
echo "$!" >"$dir/avahi.pid"
export TRELVANE_AVAHI_PIDFILE="$dir/avahi.pid"
for _ in $(seq 1200); do
  if dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState \
      2>/dev/null | grep -q 'int32 2'; then
    break
  fi
  sleep 0.1
done

set +e
"$@"
status=$?
set -e
if [ "$status" -ne 0 ]; then
  echo "--- avahi-daemon log" >&2
  cat "$dir/avahi.log" >&2
fi
exit "$status"
