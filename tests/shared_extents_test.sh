#!/usr/bin/env bash
# On a file system that shares extents (XFS), a large beginning part is
# joined by sharing its extents rather than copying its blocks, as cat
# does there: the output's extents are marked shared, and the file
# system's used space hardly grows. Mounts an XFS image, so it needs root.
# Usage: shared_extents_test.sh ROMLINK
set -euo pipefail
romlink=$1

source "$(dirname "$0")/script_helpers.sh" extents
need mkfs.xfs filefrag mount umount df
need_root "mount a file system image"
mount_xfs_image 1G
cd "$scratch/mnt"

head -c $((256 << 20)) /dev/urandom >b
head -c 4096 /dev/urandom >r
printf 'offset,offset,value\n' >c
sync
used_before=$(df --output=used -k . | tail -1)
"$romlink" --beg b --rom r --csv c o >/dev/null
sync
used_after=$(df --output=used -k . | tail -1)

cmp -s o <(cat b r) || fail "the output is not the beginning part and the ROM image"
# filefrag -v: "ext: logical: physical: length: [expected:] flags".
shared=$(filefrag -v o | awk -F: '/shared/ { blocks += $4 } END { print blocks + 0 }')
# All but the last partial block of the part can be shared: 65536 blocks.
[ "$shared" -ge 65536 ] || fail "only $shared of the part's 65536 blocks are shared"
grown=$((used_after - used_before))
[ "$grown" -lt $((16 << 10)) ] || fail "the join took $grown KiB of new space"
echo "a 256 MiB part joined by sharing its extents ($grown KiB of new space)"
