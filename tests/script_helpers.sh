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
