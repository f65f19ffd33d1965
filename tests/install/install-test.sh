#!/usr/bin/env bash
# install-test.sh <build dir> <application id> <qtpaths>
#
# Installs the build into a temporary prefix whose path has spaces, quotes, a dollar sign, a percent sign
# and a non-ASCII letter, checks the layout, the install's own manifest, the desktop entry, the metainfo
# and the icons, and starts the installed application as a desktop does, from its desktop entry (gio
# launch). Where an X display is there (./test runs under Xvfb), it starts it on X11 too and reads the
# icon of its window. Then moves the installed tree elsewhere and starts it through a link to its
# launcher, and installs once more into another prefix while the build's manifest is another user's.
# Each start is offscreen unless said otherwise, with a fresh home.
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
# Its state is read once: a process that ends meanwhile has none.
running() {
  local state
  state=$(sed "s/.*) //" "/proc/$1/stat" 2>/dev/null | cut -c1) || true
  [ -n "$state" ] && [ "$state" != Z ]
}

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
    export XDG_RUNTIME_DIR="$home/runtime" QT_QPA_PLATFORM="${APP_PLATFORM:-offscreen}"
    cd /
    exec "$@"
  ) >"$home/app.log" 2>&1 &
  local starter=$! started=""
  # The settings file is named after the bundle's CFBundleName: found only when the bundle is.
  local settings="$home/config/Trelvane/Trelvane.plist"
  pid=""
  local deadline=$((SECONDS + 300))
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
  grep -q "<key>daysUsed</key>" "$settings" 2>/dev/null || { cat "$home/app.log"; fail "no main window within 300 s"; }
  [ -n "$pid" ] || fail "no process runs $exe"
  [ -z "${ON_WINDOW:-}" ] || "$ON_WINDOW" "$pid"
  kill -TERM "$pid"
  # The application is the starter itself, or its child once gio has launched it.
  if [ "$pid" = "$starter" ]; then
    local status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || { cat "$home/app.log"; fail "exit status $status after SIGTERM"; }
  else
    [ -n "$started" ] || wait "$starter" || { cat "$home/app.log"; fail "$1 failed"; }
    local until=$((SECONDS + 120))
    while running "$pid" && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
    ! running "$pid" || fail "still running 120 s after SIGTERM"
  fi
  pid=""
}

# The sizes of the icon on the X11 window of process <pid> (_NET_WM_ICON: width, height, then the
# pixels, for each size), as "16x16 24x24 ...".
window_icon_sizes() {
  local window
  for window in $(xwininfo -root -children | awk '$1 ~ /^0x/ {print $1}'); do
    xprop -id "$window" _NET_WM_PID 2>/dev/null | grep -q "= $1\$" || continue
    xwininfo -id "$window" | grep -q "IsViewable" || continue
    xprop -id "$window" -notype 32c _NET_WM_ICON | python3 -c '
import sys
text = sys.stdin.read()
values = [int(v) for v in text.partition("=")[2].replace(",", " ").split()] if "=" in text else []
sizes, i = [], 0
while i + 1 < len(values):
    sizes.append("%dx%d" % (values[i], values[i + 1]))
    i += 2 + values[i] * values[i + 1]
print(" ".join(sizes))'
    return
  done
}
icon_sizes=""
note_icon_sizes() { icon_sizes=$(window_icon_sizes "$1"); }

p="$work/Programme \"GPS\" \$HOME ü 100%"
# Stripped, as the README installs.
cmake --install "$build" --prefix "$p" --component Unspecified --strip >"$work/install.log" \
  || { cat "$work/install.log"; fail "install"; }

# The install's own manifest lists every file and link it put below the prefix, itself too.
own_manifest="$p/lib/trelvane/install_manifest.txt"
[ -f "$own_manifest" ] || fail "the install has no manifest of its own"
diff <(sort "$own_manifest") <(find "$p" ! -type d | sort) || fail "the install's manifest is not what it installed"

# The bundle, the launcher and GPSBabel.
bundle="$p/lib/trelvane"
for f in Info.plist share/resources/GPSPresets.plist share/resources/UserDefaults.plist share/resources/AppIcon.png \
    share/resources/translations/GPSPresets_en.qm; do
  [ -f "$bundle/$f" ] || fail "missing $bundle/$f"
done
[ -x "$bundle/bin/trelvane" ] || fail "no executable in the bundle"
! readelf -S "$bundle/bin/trelvane" | grep -q '\.symtab' || fail "the installed executable is not stripped"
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
# A homepage only where the bundle has a web address, and then that one.
website=$(grep -A1 "<key>TRVWebsiteURL</key>" "$bundle/Info.plist" | sed -n 's:.*<string>\(.*\)</string>.*:\1:p')
if [ -z "$website" ]; then
  ! grep -q "<url" "$metainfo" || fail "the metainfo names a web address the bundle does not have"
else
  grep -qF "<url type=\"homepage\">$website</url>" "$metainfo" || fail "the metainfo's homepage is not $website"
fi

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

# On X11 the window carries the application icon: the theme's (rendered at several of its sizes) where
# the prefix's share folder is among the desktop's data folders, else the bundle's AppIcon.png (256 px).
if [ -n "${DISPLAY:-}" ]; then
  XDG_DATA_DIRS="$p/share:/usr/share" APP_PLATFORM=xcb ON_WINDOW=note_icon_sizes \
    start_app "$work/home-x11" "$bundle/bin/trelvane" "$bundle/bin/trelvane"
  [ "$(wc -w <<<"$icon_sizes")" -gt 1 ] && [[ " $icon_sizes " == *" 32x32 "* ]] \
    || fail "window icon sizes '$icon_sizes', not the theme icon's"
  # No data folder with icons at all, whatever else the machine has installed.
  XDG_DATA_DIRS="$work/no-share" APP_PLATFORM=xcb ON_WINDOW=note_icon_sizes \
    start_app "$work/home-x11-bundle" "$bundle/bin/trelvane" "$bundle/bin/trelvane"
  [ "$icon_sizes" = "256x256" ] || fail "window icon sizes '$icon_sizes', not the bundle's AppIcon.png"
else
  echo "no X display: the window icon is not checked"
fi

# Start the moved tree through a link to its launcher.
moved="$work/moved ü"
mv "$p" "$moved"
mkdir -p "$work/home/bin"
ln -s "$moved/bin/trelvane" "$work/home/bin/trelvane"
start_app "$work/home" "$moved/lib/trelvane/bin/trelvane" "$work/home/bin/trelvane"
echo "installed application reached its main window"

# Another install after one by another user (sudo cmake --install, then one for ~/.local), whose manifest
# in the build folder this one may not write: it still succeeds, with a manifest of its own, and leaves
# the first install's alone. Root plays the user, without its power over others' files; the manifest is
# nobody's (an ordinary user cannot give a file away: then this part is left out).
if [ "$(id -u)" -eq 0 ]; then
  printf '%s\n' "$moved/bin/trelvane" >"$manifest"
  chown 65534 "$manifest"
  chmod 644 "$manifest"
  cp "$moved/lib/trelvane/install_manifest.txt" "$work/first-manifest"
  second="$work/second prefix"
  setpriv --bounding-set=-dac_override,-dac_read_search,-fowner -- \
    cmake --install "$build" --prefix "$second" --component Unspecified >"$work/install2.log" 2>&1 \
    || { cat "$work/install2.log"; fail "an install after another user's fails"; }
  diff <(sort "$second/lib/trelvane/install_manifest.txt") <(find "$second" ! -type d | sort) \
    || fail "the second install's manifest is not what it installed"
  cmp -s "$work/first-manifest" "$moved/lib/trelvane/install_manifest.txt" || fail "the first install's manifest changed"
else
  echo "not root: an install after another user's is not checked"
fi
