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
build="$repo/build-bench"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNROLL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target unroll make_survey measure_drift score_refine >/dev/null
old="$repo/build-baseline"
if [[ ! -x "$old/unroll" || "$(cat "$old/REVISION" 2>/dev/null)" != "$baseline" ]]; then
  rm -rf "$old/src-tree"
  mkdir -p "$old"
  git -C "$repo" worktree add -f --detach "$old/src-tree" "$baseline" >/dev/null 2>&1
  cmake -S "$old/src-tree" -B "$old/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNROLL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$old/build" --target unroll >/dev/null
  cp "$old/build/unroll" "$old/unroll"
  echo "$baseline" >"$old/REVISION"
  git -C "$repo" worktree remove --force "$old/src-tree" >/dev/null 2>&1 || true
fi

if [[ -z "$work" ]]; then work="$(mktemp -d /tmp/unroll_refine_bench.XXXXXX)"; fi
mkdir -p "$work"
((keep)) || trap 'rm -rf "$work"' EXIT
prefix=()
[[ -n "$cpus" ]] && prefix=(taskset -c "$cpus")

# name | make_survey flags | tile
surveys=(
  "plain12|--x-min 166 --x-max 226 --step-x 20 --y-min 991 --y-max 1051 --step-y 60 --texture photo --seed 11|770x605"
  "ring_roll|--full-ring --step-x 12 --y-min 1000 --y-max 1120 --step-y 60 --roll 0.3 --texture photo --seed 12|770x605"
  "colour_roll|--x-min 0 --x-max 160 --step-x 20 --y-min 1000 --y-max 1120 --step-y 60 --width 1280 --height 1004 --colour --roll 0.3 --texture photo --seed 13|770x605"
  "hard|--x-min 0 --x-max 220 --step-x 20 --y-min 1000 --y-max 1120 --step-y 60 --roll 0.8 --exposure 0.35 --gamma 0.15 --blur 0.5,1.5 --noise 4 --low-texture 0.35 --texture photo --seed 14|770x605"
)
if ((quick)); then
  surveys=(
    "plain12|--x-min 166 --x-max 226 --step-x 20 --y-min 991 --y-max 1051 --step-y 60 --width 400 --height 300 --texture photo --seed 11|300x225"
    "hard|--x-min 0 --x-max 220 --step-x 20 --y-min 1000 --y-max 1120 --step-y 60 --width 400 --height 300 --roll 0.8 --exposure 0.35 --gamma 0.15 --blur 0.5,1.5 --noise 4 --low-texture 0.35 --texture photo --seed 14|300x225"
  )
fi

# Runs a command, leaving its wall seconds and peak memory (MB) in $wall and $peak.
timed() {
  local log="$1"; shift
  /usr/bin/time -f "%e %M" -o "$log.time" "${prefix[@]}" "$@" >"$log" 2>&1 || true
  read -r wall kb <"$log.time"
  peak="$(awk -v k="$kb" 'BEGIN { printf "%.0f", k / 1024 }')"
}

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
    # The full-size ring's sweep holds about 600 MB of prepared snapshots at one depth.
    bin="$build/unroll" pairs=(--refine-pairs pixels --refine-cache 2048)
    [[ "$method" == baseline ]] && { bin="$old/unroll"; pairs=(); }
    timed "$dir/$method.log" "$bin" "$dir/survey" --refine "${pairs[@]}" --no-gui --tile "$tile" -o "$dir/$method"
    # The pixel method's tiles keep the snapshots' aspect: scored at the tile it used.
    scored="$tile"
    if [[ "$method" == new ]]; then
      pngs=("$dir"/survey/*.png)
      png="${pngs[0]}"
      read -r sw sh < <(od -An -tu1 -j16 -N8 "$png" | awk '{ print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }')
      scored="${tw}x$(awk -v t="$tw" -v w="$sw" -v h="$sh" 'BEGIN { printf "%d", t * h / w + 0.5 }')"
    fi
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
    accepted="$(awk -F, 'NR > 1 && $3 == "accepted"' "$dir/$method/refined_pairs.csv" 2>/dev/null | wc -l)"
    dropped="$(awk -F, 'NR > 1 && $3 != "accepted"' "$dir/$method/refined_pairs.csv" 2>/dev/null | wc -l)"
    # shellcheck disable=SC2059
    printf "$row" "$name" "$method" "$(get p50_px)" "$(get p95_px)" "$(get max_px)" "$(get roll_p95_deg)" \
      "$(get pair_offset_max_px)" "${seam:--}" "${fidelity:--}" "${colour:--}" "$accepted" "$dropped" "$wall" "$peak"
  done
done
if ((keep)); then echo "outputs kept in $work"; fi
