#!/usr/bin/env bash
# A rebuilt output survives a power cut soon after the run: the image, or
# the old output, is whole at the name once the system comes back, as the
# shell's `cat IMAGE >OUTPUT` leaves one of the two after a rename (ext4
# writes a file's data out before a rename replaces it). romlink swaps the
# new file in, which ext4 does not flush for, so it starts the writing
# itself. The cut: a loop-mounted ext4 that commits its journal every
# second is shut down without flushing it, a few seconds after the run,
# before the system would write the data out on its own (30 s), then
# mounted again. Mounting needs root.
# Usage: power_cut_test.sh ROMLINK
set -euo pipefail
romlink=$1

source "$(dirname "$0")/script_helpers.sh" power-cut
need mkfs.ext4 xfs_io mount umount cmp
need_root "mount a file system image"
expire=$(cat /proc/sys/vm/dirty_expire_centisecs)
if ((expire < 1000)); then
  echo "SKIPPED: this system writes dirty data out after $expire cs, too soon to show a cut"
  exit 77
fi

mnt=$scratch/mnt
truncate -s 64M "$scratch/fs.img"
mkfs.ext4 -q -F "$scratch/fs.img"
mount_image commit=1

head -c $((1 << 20)) /dev/urandom >"$scratch/b"
head -c 4096 /dev/urandom >"$scratch/r"
printf 'offset,offset,value\n' >"$scratch/c"
cat "$scratch/b" "$scratch/r" >"$scratch/image"
head -c $((1 << 20)) /dev/urandom >"$scratch/old"

# cut_after SECOND: the cut after a run over the old output o, which has a
# second name o2 where SECOND is "yes" (so that it is written in place).
cut_after() {
  rm -f "$mnt/o" "$mnt/o2"
  cp "$scratch/old" "$mnt/o"
  if [ "$1" = yes ]; then ln "$mnt/o" "$mnt/o2"; fi
  sync -f "$mnt"
  (cd "$mnt" && exec "$romlink" --beg "$scratch/b" --rom "$scratch/r" --csv "$scratch/c" o) \
    >/dev/null 2>"$scratch/err" || fail "romlink failed: $(cat "$scratch/err")"
  # Three commits of the journal, so that what the run did is on the disk.
  sleep 3
  xfs_io -x -c shutdown "$mnt"
  unmount_image
  mount_image commit=1
}

for second in no yes; do
  what="a power cut 3 s after the run"
  [ "$second" = no ] || what="$what, the output written in place for its second name"
  cut_after "$second"
  cmp -s "$mnt/o" "$scratch/image" || cmp -s "$mnt/o" "$scratch/old" ||
    fail "$what: o holds $(stat -c %s "$mnt/o") bytes of neither the image nor the old output"
  echo "ok: $what: o is whole ($(cmp -s "$mnt/o" "$scratch/image" && echo the image || echo the old output))"
done
