#!/usr/bin/env bash
# The README's commands that spread folder jobs with GNU parallel, over the
# demo library and without a display: on one machine with -j, and through a
# login file whose only machine is this one (":").
# Usage: parallel_test.sh <ostrelle> <make_demo>
set -euo pipefail
program=$1
make_demo=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
unset XDG_CONFIG_HOME
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
mkdir -p "$HOME/.parallel"
touch "$HOME/.parallel/will-cite"

fail() {
  echo "parallel_test: $*" >&2
  exit 1
}

for lib in one many named; do
  "$make_demo" "$work/$lib" > /dev/null
  "$program" prepare --yes --quiet --base "$work/$lib/mockups_base" > /dev/null
done

made() { find "$1" -name 'mockup_output*.jpg' | wc -l; }
check_library() {
  for folder in abstract botanical; do
    [ -f "$1/images/$folder/mockup_output.jpg" ] || fail "no mockup in $1/images/$folder"
    [ -f "$1/images/$folder/images_on_mockups.json" ] || fail "no history in $1/images/$folder"
  done
}

# One machine, four folder jobs at a time sharing its processors and memory.
run_one_machine() {
  find "$work/one/images" -name mockups -prune -o -type d -print |
    parallel -j 4 "$program" run --quiet --workers 2 --cache 1G \
      --base "$work/one/mockups_base" --folder {} \
      > "$work/one.out"
}
run_one_machine
check_library "$work/one"

# Several "machines" from a login file; here each of them is this one.
printf '%s\n' ':' '2/:' > "$work/machines.txt"
find "$work/many/images" -name mockups -prune -o -type d -print |
  parallel --sshloginfile "$work/machines.txt" --joblog "$work/jobs.log" \
    "$program" run --quiet --workers 1 --cache 512M \
      --base "$work/many/mockups_base" --limit 5 --ar 1.5 --folder {} \
    > "$work/many.out"
check_library "$work/many"
[ "$(made "$work/many")" -eq "$(made "$work/one")" ] || fail "the two forms made different mockups"
# One line per folder (and the images folder itself), every one with status 0.
[ "$(tail -n +2 "$work/jobs.log" | wc -l)" -eq 3 ] || fail "jobs.log: $(cat "$work/jobs.log")"
awk 'NR > 1 && $7 != 0 { exit 1 }' "$work/jobs.log" || fail "a job failed: $(cat "$work/jobs.log")"

# Again: every room is used, so nothing is repeated and nothing fails.
first=$(made "$work/one")
run_one_machine
[ "$(made "$work/one")" -eq "$first" ] || fail "a second round repeated placements"

images="$work/one/images"
base="$work/one/mockups_base"

# With a name pattern the mockups go into "mockups" folders, which the
# recipe's find leaves out and run --folder would not take artworks from:
# night after night, no mockup of a mockup.
named="$work/named/images"
named_night() {
  find "$named" -name mockups -prune -o -type d -print |
    parallel -j 4 "$program" run --quiet --workers 2 --cache 1G --limit 1 \
      --name '{artwork}_{room}' --base "$work/named/mockups_base" --folder {} > /dev/null
}
named_night
named_night
[ -d "$named/botanical/mockups" ] || fail "no named mockups were written"
# A folder job in a mockups folder would leave its history or a mockups folder there.
of_mockups=$(find "$named" -path '*/mockups/*' \( -name images_on_mockups.json -o -type d \))
[ -z "$of_mockups" ] || fail "mockups of mockups: $of_mockups"
"$program" run --base "$base" --folder "$named/botanical/mockups" > /dev/null 2> "$work/named.err" ||
  fail "run --folder on a mockups folder did not end with 0"
grep -q "is where named mockups are written, not a folder of artworks; nothing to do" \
  "$work/named.err" || fail "the mockups folder was not named: $(cat "$work/named.err")"
# A folder held by another program fails alone, named as such.
if flock "$images/botanical/.ostrelle.lock" \
  "$program" run --quiet --base "$base" --folder "$images/botanical" 2> "$work/held.err"; then
  fail "a held folder was run"
else
  status=$?
fi
[ "$status" -eq 1 ] || fail "a held folder ended with $status"
grep -q "Another Ostrelle is working on the folder $images/botanical." "$work/held.err" ||
  fail "the held folder was not named: $(cat "$work/held.err")"

[ ! -e "$HOME/AppData" ] && [ ! -e "$HOME/.config/Ostrelle" ] ||
  fail "the settings file was written"
echo "parallel_test: passed ($first mockups)"
