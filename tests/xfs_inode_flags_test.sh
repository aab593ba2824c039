#!/usr/bin/env bash
# On XFS, a rebuilt output keeps the inode flags and hints of the old file,
# as the shell's `cat IMAGE >OUTPUT` keeps them by writing into that file:
# an extent size hint, a copy-on-write extent size, no-defrag and the
# filestreams allocator. Nor does it gain what its directory gives new
# files and the old file lacks, such as an inherited extent size hint.
# Each case is set up twice on one loop-mounted XFS, once for the shell's
# write and once for romlink's, and what each leaves is compared. Last, an
# old output that shares its blocks with a copy meets a full disk. Mounting
# needs root.
# Usage: xfs_inode_flags_test.sh ROMLINK
set -euo pipefail
romlink=$1

source "$(dirname "$0")/script_helpers.sh" xfs-flags
need mkfs.xfs xfs_io mount umount cmp find cp fallocate
need_root "mount a file system image"
# The smallest XFS that recent versions of mkfs.xfs make.
mount_xfs_image 300M
mnt=$scratch/mnt

head -c 3000 /dev/urandom >"$scratch/b"
head -c 4096 /dev/urandom >"$scratch/r"
printf 'offset,offset,value\n' >"$scratch/c"
cat "$scratch/b" "$scratch/r" >"$scratch/image"

# The flags of a file as xfs_io's lsattr letters, without the one that says
# only that it has extended attributes (X), then its hints and project.
flags_of() {
  local letters fields
  letters=$(xfs_io -r -c lsattr "$1" | awk '{ print $1 }' | tr -d -- '-X')
  fields=$(xfs_io -r -c stat "$1" |
    sed -n 's/^fsxattr\.\(projid\|extsize\|cowextsize\) = /\1=/p' |
    paste -sd ' ')
  echo "flags=$letters $fields"
}

# The old output o in the directory $1/d: with an extent size hint of
# 1 MiB, a copy-on-write extent size of 2 MiB, no-defrag (f) and
# filestreams (S). The hints can be set only while it has no blocks.
with_hints_and_allocator_flags() {
  mkdir "$1/d"
  touch "$1/d/o"
  xfs_io -c "extsize 1m" -c "cowextsize 2m" -c "chattr +fS" "$1/d/o"
  printf 'the old output\n' >"$1/d/o"
}

# The old output has no hint; its directory then gets a 4 MiB one, which
# its new files inherit.
without_the_hint_of_its_directory() {
  mkdir "$1/d"
  printf 'the old output\n' >"$1/d/o"
  xfs_io -c "extsize 4m" "$1/d"
}

# Each case: how the old output is made, and what the shell's write leaves.
cases=(
  "with_hints_and_allocator_flags:flags=efSC projid=0 extsize=1048576 cowextsize=2097152"
  "without_the_hint_of_its_directory:flags= projid=0 extsize=0 cowextsize=0"
)

for row in "${cases[@]}"; do
  make_old=${row%%:*}
  expected=${row#*:}
  mkdir "$mnt/shell-$make_old" "$mnt/romlink-$make_old"
  shell=$mnt/shell-$make_old/d
  built=$mnt/romlink-$make_old/d
  "$make_old" "$mnt/shell-$make_old"
  "$make_old" "$mnt/romlink-$make_old"

  cat "$scratch/image" >"$shell/o" || fail "$make_old: the shell's write failed"
  by_shell=$(flags_of "$shell/o")
  [ "$by_shell" = "$expected" ] ||
    fail "$make_old: the shell's write left $by_shell, not $expected"

  status=0
  (cd "$built" && exec "$romlink" --beg "$scratch/b" --rom "$scratch/r" \
    --csv "$scratch/c" o) >/dev/null 2>"$scratch/err" || status=$?
  if [ "$status" != 0 ] || [ -s "$scratch/err" ]; then
    fail "$make_old: romlink ended with status $status: $(cat "$scratch/err")"
  fi
  cmp -s "$built/o" "$scratch/image" || fail "$make_old: romlink left no image"
  by_romlink=$(flags_of "$built/o")
  [ "$by_romlink" = "$by_shell" ] ||
    fail "$make_old: romlink left $by_romlink; the shell's write $by_shell"
  strays=$(find "$built" -name '*.romlink-*')
  [ -z "$strays" ] || fail "$make_old: romlink left $strays"
  echo "ok: $make_old: $by_romlink, as the shell's write leaves"
done

# A copy that shares its source's blocks (cp --reflink) needs blocks of its
# own to be written over. With no room for them, and none for a new file
# beside it, the old output stays whole and the run fails for want of
# space, under either of its names; the shell's write would leave it cut
# off.
what="an old output sharing its blocks, 2 MiB free for an 8 MiB image"
head -c $((8 << 20)) /dev/urandom >"$mnt/source"
head -c $(((8 << 20) - 4096)) /dev/urandom >"$scratch/big"
for second in no yes; do
  rm -f "$mnt/shared" "$mnt/shared2" "$mnt/filler"
  cp --reflink=always "$mnt/source" "$mnt/shared"
  if [ "$second" = yes ]; then ln "$mnt/shared" "$mnt/shared2"; fi
  sync -f "$mnt"
  fallocate -l $(($(stat -f -c '%a * %S' "$mnt") - (2 << 20))) "$mnt/filler"
  status=0
  (cd "$mnt" && exec "$romlink" --beg "$scratch/big" --rom "$scratch/r" \
    --csv "$scratch/c" shared) >/dev/null 2>"$scratch/err" || status=$?
  if [ "$status" != 1 ] || [ "$(cat "$scratch/err")" != \
    "Unable to write binary shared: No space left on device" ]; then
    fail "$what (a second name: $second): romlink ended with status" \
      "$status: $(cat "$scratch/err")"
  fi
  cmp -s "$mnt/shared" "$mnt/source" ||
    fail "$what (a second name: $second): the old output was changed"
  strays=$(find "$mnt" -name '*.romlink-*')
  [ -z "$strays" ] || fail "$what: romlink left $strays"
  echo "ok: $what (a second name: $second): the old output, whole"
done
