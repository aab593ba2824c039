#!/usr/bin/env bash
# Loads the bash completion in bash and checks what it offers: file names
# after an option word, whatever they look like, and the option words
# where one may stand.
# Usage: completion_test.sh COMPLETION_FILE
set -euo pipefail
completion=$(realpath "$1")

source "$(dirname "$0")/script_helpers.sh" completion
cd "$scratch"
touch -- game.rom 'my emulator.bin' --odd
mkdir sub

# offered WORD... : what completing the last word offers, one per line.
offered() {
  bash --norc --noprofile -c '
    source "$0"
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _romlink
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' "$completion" "$@"
}

failed=0
expect() {
  local expected=$1
  shift
  local got
  got=$(offered "$@")
  if [ "$got" != "$expected" ]; then
    printf 'after "%s": expected\n%s\ngot\n%s\n\n' "$*" "$expected" "$got"
    failed=1
  fi
}

files=$'--odd\ngame.rom\nmy emulator.bin\nsub'
expect "$files" romlink --rom ''
expect $'game.rom' romlink --beg b --rom g
expect "$files" romlink --beg b --csv ''
# An option word after an option word is that option's file name, so the
# word after it is the output or an option.
expect $'--beg\n--csv\n--end\n--rom' romlink --beg --rom --
expect $'--odd' romlink --beg --od
expect $'--beg\n--csv\n--end\n--help\n--rom\n--version' romlink --
expect $'--beg\n--csv\n--end\n--rom' romlink o --
expect "$files" romlink --beg b ''
exit $failed
