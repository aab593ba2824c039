#!/bin/sh
# Starts wine's server before a test run: wine-start.sh WINESERVER WINE
#
# wine starts its server with the first program and stops it a few seconds
# after the last; a program started while it stops has failed here with no
# word. So the server is started to stay up for a minute past the last
# program, once any server left by an earlier step has gone. One program
# is then run to its end: the first program of a session starts wine's own
# background programs, which would otherwise hold that test's output open
# until the server stops, and start while tests start.
server=$1
wine=$2
if ! "$server" -p60 </dev/null >/dev/null 2>&1; then
  # A server is still up, with its own shorter stay: wait it out.
  "$server" -w </dev/null >/dev/null 2>&1
  "$server" -p60 </dev/null >/dev/null 2>&1 || {
    echo "wine-start.sh: cannot start $server" >&2
    exit 1
  }
fi
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || {
  echo "wine-start.sh: $wine cannot run cmd.exe" >&2
  exit 1
}
