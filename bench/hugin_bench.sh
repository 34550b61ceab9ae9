#!/usr/bin/env bash
# Hugin, a general stitcher, on the surveys of bench/refine_bench.sh (the same make_survey
# flags, from bench/refine_surveys.sh), for comparison with the refined method. For each
# survey it builds a Hugin project from the recorded positions (bench/hugin_project.py:
# every snapshot an equirectangular image of a full-turn equirectangular panorama, its
# angle the yaw, its depth the vertical centre shift), finds control points between the
# overlapping images (cpfind --prealigned --ransacmode=rpy), cleans them (cpclean),
# optimises yaw, shift and roll of all images but the first (autooptimiser -n; with
# --photometric also exposure, response and vignetting, -m: minutes on the larger surveys,
# on one thread, and not scored), crops (pano_modify), remaps (nona) and blends (enblend
# --fine-mask, wrapping round a full ring). It prints the table of refine_bench.sh with the
# method "hugin": the placement error of the optimised positions read back from the
# optimised project (tools/score_refine after one global affine fit, at the tile
# refine_bench scores the pixel method at), the roll error,
# image pairs joined by control points after cleaning ("accepted") and pairs cpclean
# emptied ("dropped"), and wall time and peak memory of the whole Hugin pipeline.
#
#   bash bench/hugin_bench.sh [--cpus LIST] [--work DIR] [--keep] [--quick] [--photometric]
#
#   --cpus LIST     run under `taskset -c LIST` (give refine_bench.sh the same list)
#   --quick         small surveys only
#   --photometric   optimise the photometric parameters too (autooptimiser -m)
#
# Needs Hugin's command-line tools and enblend (Debian: hugin-tools, enblend) and python3.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cpus="" work="" keep=0 quick=0 photometric=""
while (($#)); do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --work) work="$2"; keep=1; shift 2 ;;
    --keep) keep=1; shift ;;
    --quick) quick=1; shift ;;
    --photometric) photometric=-m; shift ;;
    *) sed -n '2,24p' "$0" >&2; exit 2 ;;
  esac
done
for tool in cpfind cpclean autooptimiser pano_modify pano_trafo nona enblend python3; do
  command -v "$tool" >/dev/null || { echo "hugin_bench.sh: $tool is missing (Debian: apt-get install hugin-tools enblend python3)" >&2; exit 1; }
done
# shellcheck source=bench/refine_surveys.sh
source "$repo/bench/refine_surveys.sh"
bench_build make_survey score_refine
bench_workspace hugin_bench
refine_surveys "$quick"

# The whole Hugin pipeline in DIR (survey/ in it), each step's output in DIR/STEP.log; the
# step that failed in DIR/failed. Threads: as many as the cores it may use (cpfind's default
# takes the machine's); OpenMP's (enblend) waiting threads sleep rather than spin: spinning,
# on a machine other jobs share, made enblend 15 to 90 times slower than on one thread.
pipeline() {
  local dir="$1" cores
  cores="$(nproc)"
  export OMP_NUM_THREADS="$cores" OMP_WAIT_POLICY=PASSIVE
  step() {
    local name="$1" t0; shift
    t0="$(date +%s.%N)"
    "$@" >"$dir/$name.log" 2>&1 || { echo "$name" >"$dir/failed"; exit 1; }
    awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }' >"$dir/$name.seconds"
  }
  cd "$dir"
  step project python3 "$repo/bench/hugin_project.py" write survey init.pto
  # The RANSAC of a rotation model (yaw, pitch, roll): the default homography, 50 px loose,
  # lets false matches in the faint overlaps through, and the solve curls.
  step cpfind cpfind --prealigned --ransacmode=rpy --ncores "$cores" -o cp.pto init.pto
  step cpclean cpclean -o clean.pto cp.pto
  # shellcheck disable=SC2086
  step autooptimiser autooptimiser -n $photometric -o opt.pto clean.pto
  step pano_modify pano_modify --crop=AUTO -o stitch.pto opt.pto
  step nona nona -m TIFF_m -o remap stitch.pto
  # A full turn: the crop spans the panorama's width, and enblend blends across the wrap.
  local wrap=()
  awk '/^p / { for (i = 1; i <= NF; ++i) { if ($i ~ /^w/) w = substr($i, 2); if ($i ~ /^S/) { split(substr($i, 2), s, ","); } } }
       END { exit !(s[1] == 0 && s[2] == w) }' stitch.pto && wrap=(--wrap=horizontal)
  # At full resolution: on the ring's dense overlaps (each angle in three or four images)
  # the default coarse mask fails on the images the others cover whole.
  step enblend enblend "${wrap[@]}" --fine-mask -o mosaic.tif remap*.tif
}
export -f pipeline
export repo photometric

# Image pairs joined by control points in a project ("c n0 N1 ..." lines), one "a b" a line.
cp_pairs() { awk '/^c / { a = substr($2, 2); b = substr($3, 2); print (a < b ? a " " b : b " " a) }' "$1" | sort -u; }

printf '%-12s %-10s %8s %8s %8s %9s %9s %6s %9s %9s %8s %8s\n' survey method p50_px p95_px max_px roll_p95 pair_max seam accepted dropped wall_s peak_MB
notes=()
for entry in "${surveys[@]}"; do
  IFS='|' read -r name flags tile <<<"$entry"
  dir="$work/$name"
  rm -rf "$dir"
  # shellcheck disable=SC2086
  "$build/tools/make_survey" --out "$dir/survey" $flags >/dev/null
  timed "$dir/hugin.log" bash -c 'pipeline "$1"' _ "$dir"
  if [[ -e "$dir/failed" ]]; then
    printf '%-12s %-10s %8s %8s %8s %9s %9s %6s %9s %9s %8s %8s\n' "$name" hugin "failed:" "$(cat "$dir/failed")" - - - - - - "$wall" "$peak"
    continue
  fi
  python3 "$repo/bench/hugin_project.py" positions "$dir/survey" "$dir/opt.pto" "$dir/hugin_positions.csv"
  score="$("$build/tools/score_refine" "$dir/survey" "$dir/hugin_positions.csv" --tile "$(aspect_tile "$tile" "$dir/survey")" \
    --fit affine 2>/dev/null || echo "")"
  get() { awk -v k="$1" '{ for (i = 1; i <= NF; ++i) if (index($i, k "=") == 1) print substr($i, length(k) + 2) }' <<<"$score"; }
  accepted="$(cp_pairs "$dir/clean.pto" | wc -l)"
  dropped="$(comm -23 <(cp_pairs "$dir/cp.pto") <(cp_pairs "$dir/clean.pto") | wc -l)"
  printf '%-12s %-10s %8s %8s %8s %9s %9s %6s %9s %9s %8s %8s\n' "$name" hugin "$(get p50_px)" "$(get p95_px)" \
    "$(get max_px)" "$(get roll_p95_deg)" - - "$accepted" "$dropped" "$wall" "$peak"
  rms="$(sed -n 's/.*after [0-9]* iteration(s): *\([0-9.]*\) units.*/\1/p' "$dir/autooptimiser.log" | tail -1)"
  steps=""
  for s in cpfind cpclean autooptimiser nona enblend; do steps+=" $s $(cat "$dir/$s.seconds")"; done
  notes+=("$name: $(grep -c '^c ' "$dir/cp.pto") control points found, $(grep -c '^c ' "$dir/clean.pto") kept, rms $rms px after the optimisation; seconds:$steps")
done
printf '%s\n' "${notes[@]}"
if ((keep)); then echo "outputs kept in $work"; fi
