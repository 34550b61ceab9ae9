#!/usr/bin/env bash
# Feathering against multi-band blending on the surveys of bench/refine_bench.sh: for each
# survey of a kept work directory of that bench (--work DIR), the pixel method's run
# ("new") composed again on the whole canvas with each blend by unroll_blend_bench, and
# per blend the seam figure (grey levels), the fidelity of the canvas against the survey's
# true wall (mean/sd of canvas - gain * truth after one global gain, grey levels, of the
# luma and, for colour, per channel averaged: score_refine --mosaic) and the seconds of
# the composition. `differs` is the feathered canvas' count of pixels unlike the run's
# own mosaic (0: the run's composition found again).
#
#   bash bench/refine_bench.sh --work DIR [--quick]; bash bench/blend_bench.sh DIR
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if (($# != 1)) || [[ ! -d "$1" ]]; then sed -n '2,11p' "$0" >&2; exit 2; fi
work="$1"
build="$repo/build-bench"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNROLL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target unroll_blend_bench score_refine >/dev/null

row='%-12s %9s %9s %12s %12s %12s %12s %9s %9s %8s\n'
# shellcheck disable=SC2059
printf "$row" survey seam_fe seam_mb fidelity_fe fidelity_mb colour_fe colour_mb fe_s mb_s differs
for dir in "$work"/*/; do
  dir="${dir%/}"
  name="$(basename "$dir")"
  [[ -f "$dir/new/mosaic.json" ]] || continue
  lines="$("$build/bench/unroll_blend_bench" "$dir/survey" "$dir/new" "$dir/blend" 2>&1)" || { echo "$name: $lines"; continue; }
  field() { awk -v b="$1" -v k="$2" '$1 == b { for (i = 2; i <= NF; ++i) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' <<<"$lines"; }
  tile="$(field feather tile)"
  declare -A fid=() col=()
  for blend in feather multiband; do
    score="$("$build/tools/score_refine" "$dir/survey" "$dir/new/refined_positions.csv" --tile "$tile" \
      --mosaic "$dir/blend/$blend" 2>/dev/null || echo "")"
    get() { awk -v k="$1" '{ for (i = 1; i <= NF; ++i) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' <<<"$score"; }
    pair() { if [[ -n "$(get "$1_mean")" ]]; then awk -v m="$(get "$1_mean")" -v s="$(get "$1_sd")" 'BEGIN { printf "%.2f/%.2f", m, s }'; fi; }
    fid[$blend]="$(pair fidelity)"
    col[$blend]="$(pair colour)"
  done
  # shellcheck disable=SC2059
  printf "$row" "$name" "$(field feather seam)" "$(field multiband seam)" "${fid[feather]:--}" "${fid[multiband]:--}" \
    "${col[feather]:--}" "${col[multiband]:--}" "$(field feather compose_s)" "$(field multiband compose_s)" \
    "$(field feather differing_px)"
done
