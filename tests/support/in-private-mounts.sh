#!/usr/bin/env bash
# Runs a command in a private mount namespace, so that the mounts it makes are seen by no one else
# and go with it.
#   in-private-mounts.sh <command> [args...]
# Without root, or where no namespace can be made, the command runs as it is with
# TRELVANE_MOUNTS_SKIP set to the reason.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  TRELVANE_MOUNTS_SKIP="needs root to mount in a private mount namespace" exec "$@"
fi
if ! unshare -m --propagation private true 2>/dev/null; then
  TRELVANE_MOUNTS_SKIP="cannot make a private mount namespace here" exec "$@"
fi
exec unshare -m --propagation private "$@"
