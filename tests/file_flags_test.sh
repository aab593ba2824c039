#!/usr/bin/env bash
# A rebuilt output has the inode flags that the shell's `cat IMAGE >OUTPUT`
# leaves, which writes into the old file: on an ext3 upgraded to extents,
# an old output keeps its block map (no e), where a new file would get
# extents; on btrfs, an old output kept from copying on write (C) stays
# so. Each case is set up twice on one loop-mounted file system, once for
# the shell's write and once for romlink's, and the flags each leaves are
# compared. Mounting needs root.
# Usage: file_flags_test.sh ROMLINK
set -euo pipefail
romlink=$1

source "$(dirname "$0")/script_helpers.sh" file-flags
need mkfs.ext3 tune2fs mkfs.btrfs mount umount lsattr chattr cmp
need_root "mount file system images"

mnt=$scratch/mnt

head -c 300000 /dev/urandom >"$scratch/b"
head -c 4096 /dev/urandom >"$scratch/r"
printf 'offset,offset,value\n' >"$scratch/c"
cat "$scratch/b" "$scratch/r" >"$scratch/image"
head -c 5000 /dev/urandom >"$scratch/old"

letters() { lsattr "$1" | awk '{ print $1 }'; }

# compare WHAT: the shell's write into shell/o and romlink's into romlink/o,
# each an old output set up alike, leave the image and the same flags.
compare() {
  (cd "$mnt/shell" && exec cat "$scratch/image" >o)
  (cd "$mnt/romlink" &&
    exec "$romlink" --beg "$scratch/b" --rom "$scratch/r" --csv "$scratch/c" o) \
    >/dev/null 2>"$scratch/err" || fail "$1: romlink failed: $(cat "$scratch/err")"
  cmp -s "$mnt/romlink/o" "$scratch/image" || fail "$1: romlink's output is not the image"
  local shell ours
  shell=$(letters "$mnt/shell/o")
  ours=$(letters "$mnt/romlink/o")
  [ "$shell" = "$ours" ] ||
    fail "$1: the shell's write leaves the flags $shell, romlink $ours"
  echo "ok: $1: the flags $ours, as the shell's write leaves them"
}

# ext3, its old outputs made before it is given extents.
truncate -s 32M "$scratch/fs.img"
mkfs.ext3 -q -F "$scratch/fs.img"
mount_image
for side in shell romlink; do
  mkdir "$mnt/$side"
  cp "$scratch/old" "$mnt/$side/o"
done
unmount_image
tune2fs -O extent "$scratch/fs.img" >/dev/null
mount_image
compare "an old output with a block map, on an ext3 given extents"
unmount_image

# btrfs.
rm "$scratch/fs.img"
truncate -s 256M "$scratch/fs.img"
mkfs.btrfs -q -f "$scratch/fs.img" >/dev/null 2>&1
mount_image
for side in shell romlink; do
  mkdir "$mnt/$side"
  touch "$mnt/$side/o"
  chattr +C "$mnt/$side/o"
  cat "$scratch/old" >>"$mnt/$side/o"
done
compare "an old output without copy on write, on btrfs"
