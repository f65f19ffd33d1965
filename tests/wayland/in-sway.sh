#!/usr/bin/env bash
# Runs a command as a client of a headless sway compositor (Wayland), started for it alone.
#   in-sway.sh <command> [args...]
# sway refuses to run as root: as root it runs as the user nobody with a HOME and an
# XDG_RUNTIME_DIR of its own; the command stays root and reaches the compositor through the
# runtime folder. Where sway is missing or does not start, the command runs as it is with
# TRELVANE_WAYLAND_SKIP set to the reason.
set -euo pipefail

if ! command -v sway >/dev/null; then
  TRELVANE_WAYLAND_SKIP="sway is not installed" exec "$@"
fi

dir=$(mktemp -d /tmp/trelvane-sway.XXXXXX)
chmod 755 "$dir"
mkdir -p "$dir/run" "$dir/home"
chmod 700 "$dir/run"
cat >"$dir/config" <<CONF
output HEADLESS-1 resolution 1280x1024
CONF
chmod 644 "$dir/config"

runas=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody "$dir/run" "$dir/home"
  runas=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

"${runas[@]}" env -i PATH=/usr/bin:/bin HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" \
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  sway -c "$dir/config" >"$dir/sway.log" 2>&1 &
pid=$!

for _ in $(seq 1 600); do
  socket=$(ls "$dir/run" 2>/dev/null | grep -E '^wayland-[0-9]+$' | head -n1 || true)
  [ -n "$socket" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "${socket:-}" ]; then
  reason="sway did not start: $(tail -n 3 "$dir/sway.log" | tr '\n' ' ')"
  TRELVANE_WAYLAND_SKIP="$reason" "$@"
  exit $?
fi

# The compositor's control socket, for swaymsg in the tests.
ipc=$(ls "$dir/run" 2>/dev/null | grep -E '^sway-ipc\..*\.sock$' | head -n1 || true)
[ -n "$ipc" ] && export SWAYSOCK="$dir/run/$ipc"
export XDG_RUNTIME_DIR="$dir/run" WAYLAND_DISPLAY="$socket" QT_QPA_PLATFORM=wayland
unset DISPLAY
"$@"
