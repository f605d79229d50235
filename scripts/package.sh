#!/usr/bin/env bash
# Builds the Debian package (Release, CPack's DEB generator) and checks it:
# its contents with dpkg-deb -c, lintian (any error fails; warnings are
# shown), and, only when CI=true (a throw-away machine), installs it with
# apt-get, runs the installed program's console commands from /opt and
# removes it again. The package must leave the service neither enabled nor
# started.
#   bash scripts/package.sh [build folder]    default: build-pkg
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-pkg}
jobs=$(nproc)
deb="$build/tarnwey-print_0.2.6_amd64.deb"

echo "== package: build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_TESTS=OFF -DTP_BENCH=OFF >/dev/null
ninja -C "$build" -j "$jobs" tarnwey-print package-files
rm -f "$deb"
(cd "$build" && cpack -G DEB >/dev/null)
test -f "$deb"

echo "== package: contents"
contents=$(dpkg-deb -c "$deb")
echo "$contents"
for f in ./opt/tarnwey-print/tarnwey-print ./opt/tarnwey-print/tarnwey-pagecount ./lib/systemd/system/tarnwey-print.service \
         ./usr/share/man/man1/tarnwey-print.1.gz ./usr/share/doc/tarnwey-print/copyright; do
  if ! grep -q " $f\$" <<<"$contents"; then
    echo "package: $f is missing" >&2
    exit 1
  fi
done
if grep -q '/etc/systemd/system/' <<<"$contents"; then
  echo "package: it must not enable the service" >&2
  exit 1
fi
dpkg-deb -f "$deb" Package Version Architecture Depends

echo "== package: lintian"
# Errors fail the step; warnings and notes are printed for the record.
lintian --fail-on error --display-info "$deb"

if [ "${CI:-}" = true ]; then
  echo "== package: install, run from /opt, remove (CI only)"
  export DEBIAN_FRONTEND=noninteractive
  if dpkg-query -W -f='${Status}' tarnwey-print 2>/dev/null | grep -q 'ok installed'; then
    echo "package: tarnwey-print is already installed on this computer; not touching it" >&2
    exit 1
  fi
  apt-get install -y -qq "./$deb" >/dev/null
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  /opt/tarnwey-print/tarnwey-print -help 2>&1 | grep -q 'Usage: tarnwey-print'
  /opt/tarnwey-print/tarnwey-print -config "$tmp/tarnwey-print.json" hash-pin 1234 | grep -Eq '^[0-9a-f]{64}$'
  status=0
  /opt/tarnwey-print/tarnwey-print -config "$tmp/tarnwey-print.json" frobnicate 2>"$tmp/err" || status=$?
  test "$status" = 1
  grep -q 'tarnwey-print: unknown command "frobnicate"' "$tmp/err"
  if [ -e /etc/systemd/system/multi-user.target.wants/tarnwey-print.service ]; then
    echo "package: the service was enabled by the package" >&2
    exit 1
  fi
  apt-get purge -y -qq tarnwey-print >/dev/null
  if [ -e /opt/tarnwey-print/tarnwey-print ] || dpkg-query -W tarnwey-print >/dev/null 2>&1; then
    echo "package: tarnwey-print was not removed" >&2
    exit 1
  fi
  echo "package: installed, ran and removed cleanly"
fi
