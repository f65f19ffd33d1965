#!/usr/bin/env python3
"""Stand-in for rgm3800.py.

Appends one record to $FAKE_LOG (the name and each argument after a 0x1f byte). A -d DEVICE other
than usb: is opened for reading and writing first, as the tool opens its serial port; when that
fails it says so on stderr and exits 1.
  -d DEVICE trackx 0-   prints $FAKE_RGM_OUTPUT (unset: a small GPX) on stdout and $FAKE_RGM_ERROR on
                        stderr; exits $FAKE_RGM_STATUS (0). With $FAKE_SLEEP it writes its pid to
                        $FAKE_PIDFILE and sleeps that long first (in this process, no child).
  -d DEVICE erase all   prints each word of $FAKE_RGM_PROGRESS on a line of its own, a little apart;
                        exits 0.
"""
import os
import signal
import sys
import time

log = os.environ.get("FAKE_LOG")
if log:
    with open(log, "a", encoding="utf-8", errors="surrogateescape") as f:
        f.write("\x1f".join(["rgm3800.py"] + sys.argv[1:]) + "\n")

# $FAKE_SIGNAL "rgm3800.py:<SIGNAL>" (rgm3800.py:SEGV): ends this stand-in with that signal.
signalled, _, name = os.environ.get("FAKE_SIGNAL", "").partition(":")
if signalled == "rgm3800.py":
    os.kill(os.getpid(), getattr(signal, "SIG" + name))
    time.sleep(5)
    sys.exit(99)

args = sys.argv[1:]
if "-d" in args[:-1]:
    device = args[args.index("-d") + 1]
    if device != "usb:":
        try:
            open(device, "r+b").close()
        except OSError as error:
            sys.stderr.write("could not open port %s: %s\n" % (device, error))
            sys.exit(1)
if "trackx" in args:
    if os.environ.get("FAKE_SLEEP"):
        if os.environ.get("FAKE_PIDFILE"):
            with open(os.environ["FAKE_PIDFILE"], "w", encoding="utf-8") as f:
                f.write("%d\n" % os.getpid())
        time.sleep(float(os.environ["FAKE_SLEEP"]))
    sys.stdout.write(os.environ.get("FAKE_RGM_OUTPUT",
                                    '<?xml version="1.0"?><gpx version="1.0" creator="rgm"><trk><trkseg>'
                                    '<trkpt lat="1" lon="2"/></trkseg></trk></gpx>'))
    sys.stderr.write(os.environ.get("FAKE_RGM_ERROR", ""))
    sys.exit(int(os.environ.get("FAKE_RGM_STATUS", "0")))
if "erase" in args:
    for word in os.environ.get("FAKE_RGM_PROGRESS", "").split():
        print(word, flush=True)
        time.sleep(0.15)
    sys.exit(0)
sys.stderr.write("rgm3800.py: unknown command\n")
sys.exit(2)
