#!/usr/bin/env bash
# On a file system with too little room for a second copy of the output,
# a rebuild ends as the shell's `cat IMAGE >OUTPUT` ends there: where the
# image fits in the old output's place it is written there; where it fits
# nowhere the old output stays whole (where the shell's write would leave
# it cut off) and the run fails with the system's reason. The same holds
# when the output gains a second name while the run is under way, so that
# the finished new file may not take its name and the image must go into
# the old file after all. Each case mounts a small ext4 or tmpfs file
# system afresh and fills it; the shell's write is run first in the same
# set-up, to show what the case is. Mounting needs root.
# Usage: [FILE_SYSTEMS="ext4 ..."] full_disk_test.sh ROMLINK [HELD_RUN]
# FILE_SYSTEMS picks the file systems the table runs on: by default those
# this machine's kernel has; vfat, msdos and exfat where it has them too.
# Without HELD_RUN the cases that hold a run at a step of its work are left
# out: for a build that never makes a new file for an existing output, and
# for one that cannot be traced (under QEMU).
set -euo pipefail
romlink=$1
held_run=${2:-}

source "$(dirname "$0")/script_helpers.sh" full-disk
file_systems=${FILE_SYSTEMS:-ext4 xfs ext2 ext3 ext4-block-mapped tmpfs}
# The default tools on a line of their own, where CMake looks for them.
if [ -z "${FILE_SYSTEMS:-}" ]; then
need mkfs.ext2 mkfs.ext3 mkfs.ext4 mkfs.xfs mount umount mountpoint fallocate cmp find
else
  tools=(mkfs.ext4 mount umount mountpoint fallocate cmp find)
  for fs in $file_systems; do
    case $fs in
      ext4 | ext4-block-mapped | tmpfs) ;;
      vfat | msdos) tools+=(mkfs.fat) ;;
      *) tools+=("mkfs.$fs") ;;
    esac
  done
  need "${tools[@]}"
fi
need_root "mount file systems"

mnt=$scratch/mnt
mkdir "$mnt" "$scratch/in"
mounted=false
unmount() {
  if $mounted; then
    umount "$mnt" || umount -l "$mnt"
    mounted=false
  fi
}
trap 'cd /; unmount; ! mountpoint -q "$scratch/under" || umount "$scratch/under"; rm -rf "$scratch"' EXIT

# The inputs stay outside the small file system. The image is 1 MiB.
in=$scratch/in
head -c $(((1 << 20) - 4096)) /dev/urandom >"$in/b"
head -c 4096 /dev/urandom >"$in/r"
printf 'offset,offset,value\n' >"$in/c"
cat "$in/b" "$in/r" >"$in/image"
no_space="No space left on device"
# The old output's modification time, which a run that leaves it whole
# must not change: make would take a stale output for a new one.
old_time=1577836800

# An 8 MiB ext4 (no blocks kept back for root); the same as ext2, as
# ext3, or as an ext4 whose files have block maps instead of extents, none
# of which can take space ahead; XFS at its smallest, 300 MiB of a sparse
# image; a 3 MiB tmpfs; or a ramfs (which has no size and gives no
# free-space figures). Empty.
mount_small() {
  local kind=$1
  unmount
  case $kind in
    ext2 | ext3 | ext4 | ext4-block-mapped)
      rm -f "$scratch/fs.img"
      truncate -s 8M "$scratch/fs.img"
      case $kind in
        ext4-block-mapped) mkfs.ext4 -q -F -m 0 -O ^extent,^64bit "$scratch/fs.img" ;;
        *) "mkfs.$kind" -q -F -m 0 "$scratch/fs.img" ;;
      esac
      set -- -o loop "$scratch/fs.img"
      ;;
    xfs)
      rm -f "$scratch/fs.img"
      truncate -s 300M "$scratch/fs.img"
      mkfs.xfs -q -f "$scratch/fs.img"
      set -- -o loop "$scratch/fs.img"
      ;;
    vfat | msdos | exfat)
      rm -f "$scratch/fs.img"
      truncate -s 8M "$scratch/fs.img"
      case $kind in
        exfat) mkfs.exfat "$scratch/fs.img" >/dev/null ;;
        *) mkfs.fat "$scratch/fs.img" >/dev/null ;;
      esac
      set -- -t "$kind" -o loop "$scratch/fs.img"
      ;;
    tmpfs) set -- -t tmpfs -o size=3m tmpfs ;;
    overlay)
      # Over a 16 MiB tmpfs of its own, which the trap takes down.
      mkdir -p "$scratch/under"
      mountpoint -q "$scratch/under" || mount -t tmpfs -o size=16m tmpfs "$scratch/under"
      rm -rf "$scratch/under/"*
      mkdir "$scratch/under/lower" "$scratch/under/upper" "$scratch/under/work"
      set -- -t overlay -o "lowerdir=$scratch/under/lower,upperdir=$scratch/under/upper,workdir=$scratch/under/work" overlay
      ;;
    ramfs) set -- -t ramfs ramfs ;;
  esac
  if ! mount "$@" "$mnt" 2>"$scratch/mount.log"; then
    echo "SKIPPED: cannot mount $kind here: $(cat "$scratch/mount.log")"
    exit 77
  fi
  mounted=true
}

free_kib() {
  echo $(($(stat -f -c '%a * %S' "$mnt") / 1024))
}

# set_up FS OLD FREE_KIB SECOND: a fresh file system holding the old
# output o (and, where SECOND is "before", its second name o2), filled
# until FREE_KIB are left. OLD is the old output's size in KiB, all of it
# written; or SIZEhHOLE, with a hole of HOLE KiB from its 200th KiB on; or
# SIZEsDATA, sparse, with DATA KiB written at its start.
set_up() {
  mount_small "$1"
  local size=${2%%[hs]*}
  rm -f "$scratch/old"
  case $2 in
    *h*)
      head -c $((200 * 1024)) /dev/urandom >"$scratch/old"
      truncate -s $(((200 + ${2#*h}) * 1024)) "$scratch/old"
      head -c $(((size - 200 - ${2#*h}) * 1024)) /dev/urandom >>"$scratch/old"
      ;;
    *s*)
      head -c $((${2#*s} * 1024)) /dev/urandom >"$scratch/old"
      truncate -s $((size * 1024)) "$scratch/old"
      ;;
    *) head -c $((size * 1024)) /dev/urandom >"$scratch/old" ;;
  esac
  cp --sparse=always "$scratch/old" "$mnt/o"
  touch -d "@$old_time" "$mnt/o"
  if [ "$4" = before ]; then ln "$mnt/o" "$mnt/o2"; fi
  sync -f "$mnt"
  # Block-mapped files cannot be given space ahead: those are written, and
  # their maps take blocks too, which a second step gives back.
  local fill=$((($(free_kib) - $3) * 1024)) left
  if ! fallocate -l "$fill" "$mnt/filler" 2>/dev/null; then
    head -c "$fill" /dev/zero >"$mnt/filler"
    sync -f "$mnt"
    left=$(free_kib)
    truncate -s $((fill - ($3 - left) * 1024)) "$mnt/filler"
  fi
  sync -f "$mnt"
  left=$(free_kib)
  ((left >= $3 - 16 && left <= $3 + 16)) ||
    fail "$1: the set-up left $left KiB free, not about $3"
}

# The names the output has once the run is over.
names_for() {
  if [ "$1" = none ]; then echo o; else echo o o2; fi
}

# Each case: the old output (as set_up takes it) and the free space left
# beside it (KiB: 600 is too little for a new file of the 1 MiB image, 1500
# enough), when the output gets its second name o2 (none; before the run;
# or while romlink is held by held_run, once its new file is created or
# just before that file is renamed), and what every name must hold
# afterwards: the image, or the old output, whole. The image fits in place
# where the old output's blocks and the free space together hold it: an
# 800 KiB old output with 600 free does, as does one with a hole that the
# free space fills; a sparse one with 64 KiB written does not.
cases=(
  "1465 600 none image"
  "800 600 none image"
  "800 600 before image"
  "1465h400 600 none image"
  "100 600 none old"
  "100 600 before old"
  "1024s64 600 none old"
  "100 1500 created image"
  "100 1500 renamed image"
)

for fs in $file_systems; do
  for row in "${cases[@]}"; do
    read -r old_kib free second expected <<<"$row"
    case $second in
      created | renamed) [ -n "$held_run" ] || continue ;;
    esac
    # FAT and exFAT keep no holes, nor a second name.
    case $fs in
      vfat | msdos | exfat)
        if [[ $old_kib == *[hs]* || $second != none ]]; then continue; fi
        ;;
    esac
    case $second in
      none) when="no second name" ;;
      before) when="a second name" ;;
      created) when="a second name made once the new file is created" ;;
      renamed) when="a second name made as the new file is renamed" ;;
    esac
    what="$fs, old output $old_kib KiB, $free KiB free, $when"
    names=$(names_for "$second")

    # The shell's write, in the same set-up; a second name made while it
    # writes is there before its write ends, so it is made first.
    shell_second=before
    if [ "$second" = none ]; then shell_second=none; fi
    set_up "$fs" "$old_kib" "$free" "$shell_second"
    status=0
    (cd "$mnt" && exec cat "$in/image" >o) 2>"$scratch/err" || status=$?
    if [ "$expected" = image ]; then
      [ "$status" = 0 ] || fail "$what: the shell's write failed: $(cat "$scratch/err")"
      for name in $names; do
        cmp -s "$mnt/$name" "$in/image" ||
          fail "$what: the shell's write left no image at $name"
      done
    else
      if [ "$status" = 0 ] || ! grep -q "$no_space" "$scratch/err"; then
        fail "$what: the shell's write did not run out of space"
      fi
    fi

    set_up "$fs" "$old_kib" "$free" "$second"
    run=("$romlink" --beg "$in/b" --rom "$in/r" --csv "$in/c" o)
    status=0
    case $second in
      created | renamed)
        (cd "$mnt" && exec "$held_run" "$second" "ln o o2" "${run[@]}") \
          >/dev/null 2>"$scratch/err" || status=$?
        if [ "$status" = 77 ]; then
          echo "SKIPPED: $(cat "$scratch/err")"
          exit 77
        fi
        [ "$status" != 125 ] || fail "$what: $(cat "$scratch/err")"
        ;;
      *) (cd "$mnt" && exec "${run[@]}") >/dev/null 2>"$scratch/err" || status=$? ;;
    esac

    if [ "$expected" = image ]; then
      if [ "$status" != 0 ] || [ -s "$scratch/err" ]; then
        fail "$what: romlink ended with status $status: $(cat "$scratch/err")"
      fi
      want=$in/image
    else
      if [ "$status" != 1 ] ||
        [ "$(cat "$scratch/err")" != "Unable to write binary o: $no_space" ]; then
        fail "$what: romlink ended with status $status: $(cat "$scratch/err")"
      fi
      want=$scratch/old
    fi
    for name in $names; do
      [ -f "$mnt/$name" ] || fail "$what: romlink left nothing at $name"
      cmp -s "$mnt/$name" "$want" ||
        fail "$what: $name holds $(stat -c %s "$mnt/$name") bytes that are" \
          "not the ${expected/old/old output} ($(stat -c %s "$want") bytes)"
      if [ "$expected" = old ] && [ "$(stat -c %Y "$mnt/$name")" != "$old_time" ]; then
        fail "$what: the old output's modification time changed"
      fi
    done
    strays=$(find "$mnt" -name '*.romlink-*')
    [ -z "$strays" ] || fail "$what: romlink left $strays"
    echo "ok: $what: the ${expected/old/old output}, whole"
  done
done

# Two runs at once into one output on a disk too full for a new file
# beside it: both write it in place, in turns, so that it ends as one
# run's image, whole, where two shell writes at once would mix.
head -c $(((1 << 20) - 4096)) /dev/urandom >"$in/b2"
cat "$in/b2" "$in/r" >"$in/image2"
for fs in ext4 tmpfs; do
  what="$fs, two runs at once, too little space for a new file"
  for round in 1 2 3 4 5; do
    set_up "$fs" 1465 600 none
    (cd "$mnt" && exec "$romlink" --beg "$in/b" --rom "$in/r" --csv "$in/c" o) \
      >/dev/null 2>"$scratch/err1" &
    first=$!
    status=0
    (cd "$mnt" && exec "$romlink" --beg "$in/b2" --rom "$in/r" --csv "$in/c" o) \
      >/dev/null 2>"$scratch/err2" || status=$?
    wait "$first" || status=$?
    [ "$status" = 0 ] ||
      fail "$what: a run ended with status $status:" \
        "$(cat "$scratch/err1" "$scratch/err2")"
    cmp -s "$mnt/o" "$in/image" || cmp -s "$mnt/o" "$in/image2" ||
      fail "$what, round $round: o holds $(stat -c %s "$mnt/o") bytes of" \
        "neither image"
    strays=$(find "$mnt" -name '*.romlink-*')
    [ -z "$strays" ] || fail "$what: romlink left $strays"
  done
  echo "ok: $what: one image, whole"
done

# A program that is running cannot be written in place: on a disk too full
# for a new file beside it, the run fails for want of space, which is what
# stopped it, and the program is left whole. (A build that writes every
# existing output in place, which has no HELD_RUN, opens the program as the
# shell's write does, and the system refuses both.)
if [ -n "$held_run" ]; then
  set_up tmpfs 100 600 none
  rm "$mnt/o"
  cp /bin/cat "$mnt/o"
  cp /bin/cat "$scratch/old"
  # romlink must find the program running. Until the program's start is
  # done, romlink may open its file for writing, to write it in place for
  # want of room, and the start then fails with the file busy; a shell
  # that is still to start it also takes the kill below as its own end,
  # and runs this test's exit trap. So romlink runs only once the copy of
  # cat, which answers a line only when it runs, has echoed one. The copy
  # ends when its input closes, with the test at the latest.
  coproc copy { exec "$mnt/o"; }
  program=$!
  echo running >&"${copy[1]}"
  answer=
  read -r answer <&"${copy[0]}" || true
  [ "$answer" = running ] || fail "the copy of cat at $mnt/o did not start"
  status=0
  (cd "$mnt" && exec "$romlink" --beg "$in/b" --rom "$in/r" --csv "$in/c" o) \
    >/dev/null 2>"$scratch/err" || status=$?
  kill "$program"
  wait "$program" 2>/dev/null || true
  what="a running program as the old output, too little space for a new file"
  if [ "$status" != 1 ] ||
    [ "$(cat "$scratch/err")" != "Unable to write binary o: $no_space" ]; then
    fail "$what: romlink ended with status $status: $(cat "$scratch/err")"
  fi
  cmp -s "$mnt/o" "$scratch/old" || fail "$what: the program was changed"
  echo "ok: $what: the failure says so, and the program is whole"
fi

# File systems that cannot be judged: one that gives no free-space figures
# (ramfs), and one over another (overlayfs). An output with a second name,
# written in place there, is written as the shell writes it, whether the
# image is longer than the old output or shorter (over ample room).
for row in "ramfs 1" "overlay 100" "overlay 1465"; do
  read -r fs old_kib <<<"$row"
  mount_small "$fs"
  head -c $((old_kib * 1024)) /dev/urandom >"$mnt/o"
  ln "$mnt/o" "$mnt/o2"
  status=0
  (cd "$mnt" && exec "$romlink" --beg "$in/b" --rom "$in/r" --csv "$in/c" o) \
    >/dev/null 2>"$scratch/err" || status=$?
  what="$fs, an old output of $old_kib KiB with a second name"
  [ "$status" = 0 ] || fail "$what: romlink ended with status $status: $(cat "$scratch/err")"
  for name in o o2; do
    cmp -s "$mnt/$name" "$in/image" || fail "$what: $name does not hold the image"
  done
  echo "ok: $what: the image under both names"
done
