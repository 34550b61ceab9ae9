#!/usr/bin/env bash
# The fixed program under a real X display (Xvfb): the window "Location of Images" shows
# the positions as blue rings, the run waits for a key, and goes on after one.
# Usage: gui_entry_test.sh TEST_BIN MAKE_SURVEY_BIN
set -euo pipefail
test_bin=$(realpath "$1")
make_survey=$(realpath "$2")

if [[ "${3:-}" != "--inside" ]]; then
  for tool in xvfb-run xdotool import convert; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  exec xvfb-run -a -s "-screen 0 1024x1400x24" bash "$0" "$test_bin" "$make_survey" --inside
fi

work=$(mktemp -d)
pid=
cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; [[ -f "$work/run/out.txt" ]] && tail -5 "$work/run/out.txt"; exit 1; }

# Snapshots too far apart to be neighbours, so the assembly after the key is quick.
"$make_survey" --out "$work/155/2022-11-15_07-18-56/snapshots" --step-x 40 --step-y 100 \
  --y-min 1051 --y-max 1151 >/dev/null
mkdir -p "$work/run"
cd "$work/run"
"$test_bin" >out.txt 2>err.txt &
pid=$!

wid=
for _ in $(seq 150); do
  wid=$(xdotool search --name "Location of Images" 2>/dev/null | head -n 1) && [[ -n "$wid" ]] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before showing its window"
  sleep 0.2
done
[[ -n "$wid" ]] || fail "no window named 'Location of Images'"
sleep 1  # let the window paint

import -window "$wid" shot.png
blue=$(convert shot.png txt:- | grep -c -i '#0000FF' || true)
(( blue >= 60 )) || fail "expected blue rings in the chart, found $blue blue pixels"

sleep 0.5
kill -0 "$pid" 2>/dev/null || fail "the program did not wait for a key"
[[ ! -e result0GIOJSDFI.png ]] || fail "the assembly ran before the key press"

xdotool key --window "$wid" space
for _ in $(seq 150); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$pid" 2>/dev/null && fail "the program still waits after the key press"
status=0
wait "$pid" || status=$?
pid=
(( status == 0 )) || fail "exit status $status"
[[ -e result0GIOJSDFI.png ]] || fail "no result image"
grep -q "IMG WIDTH DEG:40" out.txt || fail "field-of-view lines missing"
echo "window shown with $blue blue pixels; run went on after the key"
