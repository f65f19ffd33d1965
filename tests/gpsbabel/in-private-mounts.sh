#!/bin/sh
# Runs a test in a mount namespace of its own, so that the file systems it mounts are seen by it
# alone and go with it. Where that cannot be had (not root), the test runs as it is and skips the
# cases that need a mount.
if unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private "$@"
fi
exec "$@"
