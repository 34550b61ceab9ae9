#!/usr/bin/env bash
# Builds unroll, generates the sample survey, runs the fixed job on it and then `unroll`
# (its default, refined method) on the same sample.
# The job reads ../155/2022-11-15_07-18-56/snapshots/ relative to its working directory,
# so the sample goes to build/demo/155/... and the job runs in build/demo/run; unroll
# writes into build/demo/unroll.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"

demo="$here/build/demo"
snapshots="$demo/155/2022-11-15_07-18-56/snapshots"
rm -rf "$snapshots" "$demo/run" "$demo/unroll"
mkdir -p "$snapshots" "$demo/run"
"$here/build/tools/make_survey" --out "$snapshots" --singleton 40,400

cd "$demo/run"
status=0
"$here/build/test" || status=$?
echo
echo "sample survey: $snapshots"
echo "outputs of the run (exit status $status): $demo/run"
ls -l "$demo/run"

echo
echo "unroll on the same sample (refined method):"
unroll_status=0
"$here/build/unroll" "$snapshots" -o "$demo/unroll" --no-wait || unroll_status=$?
echo "outputs of unroll (exit status $unroll_status): $demo/unroll"
ls -l "$demo/unroll"
((status != 0)) || status=$unroll_status
echo
echo "report: $demo/unroll/report.html"
if [[ -f "$demo/unroll/viewer/index.html" ]]; then
  echo "viewer (open it in a browser): file://$demo/unroll/viewer/index.html"
else
  echo "no viewer: see the line of unroll above"
fi
exit "$status"
