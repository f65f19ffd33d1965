#!/usr/bin/env bash
# scripts-test.sh <source dir>
#
# ./run, scripts/build and scripts/install-deps on a copy of them, with stand-ins for cmake, dpkg-query,
# apt-get and sudo on PATH: what they report when a step fails, what the package stamp records, and
# that two builds of one preset never run at once.
set -euo pipefail
src="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree="$work/tree"
mkdir -p "$tree/scripts" "$work/bin"
cp "$src/run" "$tree/"
cp "$src/scripts/build" "$src/scripts/install-deps" "$tree/scripts/"
export FAKE="$work/state"
mkdir -p "$FAKE"

# cmake: configuring writes build.ninja, building "builds"; each marks the build folder busy meanwhile,
# notes any other run it meets there, and holds on until $FAKE/gate exists. A target named "broken" fails.
cat >"$work/bin/cmake" <<'SH'
#!/usr/bin/env bash
mkdir "$FAKE/busy" 2>/dev/null || echo "$*" >>"$FAKE/overlap"
while [ ! -e "$FAKE/gate" ]; do sleep 0.05; done
case "$1" in
  --preset) mkdir -p "build/$2" && : >"build/$2/build.ninja" ;;
  --build) echo "$*" >>"$FAKE/builds" ;;
esac
rmdir "$FAKE/busy" 2>/dev/null || true
[[ " $* " != *" broken "* ]]
SH
# dpkg-query -W -f=... <package>: installed when listed in $FAKE/installed.
cat >"$work/bin/dpkg-query" <<'SH'
#!/usr/bin/env bash
echo "${@: -1}" >>"$FAKE/queried"
grep -qx -- "${@: -1}" "$FAKE/installed" 2>/dev/null && printf 'install ok installed'
true
SH
# apt-get install: adds the packages, or fails when $FAKE/apt-fails exists.
cat >"$work/bin/apt-get" <<'SH'
#!/usr/bin/env bash
args=()
for a in "$@"; do [[ "$a" == -* || "$a" == DPkg::* ]] || args+=("$a"); done
[ "${args[0]}" = install ] || exit 0
[ -e "$FAKE/apt-fails" ] && exit 100
printf '%s\n' "${args[@]:1}" >>"$FAKE/installed"
SH
printf '#!/usr/bin/env bash\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH"
touch "$FAKE/gate"
cd "$tree"
stamp="$tree/build/install-deps.stamp"

# A failed package install fails the script and leaves no stamp: the next call tries again.
touch "$FAKE/apt-fails"
if scripts/install-deps >/dev/null 2>&1; then fail "install-deps succeeded while apt-get failed"; fi
[ ! -e "$stamp" ] || fail "a stamp was written although the install failed"
rm "$FAKE/apt-fails"
scripts/install-deps >/dev/null || fail "install-deps"
[ -s "$stamp" ] || fail "no stamp after a complete install"
# With the stamp in place nothing is asked; a changed list is checked again and its new package installed.
: >"$FAKE/queried"
scripts/install-deps >/dev/null || fail "install-deps with its stamp"
[ ! -s "$FAKE/queried" ] || fail "the packages were checked again although the list is the same"
sed -i 's/^packages=($/packages=(\n  trelvane-new-package/' scripts/install-deps
grep -q trelvane-new-package scripts/install-deps || fail "the test could not change the list"
scripts/install-deps >/dev/null || fail "install-deps after the list changed"
grep -qx trelvane-new-package "$FAKE/installed" || fail "a package added to the list was not installed"

# A second build of a preset started while the first configures a tree not configured yet: it waits for
# the first to end, and both succeed.
rm -rf build/dev "$FAKE/gate"
scripts/build dev a >"$work/first.log" 2>&1 &
first=$!
for _ in $(seq 6000); do [ -d "$FAKE/busy" ] && break; sleep 0.05; done
[ -d "$FAKE/busy" ] || fail "the first build did not start"
scripts/build dev b >"$work/second.log" 2>&1 &
second=$!
for _ in $(seq 6000); do
  grep -q "Waiting for another build" "$work/second.log" && break
  [ -e "$FAKE/overlap" ] && break
  sleep 0.05
done
touch "$FAKE/gate"
wait "$first" || fail "the first build failed: $(cat "$work/first.log")"
wait "$second" || fail "the second build failed: $(cat "$work/second.log")"
[ ! -e "$FAKE/overlap" ] || fail "two builds ran in build/dev at once: $(cat "$FAKE/overlap")"
[ "$(wc -l <"$FAKE/builds")" -eq 2 ] || fail "not both builds ran"
grep -q "Waiting for another build" "$work/second.log" || fail "the waiting build said nothing"

# ./run stops at a failed build: it fails and starts nothing.
mkdir -p build/dev/Trelvane/bin
printf '#!/bin/sh\ntouch "%s/started"\n' "$FAKE" >build/dev/Trelvane/bin/trelvane
chmod +x build/dev/Trelvane/bin/trelvane
sed -i 's/build dev trelvane/build dev broken/' run
status=0
./run >/dev/null 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "./run reported success after a failed build"
[ ! -e "$FAKE/started" ] || fail "./run started the application after a failed build"
echo "scripts checked"
