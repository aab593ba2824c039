#!/usr/bin/env bash
# On a case-insensitive file system in FUSE that gives an entry the
# spelling of the name it is renamed to (exFAT through exfat-fuse), an
# output GAME rebuilt as `game` keeps its entry GAME, as the shell's `cat
# IMAGE >game` keeps it by writing into the file. On a FUSE file system
# that tells case apart (bindfs), game and GAME are two files, and only
# game is rebuilt. Mounting needs root.
# Usage: case_folding_test.sh ROMLINK
set -euo pipefail
romlink=$1
export LC_ALL=C

source "$(dirname "$0")/script_helpers.sh" case-folding
need mkfs.exfat mount.exfat-fuse losetup bindfs mount umount cmp
need_root "attach a loop device and mount file systems"

mnt=$scratch/mnt
mkdir "$mnt" "$scratch/plain"
device=
cleanup() {
  cd /
  if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  if [ -n "$device" ]; then losetup -d "$device"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

head -c 3000 /dev/urandom >"$scratch/b"
head -c 4096 /dev/urandom >"$scratch/r"
printf 'offset,offset,value\n' >"$scratch/c"
cat "$scratch/b" "$scratch/r" >"$scratch/image"
build() {
  (cd "$mnt" && exec "$romlink" --beg "$scratch/b" --rom "$scratch/r" --csv "$scratch/c" "$1") \
    >/dev/null 2>"$scratch/err" || fail "$what: romlink failed: $(cat "$scratch/err")"
}

truncate -s 64M "$scratch/exfat.img"
mkfs.exfat "$scratch/exfat.img" >/dev/null
device=$(losetup -f --show "$scratch/exfat.img")
if ! mount.exfat-fuse "$device" "$mnt" 2>"$scratch/mount.log"; then
  echo "SKIPPED: cannot mount exFAT through FUSE here: $(cat "$scratch/mount.log")"
  exit 77
fi
what="exFAT through FUSE, GAME rebuilt as game"
echo old >"$mnt/OTHER"
(cd "$mnt" && exec cat "$scratch/image" >other)
[ "$(ls "$mnt")" = OTHER ] || fail "the shell's write left the entries: $(ls "$mnt")"
rm "$mnt/OTHER"
echo old >"$mnt/GAME"
build game
[ "$(ls "$mnt")" = GAME ] || fail "$what: the entries are now: $(ls "$mnt")"
cmp -s "$mnt/GAME" "$scratch/image" || fail "$what: GAME is not the image"
echo "ok: $what: the entry is still GAME, as the shell's write leaves it"
umount "$mnt"

bindfs "$scratch/plain" "$mnt"
what="bindfs, which tells case apart, game rebuilt beside GAME"
echo old >"$mnt/GAME"
echo old >"$mnt/game"
build game
[ "$(ls "$mnt" | paste -sd ' ')" = "GAME game" ] || fail "$what: the entries are now: $(ls "$mnt")"
cmp -s "$mnt/game" "$scratch/image" || fail "$what: game is not the image"
[ "$(cat "$mnt/GAME")" = old ] || fail "$what: GAME changed"
echo "ok: $what: game is the image, GAME is untouched"
