#!/usr/bin/env bash
# Builds the Debian package from a build directory, unpacks it into a
# scratch root as dpkg would install it, and checks what a user gets: the
# installed romlink builds the sample, and the installed manual page
# renders without a warning and names the package's version.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR CPACK VERSION
set -euo pipefail
build=$1 source=$2 cpack=$3 version=$4

scratch=$(mktemp -d "${TMPDIR:-/tmp}/romlink-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && "$cpack" -G DEB -B "$scratch/package" >/dev/null)
deb=$(echo "$scratch"/package/romlink_*.deb)
[ -f "$deb" ] || { echo "no package made"; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = romlink ]
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  { echo "package version $(dpkg-deb -f "$deb" Version), not $version"; exit 1; }
dpkg-deb -x "$deb" "$scratch/root"

romlink=$scratch/root/usr/bin/romlink
manual=$scratch/root/usr/share/man/man1/romlink.1.gz
[ -x "$romlink" ] && [ -f "$manual" ]

"$romlink" --beg "$build/sample/sample-stub" --rom "$build/sample/sample.rom" \
  --end "$source/sample/end.bin" --csv "$source/sample/patches.csv" \
  "$scratch/game" >/dev/null
"$scratch/game" | grep -q "checksum: 07e576cc" ||
  { echo "the installed romlink built a wrong sample"; exit 1; }

warnings=$(zcat "$manual" | groff -man -ww -z 2>&1)
[ -z "$warnings" ] || { echo "groff: $warnings"; exit 1; }
zcat "$manual" | grep -q "romlink $version" ||
  { echo "the manual page does not name version $version"; exit 1; }
if command -v man >/dev/null; then
  MANWIDTH=80 man -l "$manual" 2>&1 >/dev/null | grep . && exit 1
fi
echo "package romlink $version installs and builds the sample"
