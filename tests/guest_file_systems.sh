#!/usr/bin/env bash
# Runs the full-disk table on the file systems this machine's kernel lacks
# (vfat, msdos and exFAT in the kernel), in a Debian guest booted under
# QEMU's software emulation. Not part of CI: it downloads a Debian root
# (a few minutes, once, kept in WORK) and boots it. Needs root, network
# access, debootstrap and qemu-system-x86.
# Usage: tests/guest_file_systems.sh ROMLINK [WORK]
# ROMLINK must be linked statically (the test and release presets are).
set -euo pipefail
romlink=$(realpath "$1")
work=${2:-/var/tmp/romlink-guest}
tests=$(dirname "$(realpath "$0")")
for tool in debootstrap qemu-system-x86_64 mkfs.ext4; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
mkdir -p "$work/share"
if [ ! -x "$work/root/sbin/init-romlink" ]; then
  debootstrap --variant=minbase \
    --include=linux-image-amd64,kmod,udev,dosfstools,exfatprogs,e2fsprogs,util-linux,procps \
    bookworm "$work/root" >"$work/debootstrap.log"
  cat >"$work/root/sbin/init-romlink" <<'INIT'
#!/bin/bash
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mkdir -p /share
mount -t 9p -o trans=virtio share /share
for module in loop vfat msdos exfat; do modprobe "$module" 2>/dev/null; done
FILE_SYSTEMS="vfat exfat msdos" bash /share/full_disk_test.sh /share/romlink \
  >/share/guest.log 2>&1
echo "status $?" >>/share/guest.log
sync
echo 1 >/proc/sys/kernel/sysrq
echo o >/proc/sysrq-trigger
sleep 10
INIT
  chmod +x "$work/root/sbin/init-romlink"
fi
cp "$romlink" "$work/share/romlink"
cp "$tests/full_disk_test.sh" "$tests/script_helpers.sh" "$work/share/"
rm -f "$work/rootfs.img" "$work/share/guest.log"
mkfs.ext4 -q -d "$work/root" "$work/rootfs.img" 3G
timeout 1800 qemu-system-x86_64 -accel tcg,thread=multi -cpu max -smp 4 -m 3072 \
  -no-reboot -nic none -display none -serial "file:$work/serial.log" \
  -kernel "$(ls "$work"/root/boot/vmlinuz-* | head -1)" \
  -initrd "$(ls "$work"/root/boot/initrd.img-* | head -1)" \
  -append "root=/dev/vda rw console=ttyS0 init=/sbin/init-romlink" \
  -drive "file=$work/rootfs.img,if=virtio,format=raw" \
  -virtfs "local,path=$work/share,mount_tag=share,security_model=passthrough,id=share"
cat "$work/share/guest.log"
grep -qx "status 0" "$work/share/guest.log"
