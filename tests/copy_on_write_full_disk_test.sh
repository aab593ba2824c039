#!/usr/bin/env bash
# On a file system that writes every block anew (btrfs), or one that
# cannot be judged (overlayfs, here over btrfs), a full disk that stops the
# new file beside an existing output also stops the write in place that
# would follow: its room cannot be made certain there, and the free space
# such a file system reports is no promise. So the run fails for want of
# space and the old output stays whole, where writing it in place would
# leave a mix of old and new bytes. Mounting needs root.
# Usage: copy_on_write_full_disk_test.sh ROMLINK
set -euo pipefail
romlink=$1

source "$(dirname "$0")/script_helpers.sh" copy-on-write
need mkfs.btrfs mount umount cmp find fallocate
need_root "mount file systems"

mkdir "$scratch/btrfs" "$scratch/overlay"
truncate -s 256M "$scratch/btrfs.img"
mkfs.btrfs -q -f --mixed "$scratch/btrfs.img" >/dev/null
if ! mount -o loop "$scratch/btrfs.img" "$scratch/btrfs" 2>"$scratch/mount.log"; then
  echo "SKIPPED: cannot mount btrfs here: $(cat "$scratch/mount.log")"
  exit 77
fi
trap 'cd /; umount "$scratch/overlay" 2>/dev/null; umount "$scratch/btrfs";
  rm -rf "$scratch"' EXIT
disk=$scratch/btrfs
mkdir "$disk/lower" "$disk/upper" "$disk/work"
if ! mount -t overlay overlay -o "lowerdir=$disk/lower,upperdir=$disk/upper,workdir=$disk/work" \
  "$scratch/overlay" 2>"$scratch/mount.log"; then
  echo "SKIPPED: cannot mount overlayfs here: $(cat "$scratch/mount.log")"
  exit 77
fi

head -c $(((1 << 20) - 4096)) /dev/urandom >"$scratch/b"
head -c 4096 /dev/urandom >"$scratch/r"
printf 'offset,offset,value\n' >"$scratch/c"
head -c $((1 << 20)) /dev/urandom >"$scratch/old"

# Fills the disk until not even a small file fits.
fill() {
  local i=0
  fallocate -l $(($(stat -f -c '%a * %S' "$disk") - (4 << 20))) "$disk/filler" || true
  while (head -c 65536 /dev/zero >"$disk/more$i") 2>/dev/null; do i=$((i + 1)); done
  while (head -c 4096 /dev/zero >"$disk/last$i") 2>/dev/null; do i=$((i + 1)); done
  sync -f "$disk"
}

for where in btrfs overlay; do
  dir=$scratch/$where
  what="an old output on a full $where"
  rm -f "$disk"/filler "$disk"/more* "$disk"/last*
  cp "$scratch/old" "$dir/o"
  sync -f "$disk"
  fill
  status=0
  (cd "$dir" && exec "$romlink" --beg "$scratch/b" --rom "$scratch/r" \
    --csv "$scratch/c" o) >/dev/null 2>"$scratch/err" || status=$?
  if [ "$status" != 1 ] || [ "$(cat "$scratch/err")" != \
    "Unable to write binary o: No space left on device" ]; then
    fail "$what: romlink ended with status $status: $(cat "$scratch/err")"
  fi
  cmp -s "$dir/o" "$scratch/old" || fail "$what: the old output was changed"
  strays=$(find "$disk" "$dir" -name '*.romlink-*')
  [ -z "$strays" ] || fail "$what: romlink left $strays"
  rm "$dir/o"
  echo "ok: $what: the failure says so, and the old output is whole"
done
