#!/usr/bin/env bash
# Many runs at once into one output, each with an image of its own, all
# succeed and leave one of their images at the name, whole, and nothing
# beside it: none gives up because the others keep putting their files
# there under it. Each file system is mounted afresh (XFS, btrfs and ext4
# from loop images, a tmpfs); on it, rounds of 16 and then of 64 runs at
# once each start over an old output o, a plain file of one name. The runs
# wait behind a gate until all are started, so that they begin together
# rather than one after another. Mounting needs root.
# Usage: [FILE_SYSTEMS="xfs ..."] [ROUNDS=N] runs_at_once_on_file_systems_test.sh ROMLINK
# FILE_SYSTEMS picks the file systems (from xfs, btrfs, ext4 and tmpfs);
# ROUNDS, the rounds of each number of runs (by default 20 of 16 runs and
# 80 of 64: a run gives up only now and then, and on two cores far more
# seldom than on many, so it takes many rounds to see one do so).
set -euo pipefail
romlink=$1

source "$(dirname "$0")/script_helpers.sh" runs-at-once
file_systems=${FILE_SYSTEMS:-xfs btrfs ext4 tmpfs}
[[ ${ROUNDS:-1} =~ ^[1-9][0-9]*$ ]] || fail "ROUNDS=$ROUNDS is no number of rounds"
tools=(mount umount cmp find mkfifo)
for fs in $file_systems; do
  case $fs in
    xfs | btrfs | ext4) tools+=("mkfs.$fs") ;;
    tmpfs) ;;
    *) fail "FILE_SYSTEMS: no way to mount $fs here" ;;
  esac
done
need "${tools[@]}"
need_root "mount file systems"

mnt=$scratch/mnt
in=$scratch/in
mkdir "$mnt" "$in" "$scratch/err"
mounted=false
unmount() {
  if $mounted; then
    umount "$mnt" || umount -l "$mnt"
    mounted=false
  fi
}
trap 'cd /; unmount; rm -rf "$scratch"' EXIT

# mount_fresh FS: an empty FS at $mnt. XFS at its smallest, 300 MiB of a
# sparse image; btrfs on 256 MiB, enough for data and metadata apart; a
# 64 MiB ext4 and a 64 MiB tmpfs. Each holds every run's new file at once.
mount_fresh() {
  local kind=$1
  unmount
  rm -f "$scratch/fs.img"
  case $kind in
    xfs)
      truncate -s 300M "$scratch/fs.img"
      mkfs.xfs -q -f "$scratch/fs.img"
      ;;
    btrfs)
      truncate -s 256M "$scratch/fs.img"
      mkfs.btrfs -q -f "$scratch/fs.img" >/dev/null
      ;;
    ext4)
      truncate -s 64M "$scratch/fs.img"
      mkfs.ext4 -q -F "$scratch/fs.img"
      ;;
  esac
  if [ "$kind" = tmpfs ]; then
    set -- -t tmpfs -o size=64m tmpfs
  else
    set -- -o loop "$scratch/fs.img"
  fi
  if ! mount "$@" "$mnt" 2>"$scratch/mount.log"; then
    echo "SKIPPED: cannot mount $kind here: $(cat "$scratch/mount.log")"
    exit 77
  fi
  mounted=true
}

# The inputs stay outside the file systems under test. Run i's beginning
# part is 100000 + 1000 i bytes of its own, so that no two images are
# alike, nor is any the old output. The ROM and the patch list (which
# patches nothing) are shared.
most=64
for ((i = 0; i < most; i++)); do
  head -c $((100000 + i * 1000)) /dev/urandom >"$in/b$i"
done
head -c 4096 /dev/urandom >"$in/r"
printf 'offset,offset,value\n' >"$in/c"
for ((i = 0; i < most; i++)); do
  cat "$in/b$i" "$in/r" >"$in/image$i"
done
head -c 50000 /dev/urandom >"$in/old"

# Each run waits behind the gate for a line of its own, which the test
# writes only once every run has been started: all of them at once, in one
# write. The test holds the gate open for writing, so that a run that
# reaches it late still finds its line there.
gate=$scratch/gate
mkfifo "$gate"
exec {gate_fd}<>"$gate"

# round RUNS: RUNS runs at once over the old output, each in its own
# subshell behind the gate; what is wrong afterwards goes into problems.
round() {
  local i status pids=() statuses=() matched='' strays lines ending
  local endings=()
  local -A runs_ending=()
  problems=()
  # Empty, ext4's lost+found too, which no run needs.
  find "$mnt" -mindepth 1 -delete
  cp "$in/old" "$mnt/o"
  for ((i = 0; i < $1; i++)); do
    (
      exec {gate_fd}>&-
      read -r _ <"$gate"
      cd "$mnt"
      exec "$romlink" --beg "$in/b$i" --rom "$in/r" --csv "$in/c" o
    ) >/dev/null 2>"$scratch/err/$i" &
    pids[i]=$!
  done
  printf -v lines '%*s' "$1" ''
  printf '%s' "${lines// /$'\n'}" >&"$gate_fd"
  for ((i = 0; i < $1; i++)); do
    status=0
    wait "${pids[i]}" || status=$?
    statuses[i]=$status
  done

  # Runs that ended alike are named together, once.
  for ((i = 0; i < $1; i++)); do
    if [ "${statuses[i]}" != 0 ] || [ -s "$scratch/err/$i" ]; then
      ending="status ${statuses[i]}"
      if [ -s "$scratch/err/$i" ]; then
        ending+=": $(cat "$scratch/err/$i")"
      else
        ending+=", saying nothing"
      fi
      [ -n "${runs_ending[$ending]+named}" ] || endings+=("$ending")
      runs_ending[$ending]+=" $i"
    fi
  done
  for ending in "${endings[@]}"; do
    if [[ ${runs_ending[$ending]} == *' '*' '* ]]; then
      problems+=("runs${runs_ending[$ending]} ended with $ending")
    else
      problems+=("run${runs_ending[$ending]} ended with $ending")
    fi
  done
  if [ -f "$mnt/o" ]; then
    for ((i = 0; i < $1; i++)); do
      if cmp -s "$mnt/o" "$in/image$i"; then matched=$i && break; fi
    done
    if [ -z "$matched" ]; then
      if cmp -s "$mnt/o" "$in/old"; then
        problems+=("o is still the old output")
      else
        problems+=("o holds $(stat -c %s "$mnt/o") bytes that are no run's image")
      fi
    fi
  else
    problems+=("o is gone")
  fi
  strays=$(find "$mnt" -mindepth 1 -maxdepth 1 ! -name o -printf ' %f')
  [ -z "$strays" ] || problems+=("beside o the directory holds$strays")
}

# Every round runs, each failing one said as it comes, so that the summary
# tells how often each number of runs failed on each file system.
failures=()
for fs in $file_systems; do
  mount_fresh "$fs"
  for runs in 16 64; do
    if [ "$runs" = 16 ]; then rounds=${ROUNDS:-20}; else rounds=${ROUNDS:-80}; fi
    failed=0
    for ((r = 1; r <= rounds; r++)); do
      round "$runs"
      ((${#problems[@]})) || continue
      failed=$((failed + 1))
      echo "FAILED: $fs, $runs runs at once, round $r:" >&2
      printf '  %s\n' "${problems[@]}" >&2
    done
    if ((failed)); then
      failures+=("$fs, $runs runs at once: $failed of $rounds rounds")
    else
      echo "ok: $fs, $runs runs at once, $rounds rounds: each left one image, whole, and nothing beside it"
    fi
  done
done
((${#failures[@]} == 0)) || fail "rounds with a run that failed or a wrong output:$(printf '\n  %s' "${failures[@]}")"
