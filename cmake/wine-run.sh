#!/bin/sh
# Runs a Windows test program under wine: wine-run.sh WINE PROGRAM [ARG...]
#
# Now and then wine fails before the program starts: it ends at once with
# a failure status and not a byte of output, where every test program
# prints its first line at once. Such a start is made again, at most twice,
# saying so; a run in which the program printed anything stands as it
# ended, so no failing test is ever run twice.
wine=$1
shift
scratch=$(mktemp -d) || exit 125
trap 'rm -rf "$scratch"' EXIT
for try in 1 2 3; do
  "$wine" "$@" >"$scratch/out" 2>"$scratch/err"
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$scratch/out" ] || [ -s "$scratch/err" ]; then
    break
  fi
  echo "wine-run.sh: wine ended with status $status before the program" \
    "printed anything (start $try of 3)" >&2
done
cat "$scratch/out"
cat "$scratch/err" >&2
exit "$status"
