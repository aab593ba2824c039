#!/usr/bin/env bash
# Checks the paths that the README and docs/ name, then follows the README
# on a fresh copy of the source, as a newcomer would: its first command,
# its example session, and every command of its "Installing" section, in
# order. Then checks what they gave: the files
# installed under the prefix, and a Debian package that lintian passes
# and whose romlink builds the sample.
# Usage: readme_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "$1")

source "$(dirname "$0")/script_helpers.sh" readme

# Every path the README and the documents in docs/ name in backticks is
# in the tree: those that start with one of the tree's own top-level names
# (build trees aside), and bare names of source files, which must be
# somewhere in it. Every link between them leads to a file.
top_level=$(cd "$source_dir" && ls -A | grep -vx -e build -e .git)
for document in "$source_dir/README.md" "$source_dir"/docs/*.md; do
  shown=${document#"$source_dir/"}
  while read -r name; do
    case $name in
      */*)
        grep -qxF -- "${name%%/*}" <<<"$top_level" || continue
        compgen -G "$source_dir/$name" >/dev/null ||
          fail "$shown names $name, which is not in the tree"
        ;;
      *.cc | *.h)
        [ -n "$(find "$source_dir" -path "$source_dir/build" -prune -o \
          -name "$name" -print -quit)" ] ||
          fail "$shown names $name, which is nowhere in the tree"
        ;;
    esac
  done < <(grep -o '`[^` ]*`' "$document" | tr -d '`' | grep -v '^\*' | sort -u)
  while read -r link; do
    [ -e "$(dirname "$document")/${link%%#*}" ] ||
      fail "$shown links to $link, which is not in the tree"
  done < <(grep -oE '\]\([^)]*\)' "$document" | sed 's/^](//; s/)$//' |
    grep -v -e '^[a-z]*:' -e '^#' | sort -u)
done

need git lintian dpkg-deb dpkg-shlibdeps

# A fresh clone: the files git knows of, none of the build trees.
copy=$scratch/romlink
mkdir "$copy"
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 cp --parents -t "$copy")
readme=$copy/README.md

# block HEADING: the first ```sh block after the line HEADING.
block() {
  awk -v heading="$1" '
    $0 == heading { found = 1; next }
    found && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$readme"
}

# The README's first command, the one that builds and runs the sample.
first=$(sed -n '/^```sh$/,/^```$/{/^cmake/p}' "$readme" | head -1)
[ -n "$first" ] || fail "no first command in the README"
(cd "$copy" && bash -c "$first") >"$scratch/first.log" 2>&1 ||
  { cat "$scratch/first.log"; fail "the README's first command"; }
grep -q "checksum: 07e576cc" "$scratch/first.log" ||
  fail "the sample did not run after the first command"

# The example session: each "$ " line run in build/release/sample, and
# what it prints compared with the lines below it in the README. The
# beginning part is a program compiled here, so its size depends on the
# compiler: that number, and the sums made from it, are compared as names.
session=$(awk '/^An example session/ { found = 1 }
  found && /^```$/ { if (inside) exit; inside = 1; next }
  inside { print }' "$readme")
[ -n "$session" ] || fail "no example session in the README"
documented_stub=$(sed -n 's/^sample-stub: \([0-9]*\) bytes\.$/\1/p' <<<"$session")
actual_stub=$(stat -c %s "$copy/build/release/sample/sample-stub")
normalise() {
  local stub=$1
  sed -e "s/\b$((stub + 4096 + 24))\b/IMAGE/g" -e "s/\b$stub\b/STUB/g"
}
expected=$(grep -v '^\$ ' <<<"$session" | normalise "$documented_stub")
actual=$(cd "$copy/build/release/sample" &&
  sed -n 's/^\$ //p' <<<"$session" | while read -r command; do
    bash -c "$command" 2>&1
  done | normalise "$actual_stub")
[ "$actual" = "$expected" ] ||
  fail "$(printf 'the example session prints\n%s\nnot\n%s' "$actual" "$expected")"

# Every command of the Installing section, with the home directory the
# README installs into moved into the scratch directory.
install_commands=$(block "## Installing")
[ -n "$install_commands" ] || fail "no commands under Installing"
export HOME=$scratch/home
mkdir "$HOME"
(cd "$copy" && bash -euo pipefail -c "$install_commands") \
  >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "the Installing commands"; }

prefix=$HOME/.local
for file in bin/romlink share/man/man1/romlink.1.gz \
  share/bash-completion/completions/romlink share/doc/romlink/copyright \
  share/doc/romlink/changelog.gz; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ "$("$prefix/bin/romlink" --version)" = "romlink $(sed -n \
  's/^  VERSION \([0-9.]*\)$/\1/p' "$copy/CMakeLists.txt")" ] ||
  fail "the installed romlink tells another version"

deb=$(echo "$copy"/build/deb/romlink_*.deb)
[ -f "$deb" ] || fail "no Debian package where the README says"
# Run as root, lintian says so first; that line is about us, not the
# package.
findings=$(lintian "$deb" 2>&1 |
  grep -v '^running with root privileges is not recommended!$' || true)
[ -z "$findings" ] || fail "lintian: $findings"
dpkg-deb -x "$deb" "$scratch/root"
packaged=$scratch/root/usr/bin/romlink
sample=$copy/build/release/sample
"$packaged" --beg "$sample/sample-stub" --rom "$sample/sample.rom" \
  --end "$copy/sample/end.bin" --csv "$copy/sample/patches.csv" \
  "$scratch/game" >/dev/null || fail "the packaged romlink failed"
"$scratch/game" | grep -q "checksum: 07e576cc" ||
  fail "the packaged romlink built a wrong sample"
echo "the README's commands work on a fresh copy"
