#!/usr/bin/env bash
# install-test.sh <build dir> <application id> <qtpaths>
#
# Installs the build into a temporary prefix, checks the layout, the desktop entry, the metainfo and the
# icons, then moves the installed tree elsewhere and starts it through a link to its launcher, offscreen,
# with a fresh home. The application has reached its main window once its activity counter has stored
# "daysUsed": that runs on the event loop after the window is shown, and it waits while any alert is up.
set -euo pipefail
build="$1" id="$2" qtpaths="$3"
work=$(mktemp -d)
pid=""
# cmake --install rewrites the build's install manifest: keep the one of a real install, uninstalling uses it.
manifest="$build/install_manifest.txt"
[ -f "$manifest" ] && cp -p "$manifest" "$work/manifest"
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  if [ -f "$work/manifest" ]; then cp -p "$work/manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
p="$work/prefix"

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
grep -qx "Exec=trelvane" "$desktop" || fail "desktop entry starts something else"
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

# Start the moved tree through a link to its launcher.
mv "$p" "$work/moved"
mkdir -p "$work/home/bin"
ln -s "$work/moved/bin/trelvane" "$work/home/bin/trelvane"
unset TRELVANE_BUNDLE
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
mkdir -m 700 "$XDG_RUNTIME_DIR"
cd /
"$work/home/bin/trelvane" >"$work/app.log" 2>&1 &
pid=$!
# The settings file is named after the bundle's CFBundleName: found only when the bundle is.
settings="$XDG_CONFIG_HOME/Trelvane/Trelvane.plist"
for _ in $(seq 300); do
  grep -q "<key>daysUsed</key>" "$settings" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/app.log"; fail "the installed application ended before its main window"; }
  sleep 0.1
done
grep -q "<key>daysUsed</key>" "$settings" 2>/dev/null || { cat "$work/app.log"; fail "no main window within 30 s"; }
[ "$(readlink "/proc/$pid/exe")" = "$work/moved/lib/trelvane/bin/trelvane" ] || fail "another executable runs"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || { cat "$work/app.log"; fail "exit status $status after SIGTERM"; }
echo "installed application reached its main window"
