#!/usr/bin/env bash
# Makes the Windows zip from a Windows build tree, as `cpack -G ZIP` does
# for a user, and checks what it holds: romlink.exe, which runs and tells
# its version, the README, the licence and the manual page as HTML.
# Usage: zip_test.sh BUILD_DIR CPACK VERSION
set -euo pipefail
build=$1 cpack=$2 version=$3

source "$(dirname "$0")/script_helpers.sh" zip
need unzip wine

(cd "$build" && "$cpack" -G ZIP -B "$scratch/package" >/dev/null)
zip=$scratch/package/romlink-$version-win64.zip
[ -f "$zip" ] || fail "no romlink-$version-win64.zip"
(cd "$scratch" && unzip -q "$zip")
top=$scratch/romlink-$version-win64
for file in romlink.exe README.md LICENSE romlink.html; do
  [ -f "$top/$file" ] || fail "the zip lacks $file"
done
grep -q "MIT License" "$top/LICENSE" || fail "the licence is not the MIT licence"
grep -q "romlink $version" "$top/romlink.html" ||
  fail "the manual page does not name version $version"
got=$(WINEDEBUG=-all wine "$top/romlink.exe" --version | tr -d '\r')
[ "$got" = "romlink $version" ] || fail "romlink.exe --version says: $got"
echo "romlink-$version-win64.zip holds what it should"
