# Sourced by the shell tests: a scratch directory, removed when the test
# ends, one way to fail with a reason, and one way to need a tool.
# Usage: source script_helpers.sh NAME   (the scratch is romlink-NAME.XXXXXX)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/romlink-$1.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# need TOOL...: a machine that lacks one of the tools skips the test,
# saying which (status 77, which CTest counts as skipped). Where every
# tool must be there, as in CI (ROMLINK_REQUIRE_TEST_TOOLS=ON), a missing
# one fails the test instead.
need() {
  local tool missing=()
  for tool; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  ((${#missing[@]} == 0)) && return 0
  if [ "${ROMLINK_REQUIRE_TEST_TOOLS:-OFF}" = ON ]; then
    fail "needs ${missing[*]}, which this machine lacks"
  fi
  echo "SKIPPED: needs ${missing[*]}, which this machine lacks"
  exit 77
}

# need_root WHY: a test run by anyone but root skips, saying what for.
need_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED: needs root, to $1"
    exit 77
  fi
}

# mount_xfs_image SIZE: a fresh XFS of SIZE (truncate's units) mounted at
# $scratch/mnt, taken down when the test ends; a machine that cannot mount
# one skips the test.
mount_xfs_image() {
  mkdir "$scratch/mnt"
  truncate -s "$1" "$scratch/xfs.img"
  mkfs.xfs -q "$scratch/xfs.img"
  if ! mount -o loop "$scratch/xfs.img" "$scratch/mnt" 2>"$scratch/mount.log"; then
    echo "SKIPPED: cannot mount a file system image here: $(cat "$scratch/mount.log")"
    exit 77
  fi
  trap 'cd /; umount "$scratch/mnt" || umount -l "$scratch/mnt"; rm -rf "$scratch"' EXIT
}

# mount_image [OPTION,...]: mounts the file system image $scratch/fs.img at
# $scratch/mnt (with mount's -o options beside loop), which unmount_image
# and the test's end take down; a machine that cannot mount one skips the
# test.
image_mounted=false
mount_image() {
  mkdir -p "$scratch/mnt"
  if ! mount -o "loop${1:+,$1}" "$scratch/fs.img" "$scratch/mnt" 2>"$scratch/mount.log"; then
    echo "SKIPPED: cannot mount a file system image here: $(cat "$scratch/mount.log")"
    exit 77
  fi
  image_mounted=true
  trap 'cd /; unmount_image; rm -rf "$scratch"' EXIT
}
unmount_image() {
  if $image_mounted; then
    umount "$scratch/mnt" || umount -l "$scratch/mnt"
    image_mounted=false
  fi
}
