#!/usr/bin/env bash
# Builds the browser page from this tree with emscripten and runs its
# tests in Chromium, Firefox and WebKit against the romlink of this
# build, so that the native test run covers the page too, or says what it
# skipped. The engines run side by side, each a test of its own.
# Usage: web_build_test.sh SOURCE_DIR BUILD_DIR ROMLINK
set -euo pipefail
source "$(dirname "$0")/../script_helpers.sh" web
need em++ chromium chromedriver
if ! /usr/bin/python3 -c 'import selenium' 2>/dev/null; then
  [ "${ROMLINK_REQUIRE_TEST_TOOLS:-OFF}" = ON ] &&
    fail "needs python3-selenium, which this machine lacks"
  echo "SKIPPED: needs python3-selenium, which this machine lacks"
  exit 77
fi

source_dir=$1 build_dir=$2 romlink=$3
# emscripten's linker finds its JavaScript modules where Debian puts them.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
# The web preset's settings, with its tests, in the directory given.
cmake -S "$source_dir" --preset web -B "$build_dir" -DROMLINK_WEB_TESTS=ON \
  -DROMLINK_NATIVE_ROMLINK="$romlink" \
  -DROMLINK_REQUIRE_TEST_TOOLS="${ROMLINK_REQUIRE_TEST_TOOLS:-OFF}" >/dev/null
cmake --build "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j 2
