#!/usr/bin/env bash
# Builds unroll, generates the sample survey and runs the fixed job on it.
# The job reads ../155/2022-11-15_07-18-56/snapshots/ relative to its working directory,
# so the sample goes to build/demo/155/... and the job runs in build/demo/run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"

demo="$here/build/demo"
snapshots="$demo/155/2022-11-15_07-18-56/snapshots"
rm -rf "$snapshots" "$demo/run"
mkdir -p "$snapshots" "$demo/run"
"$here/build/tools/make_survey" --out "$snapshots" --singleton 40,400

cd "$demo/run"
status=0
"$here/build/test" || status=$?
echo
echo "sample survey: $snapshots"
echo "outputs of the run (exit status $status): $demo/run"
ls -l "$demo/run"
exit "$status"
