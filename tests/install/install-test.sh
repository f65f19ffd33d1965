#!/usr/bin/env bash
# install-test.sh <build dir> <application id> <qtpaths>
#
# Installs the build into a temporary prefix whose path has spaces, quotes, a dollar sign and a
# non-ASCII letter, checks the layout, the desktop entry, the metainfo and the icons, and starts the
# installed application as a desktop does, from its desktop entry (gio launch). Then moves the installed
# tree elsewhere and starts it through a link to its launcher. Each start is offscreen, with a fresh home.
# The application has reached its main window once its activity counter has stored "daysUsed": that
# runs on the event loop after the window is shown, and it waits while any alert is up.
set -euo pipefail
build="$1" id="$2" qtpaths="$3"
work=$(mktemp -d)
pid=""
# Installed as the one component every rule belongs to, so that cmake --install writes its manifest as
# install_manifest_Unspecified.txt and leaves the build's install_manifest.txt alone: that one lists the
# files of a real install (uninstalling uses it), and after `sudo cmake --install` it is root's.
manifest="$build/install_manifest_Unspecified.txt"
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -f "$manifest"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Whether process <pid> runs: not ended, and not ended but unreaped (an orphan waits for its new parent).
running() { [ -r "/proc/$1/stat" ] && [ "$(sed "s/.*) //" "/proc/$1/stat" | cut -c1)" != Z ]; }

# start_app <home> <executable> <command...>: runs the command in a fresh home, offscreen, waits for the
# process of <executable> to reach its main window, and ends it with SIGTERM.
start_app() {
  local home="$1" exe="$2" proc
  shift 2
  mkdir -p "$home/runtime"
  chmod 700 "$home/runtime"
  (
    unset TRELVANE_BUNDLE
    export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
    export XDG_RUNTIME_DIR="$home/runtime" QT_QPA_PLATFORM=offscreen
    cd /
    exec "$@"
  ) >"$home/app.log" 2>&1 &
  local starter=$! started=""
  # The settings file is named after the bundle's CFBundleName: found only when the bundle is.
  local settings="$home/config/Trelvane/Trelvane.plist"
  pid=""
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ -z "$pid" ]; then
      for proc in /proc/[0-9]*; do
        [ "$proc/exe" -ef "$exe" ] && pid="${proc#/proc/}" && break
      done
      # A starter that failed before the application ran (gio launch refusing the entry) ends the wait.
      if [ -z "$pid" ] && [ -z "$started" ] && ! running "$starter"; then
        wait "$starter" || { cat "$home/app.log"; fail "$1 failed"; }
        started=1
      fi
    fi
    [ -n "$pid" ] && grep -q "<key>daysUsed</key>" "$settings" 2>/dev/null && break
    if [ -n "$pid" ] && ! running "$pid"; then
      cat "$home/app.log"
      fail "the installed application ended before its main window"
    fi
    sleep 0.1
  done
  grep -q "<key>daysUsed</key>" "$settings" 2>/dev/null || { cat "$home/app.log"; fail "no main window within 30 s"; }
  [ -n "$pid" ] || fail "no process runs $exe"
  kill -TERM "$pid"
  # The application is the starter itself, or its child once gio has launched it.
  if [ "$pid" = "$starter" ]; then
    local status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || { cat "$home/app.log"; fail "exit status $status after SIGTERM"; }
  else
    [ -n "$started" ] || wait "$starter" || { cat "$home/app.log"; fail "$1 failed"; }
    for _ in $(seq 100); do running "$pid" || break; sleep 0.1; done
    ! running "$pid" || fail "still running 10 s after SIGTERM"
  fi
  pid=""
}

p="$work/Programme \"GPS\" \$HOME ü"
cmake --install "$build" --prefix "$p" --component Unspecified >"$work/install.log" \
  || { cat "$work/install.log"; fail "install"; }

# The bundle, the launcher and GPSBabel.
bundle="$p/lib/trelvane"
for f in Info.plist share/resources/GPSPresets.plist share/resources/UserDefaults.plist share/resources/AppIcon.png \
    share/resources/translations/GPSPresets_en.qm; do
  [ -f "$bundle/$f" ] || fail "missing $bundle/$f"
done
[ -x "$bundle/bin/trelvane" ] || fail "no executable in the bundle"
[ "$(readlink -f "$p/bin/trelvane")" = "$(readlink -f "$bundle/bin/trelvane")" ] || fail "launcher does not lead to the bundle"
"$bundle/libexec/gpsbabel/bin/gpsbabel" -V | grep -q "GPSBabel Version" || fail "GPSBabel in the bundle does not run"

# One identity: the bundle identifier names the desktop entry, the metainfo component and the icon.
grep -A1 "<key>CFBundleIdentifier</key>" "$bundle/Info.plist" | grep -q "<string>$id</string>" \
  || fail "CFBundleIdentifier is not $id"
desktop="$p/share/applications/$id.desktop"
metainfo="$p/share/metainfo/$id.metainfo.xml"
desktop-file-validate "$desktop" || fail "desktop entry"
appstreamcli validate --no-net "$metainfo" || fail "metainfo"
grep -qx "Icon=$id" "$desktop" || fail "desktop entry names another icon"
grep -q "<id>$id</id>" "$metainfo" || fail "metainfo has another id"
python3 -c 'import sys; sys.exit(sys.argv[2].encode("utf-16-le") not in open(sys.argv[1], "rb").read())' \
  "$bundle/bin/trelvane" "$id" || fail "the application names another desktop entry"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "metainfo launches something else"

icons="$p/share/icons/hicolor"
grep -q "<svg" "$icons/scalable/apps/$id.svg" || fail "no scalable icon"
for size in 16 24 32 48 64 128 256; do
  png="$icons/${size}x${size}/apps/$id.png"
  [ -f "$png" ] || fail "no ${size} px icon"
  # PNG header: width and height are the big-endian words at bytes 16 and 20.
  [ "$(od --endian=big -An -tu4 -j16 -N8 "$png" | tr -s ' ')" = " $size $size" ] || fail "$png is not $size px"
done

# Wayland sessions need Qt's Wayland platform plugin next to the others.
platforms="$("$qtpaths" --plugin-dir)/platforms"
[ -f "$platforms/libqwayland-generic.so" ] || fail "no Qt Wayland platform plugin in $platforms"

# A desktop starts the entry's Exec line with its own PATH, which need not hold the prefix's bin folder.
PATH=/usr/bin:/bin start_app "$work/home-desktop" "$bundle/bin/trelvane" gio launch "$desktop"

# Start the moved tree through a link to its launcher.
moved="$work/moved ü"
mv "$p" "$moved"
mkdir -p "$work/home/bin"
ln -s "$moved/bin/trelvane" "$work/home/bin/trelvane"
start_app "$work/home" "$moved/lib/trelvane/bin/trelvane" "$work/home/bin/trelvane"
echo "installed application reached its main window"
