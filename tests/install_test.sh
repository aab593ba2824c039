#!/usr/bin/env bash
# Installs a build tree into a scratch prefix, as `cmake --install` does
# for a user, and checks what they get: the installed romlink builds the
# sample and tells its version, and the manual page renders without a
# word from groff, man or mandoc's linter and names that version.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 source=$2 version=$3

source "$(dirname "$0")/script_helpers.sh" install
need groff mandoc man

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

romlink=$prefix/bin/romlink
manual=$prefix/share/man/man1/romlink.1.gz
[ -x "$romlink" ] || fail "no executable romlink installed"
[ -f "$manual" ] || fail "no manual page installed"
for file in share/bash-completion/completions/romlink \
  share/doc/romlink/copyright share/doc/romlink/changelog.gz; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ "$("$romlink" --version)" = "romlink $version" ] ||
  fail "the installed romlink does not say version $version"

"$romlink" --beg "$build/sample/sample-stub" --rom "$build/sample/sample.rom" \
  --end "$source/sample/end.bin" --csv "$source/sample/patches.csv" \
  "$scratch/game" >/dev/null
"$scratch/game" | grep -q "checksum: 07e576cc" ||
  fail "the installed romlink built a wrong sample"

warnings=$(zcat "$manual" | groff -man -ww -z 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"
warnings=$(zcat "$manual" | mandoc -Tlint 2>&1) || true
[ -z "$warnings" ] || fail "mandoc: $warnings"
zcat "$manual" | grep -q "romlink $version" ||
  fail "the manual page does not name version $version"
warnings=$(MANWIDTH=80 man -l "$manual" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man: $warnings"
echo "romlink $version installs whole"
