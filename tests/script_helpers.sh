# Sourced by the shell tests: a scratch directory, removed when the test
# ends, and one way to fail with a reason.
# Usage: source script_helpers.sh NAME   (the scratch is romlink-NAME.XXXXXX)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/romlink-$1.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
