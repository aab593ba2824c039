#!/usr/bin/env bash
# The output's directory is made append-only while romlink is under way,
# just before its new file is to take the output's name (held there by
# held_run): the directory then lets no name go, so that the rename is
# refused and the new file cannot be removed. The shell's `cat IMAGE
# >d/out` writes into the old file, which the directory allows; romlink
# must leave the image there too, and fail naming the new file it could
# not remove. Setting the flag needs root.
# Usage: append_only_directory_test.sh ROMLINK HELD_RUN
set -euo pipefail
romlink=$1
held_run=$2

source "$(dirname "$0")/script_helpers.sh" append-only
need chattr cmp find
need_root "make a directory append-only"

work=$scratch/work
mkdir -p "$work/d"
trap 'chattr -a "$work/d" 2>/dev/null || true; rm -rf "$scratch"' EXIT
if ! chattr +a "$work/d" 2>"$scratch/chattr.log"; then
  echo "SKIPPED: the file system of ${TMPDIR:-/tmp} has no append-only flag: $(cat "$scratch/chattr.log")"
  exit 77
fi
chattr -a "$work/d"

head -c 3000 /dev/urandom >"$scratch/b"
head -c 4096 /dev/urandom >"$scratch/r"
printf 'offset,offset,value\n' >"$scratch/c"
cat "$scratch/b" "$scratch/r" >"$scratch/image"
printf 'the old output\n' >"$work/d/out"

status=0
(cd "$work" && exec "$held_run" renamed "chattr +a d" \
  "$romlink" --beg "$scratch/b" --rom "$scratch/r" --csv "$scratch/c" d/out) \
  >/dev/null 2>"$scratch/err" || status=$?
if [ "$status" = 77 ]; then
  echo "SKIPPED: $(cat "$scratch/err")"
  exit 77
fi
[ "$status" != 125 ] || fail "$(cat "$scratch/err")"

what="a directory made append-only as the new file takes the output's name"
strays=$(cd "$work" && find d -name 'out.romlink-*')
[ "$(echo "$strays" | wc -w)" = 1 ] || fail "$what: romlink left: $strays"
[ "$status" = 1 ] || fail "$what: romlink ended with status $status: $(cat "$scratch/err")"
[ "$(cat "$scratch/err")" = "Unable to remove temporary file $strays: Operation not permitted" ] ||
  fail "$what: romlink said: $(cat "$scratch/err")"
cmp -s "$work/d/out" "$scratch/image" ||
  fail "$what: d/out holds $(stat -c %s "$work/d/out") bytes, not the image"
echo "ok: $what: the image is in d/out, and the new file left is named"
