#!/usr/bin/env bash
# The refined method on the pixels (`--refine-pairs pixels`, "new") against the default
# method and against the refined method of a baseline revision, on generated surveys with
# known truth. For each survey it prints, per method, the placement error (p50 / p95 / max px
# after one global rigid fit; score_refine), the roll error (p95, degrees), the largest
# offset error of an accepted pair against the truth (px, at tile b's centre), the seam
# figure (grey levels; the pixel method's composition computes it, and the run's
# report.html gives it), the grey-level fidelity of the mosaic against the survey's true
# wall (mean/sd of mosaic - gain * truth after one global gain, grey levels; of the luma,
# and per channel averaged for colour: score_refine --mosaic, for the runs that describe
# their mosaic in mosaic.json), pairs accepted and dropped, wall time and peak memory of
# each run.
#
#   bash bench/refine_bench.sh [--baseline REV] [--cpus LIST] [--work DIR] [--keep] [--quick]
#
#   --baseline REV  the revision whose `unroll --refine` is the baseline (default: the last
#                   one before pixel registration, 2cd9afb); built in build-baseline/
#   --cpus LIST     run under `taskset -c LIST`
#   --quick         small surveys only (a first look; the figures in the README are full size)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
baseline=2cd9afb cpus="" work="" keep=0 quick=0
while (($#)); do
  case "$1" in
    --baseline) baseline="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --work) work="$2"; keep=1; shift 2 ;;
    --keep) keep=1; shift ;;
    --quick) quick=1; shift ;;
    *) sed -n '2,19p' "$0" >&2; exit 2 ;;
  esac
done
# shellcheck source=bench/refine_surveys.sh
source "$repo/bench/refine_surveys.sh"
bench_build unroll make_survey measure_drift score_refine
bench_baseline "$baseline"

bench_workspace refine_bench
refine_surveys "$quick"

row='%-12s %-10s %8s %8s %8s %9s %9s %6s %12s %12s %9s %9s %8s %8s\n'
# shellcheck disable=SC2059
printf "$row" survey method p50_px p95_px max_px roll_p95 pair_max seam fidelity colour accepted dropped wall_s peak_MB
for entry in "${surveys[@]}"; do
  IFS='|' read -r name flags tile <<<"$entry"
  dir="$work/$name"
  rm -rf "$dir"
  # shellcheck disable=SC2086
  "$build/tools/make_survey" --out "$dir/survey" $flags --truth-wall >/dev/null
  tw="${tile%x*}"; th="${tile#*x}"
  # The default method: tile placement against the truth, relative to each group's anchor.
  timed "$dir/greedy.log" "$build/tools/measure_drift" "$dir/survey" --tile "$tw" "$th" --work "$dir/greedy"
  g="$(grep -m1 -E '^all' "$dir/greedy.log" || true)"
  printf '%-12s %-10s %s %8s %8s\n' "$name" greedy "$(awk '{ printf "%8s %8s %8s %9s %9s %6s %12s %12s %9s %9s", $3, $4, $5, "-", "-", "-", "-", "-", "-", "-" }' <<<"$g")" "$wall" "$peak"
  for method in baseline new; do
    # The full-size ring's sweep holds more prepared snapshots than the default cache.
    bin="$build/unroll" pairs=(--refine-pairs pixels --refine-cache 2048)
    [[ "$method" == baseline ]] && { bin="$old/unroll"; pairs=(); }
    timed "$dir/$method.log" "$bin" "$dir/survey" --refine "${pairs[@]}" --no-gui --tile "$tile" -o "$dir/$method"
    # The pixel method's tiles keep the snapshots' aspect: scored at the tile it used.
    scored="$tile"
    [[ "$method" == new ]] && scored="$(aspect_tile "$tile" "$dir/survey")"
    # The mosaic against the true wall where mosaic.json says where it lies.
    mosaic=()
    [[ -f "$dir/$method/mosaic.json" ]] && mosaic=(--mosaic "$dir/$method")
    score="$("$build/tools/score_refine" "$dir/survey" "$dir/$method/refined_positions.csv" --tile "$scored" \
      --pairs "$dir/$method/refined_pairs.csv" "${mosaic[@]}" 2>/dev/null || echo "")"
    seam=""
    [[ -f "$dir/$method/report.html" ]] &&
      seam="$(sed -n 's/.*seam figure<\/th><td>\([^ <]*\) grey levels.*/\1/p' "$dir/$method/report.html" | head -1)"
    [[ -n "$seam" ]] && seam="$(awk -v s="$seam" 'BEGIN { printf "%.2f", s }')"
    get() { awk -v k="$1" '{ for (i = 1; i <= NF; ++i) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' <<<"$score"; }
    pair() { if [[ -n "$(get "$1_mean")" ]]; then awk -v m="$(get "$1_mean")" -v s="$(get "$1_sd")" 'BEGIN { printf "%.2f/%.2f", m, s }'; fi; }
    fidelity="$(pair fidelity)" colour="$(pair colour)"
    # A failed run has no pairs table: counted as none, and the table goes on.
    accepted="$(awk -F, 'NR > 1 && $3 == "accepted"' "$dir/$method/refined_pairs.csv" 2>/dev/null | wc -l || true)"
    dropped="$(awk -F, 'NR > 1 && $3 != "accepted"' "$dir/$method/refined_pairs.csv" 2>/dev/null | wc -l || true)"
    # shellcheck disable=SC2059
    printf "$row" "$name" "$method" "$(get p50_px)" "$(get p95_px)" "$(get max_px)" "$(get roll_p95_deg)" \
      "$(get pair_offset_max_px)" "${seam:--}" "${fidelity:--}" "${colour:--}" "$accepted" "$dropped" "$wall" "$peak"
  done
done
if ((keep)); then echo "outputs kept in $work"; fi
