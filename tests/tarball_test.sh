#!/usr/bin/env bash
# Makes the tarball of a cross build for another processor's Linux, as
# `cpack -G TGZ` does for a user, and checks what it holds: the static
# romlink, which runs and tells its version, its manual page, its bash
# completion and the licence.
# Usage: tarball_test.sh BUILD_DIR CPACK VERSION PROCESSOR
set -euo pipefail
build=$1 cpack=$2 version=$3 processor=$4

source "$(dirname "$0")/script_helpers.sh" tarball

(cd "$build" && "$cpack" -G TGZ -B "$scratch/package" >/dev/null)
name=romlink-$version-linux-$processor
tarball=$scratch/package/$name.tar.gz
[ -f "$tarball" ] || fail "no $name.tar.gz"
tar -xzf "$tarball" -C "$scratch"
top=$scratch/$name
for file in bin/romlink share/man/man1/romlink.1.gz \
  share/bash-completion/completions/romlink share/doc/romlink/LICENSE \
  share/doc/romlink/copyright; do
  [ -f "$top/$file" ] || fail "the tarball lacks $file"
done
grep -q "MIT License" "$top/share/doc/romlink/LICENSE" ||
  fail "the licence is not the MIT licence"
# Linked statically: it asks for no program interpreter and no library.
if readelf -l "$top/bin/romlink" | grep -q "Requesting program interpreter"; then
  fail "romlink is not linked statically"
fi
got=$("$top/bin/romlink" --version)
[ "$got" = "romlink $version" ] || fail "romlink --version says: $got"
echo "$name.tar.gz holds what it should"
