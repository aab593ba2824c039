#!/usr/bin/env bash
# A file system that accepts a change of mode, owner or group without
# making it (bindfs with --chmod-ignore, --chown-ignore or --chgrp-ignore):
# a new file given the old output's mode, owner and group there would not
# have them, so the output must end as the shell's `cat IMAGE >OUTPUT`
# leaves it, the old file with its own, as seen both through the mount and
# in the directory beneath. Root rebuilds another user's output; mounting
# needs root too.
# Usage: ignored_owner_and_mode_test.sh ROMLINK
set -euo pipefail
romlink=$1

source "$(dirname "$0")/script_helpers.sh" ignored-changes
need bindfs umount cmp find
need_root "mount with bindfs and own files as others"

mounts=()
unmount_all() {
  local mount
  for mount in ${mounts[@]+"${mounts[@]}"}; do
    umount "$mount" || umount -l "$mount"
  done
  mounts=()
}
trap 'cd /; unmount_all; rm -rf "$scratch"' EXIT

head -c 3000 /dev/urandom >"$scratch/b"
head -c 4096 /dev/urandom >"$scratch/r"
printf 'offset,offset,value\n' >"$scratch/c"
cat "$scratch/b" "$scratch/r" >"$scratch/image"

# site NAME FLAG: the directory NAME/under holding the old output o, mode
# 644, of user 2001 and group 3000, mounted with bindfs FLAG at NAME/mnt.
site() {
  mkdir -p "$1/under" "$1/mnt"
  printf 'the old output\n' >"$1/under/o"
  chown 2001:3000 "$1/under/o"
  chmod 644 "$1/under/o"
  if ! bindfs "$2" "$1/under" "$1/mnt" 2>"$scratch/mount.log"; then
    echo "SKIPPED: cannot mount with bindfs here: $(cat "$scratch/mount.log")"
    exit 77
  fi
  mounts+=("$1/mnt")
}

# What is left of the output at a path: its mode, owner and group.
left_at() {
  stat -c '%a %u:%g' "$1"
}

expected="644 2001:3000"
for flag in --chmod-ignore --chown-ignore --chgrp-ignore; do
  shell=$scratch/shell$flag
  built=$scratch/romlink$flag
  site "$shell" "$flag"
  site "$built" "$flag"

  sh -c 'cat "$1" >"$2"' sh "$scratch/image" "$shell/mnt/o" ||
    fail "$flag: the shell's write failed"
  for path in "$shell/mnt/o" "$shell/under/o"; do
    [ "$(left_at "$path")" = "$expected" ] ||
      fail "$flag: the shell's write left $(left_at "$path") at $path"
  done

  status=0
  "$romlink" --beg "$scratch/b" --rom "$scratch/r" --csv "$scratch/c" \
    "$built/mnt/o" >/dev/null 2>"$scratch/err" || status=$?
  if [ "$status" != 0 ] || [ -s "$scratch/err" ]; then
    fail "$flag: romlink ended with status $status: $(cat "$scratch/err")"
  fi
  for place in mnt under; do
    left=$(left_at "$built/$place/o")
    [ "$left" = "$expected" ] ||
      fail "$flag: romlink left mode, owner and group $left in $place," \
        "the shell's write $expected"
    cmp -s "$built/$place/o" "$scratch/image" ||
      fail "$flag: romlink left no image in $place"
  done
  strays=$(find "$built/under" -name '*.romlink-*')
  [ -z "$strays" ] || fail "$flag: romlink left $strays"
  unmount_all
  echo "ok: $flag: mode, owner and group $expected, as the shell's write leaves"
done
