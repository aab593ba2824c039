#!/usr/bin/env bash
# The output's directory is moved away, and a new, empty one made under
# its name, while romlink is under way (held there by held_run). The
# shell's `cat IMAGE >d/out` would have opened d/out at the start and
# written the image into that file, wherever its directory went; romlink
# must do the same: the image goes to the moved directory's out, the new
# directory stays empty, and no new file of romlink's is left anywhere.
# Ended by a signal instead, romlink leaves the old output whole and
# removes its new file from the moved directory; a signal that comes as
# the new file takes the output's name lets the run complete.
# Usage: swapped_directory_test.sh ROMLINK HELD_RUN
set -euo pipefail
romlink=$1
held_run=$2

source "$(dirname "$0")/script_helpers.sh" swapped-directory

head -c 3000 /dev/urandom >"$scratch/b"
head -c 4096 /dev/urandom >"$scratch/r"
printf 'offset,offset,value\n' >"$scratch/c"
cat "$scratch/b" "$scratch/r" >"$scratch/image"
printf 'the old output\n' >"$scratch/old"

# Each case: where romlink is held (once its new file is created, or just
# before that file is renamed), whether the output then also gains a
# second name (so that the image must go into it in place), the signal
# romlink is then sent, if any, and how it must end, with what left in
# d.old/out.
cases=(
  "created no none 0 image"
  "renamed no none 0 image"
  "created yes none 0 image"
  "created no TERM 143 old"
  "renamed no TERM 0 image"
)

for row in "${cases[@]}"; do
  read -r moment second signal expected_status expected <<<"$row"
  what="held once its new file is $moment, then sent no signal"
  number=0
  if [ "$signal" != none ]; then
    what="held once its new file is $moment, then sent SIG$signal"
    number=$(kill -l "$signal")
  fi
  change="mv d d.old && mkdir d"
  if [ "$second" = yes ]; then
    change="$change && ln d.old/out d.old/out2"
    what="$what, the output given a second name"
  fi
  work=$scratch/work
  rm -rf "$work"
  mkdir -p "$work/d"
  cp "$scratch/old" "$work/d/out"

  status=0
  (cd "$work" && exec "$held_run" --signal "$number" "$moment" "$change" \
    "$romlink" --beg "$scratch/b" --rom "$scratch/r" --csv "$scratch/c" d/out) \
    >/dev/null 2>"$scratch/err" || status=$?
  if [ "$status" = 77 ]; then
    echo "SKIPPED: $(cat "$scratch/err")"
    exit 77
  fi
  [ "$status" != 125 ] || fail "$what: $(cat "$scratch/err")"

  [ "$status" = "$expected_status" ] ||
    fail "$what: romlink ended with status $status, not $expected_status:" \
      "$(cat "$scratch/err")"
  if [ "$expected_status" = 0 ]; then
    [ ! -s "$scratch/err" ] || fail "$what: romlink said: $(cat "$scratch/err")"
  fi
  for name in out out2; do
    [ "$name" = out ] || [ "$second" = yes ] || continue
    cmp -s "$work/d.old/$name" "$scratch/$expected" ||
      fail "$what: d.old/$name holds $(stat -c %s "$work/d.old/$name") bytes," \
        "not the ${expected/old/old output}"
  done
  left=$(ls -A "$work/d")
  [ -z "$left" ] || fail "$what: the new directory d holds: $left"
  strays=$(find "$work" -name '*.romlink-*')
  [ -z "$strays" ] || fail "$what: romlink left $strays"
  echo "ok: $what: d.old/out holds the ${expected/old/old output}, d is empty"
done
