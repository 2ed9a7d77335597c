#!/usr/bin/env bash
# make_demo's arguments: help, an unknown option, and a folder (one whose name
# begins with a dash too, given as ./-name). Nothing but the folder is drawn.
# Usage: make_demo_test.sh <make_demo>
set -euo pipefail
make_demo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
  echo "make_demo_test: $*" >&2
  exit 1
}

for option in --help -h; do
  status=0
  "$make_demo" "$option" > out.txt 2> err.txt || status=$?
  [ "$status" -eq 0 ] || fail "$option ended with $status"
  grep -q '^usage: make_demo <folder>$' out.txt || fail "$option printed: $(cat out.txt)"
  [ ! -s err.txt ] || fail "$option wrote to standard error: $(cat err.txt)"
done

for option in --folder -x -; do
  status=0
  "$make_demo" "$option" > out.txt 2> err.txt || status=$?
  [ "$status" -eq 2 ] || fail "$option ended with $status"
  [ "$(wc -l < err.txt)" -eq 1 ] || fail "$option said: $(cat err.txt)"
  grep -q -- "$option" err.txt || fail "$option was not named: $(cat err.txt)"
done

[ -z "$(ls -A . | grep -v -x -e out.txt -e err.txt)" ] || fail "an option was drawn into: $(ls -A)"

"$make_demo" ./-demo > out.txt || fail "./-demo failed"
[ -f ./-demo/mockups_base/living_room.png ] || fail "no demo in ./-demo"
[ -d ./-demo/images/botanical ] || fail "no artworks in ./-demo"
echo "make_demo_test: passed"
