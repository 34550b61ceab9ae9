#!/usr/bin/env bash
# The refined method's speed on the 90-snapshot full ring of bench/refine_bench.sh (roll
# +-0.3 deg, 800 x 600 px snapshots, 770 px tiles), side by side on the same cores: the
# pixel method against the features method, both as the baseline revision's
# `unroll --refine` (which writes the mosaic and its two tables only) and as this build's
# `--refine-pairs features` (every output the pixel method writes too: the pyramidal TIFF,
# the inspection files, the viewer). For each core list every method runs in turn, REPS
# rounds over (the machine's load moves between runs, not within a round), after one
# untimed run each; it prints each run's wall seconds, their medians, and the features
# methods' medians over the pixel method's.
#
#   bash bench/ring_speed_bench.sh [--cpus "0-1 0-6"] [--reps 3] [--baseline REV]
#                                  [--work DIR] [--keep]
#
#   --cpus LISTS    the core lists, each run under `taskset -c LIST` (default "0-1 0-6")
#   --reps N        rounds per core list (default 3)
#   --baseline REV  the revision whose `unroll --refine` is the features baseline (default:
#                   the last one before pixel registration, 2cd9afb); built in build-baseline/
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
lists="0-1 0-6" reps=3 baseline=2cd9afb cpus="" work="" keep=0
while (($#)); do
  case "$1" in
    --cpus) lists="$2"; shift 2 ;;
    --reps) reps="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    --work) work="$2"; keep=1; shift 2 ;;
    --keep) keep=1; shift ;;
    *) sed -n '2,18p' "$0" >&2; exit 2 ;;
  esac
done
# shellcheck source=bench/refine_surveys.sh
source "$repo/bench/refine_surveys.sh"
bench_build unroll make_survey
bench_baseline "$baseline"
bench_workspace ring_speed
refine_surveys 0
ring=""
for entry in "${surveys[@]}"; do [[ "$entry" == ring_roll\|* ]] && ring="$entry"; done
IFS='|' read -r _ flags tile <<<"$ring"
# shellcheck disable=SC2086
[[ -f "$work/survey/.complete" ]] || { "$build/tools/make_survey" --out "$work/survey" $flags >/dev/null &&
  touch "$work/survey/.complete"; }

methods=("baseline|$old/unroll|" "features|$build/unroll|--refine-pairs features"
         "pixels|$build/unroll|--refine-pairs pixels --refine-cache 2048")
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '%-8s %-9s %-28s %8s\n' cores method "wall_s (each run)" median
for list in $lists; do
  cpus="$list"
  prefix=(taskset -c "$list")
  declare -A walls=()
  for round in $(seq 0 "$reps"); do
    for entry in "${methods[@]}"; do
      IFS='|' read -r name bin args <<<"$entry"
      rm -rf "$work/out"
      # shellcheck disable=SC2086
      timed "$work/$name.log" "$bin" "$work/survey" --refine $args --no-gui --tile "$tile" -o "$work/out"
      grep -q '^done' "$work/$name.log" || { echo "$name failed on $list: see $work/$name.log" >&2; exit 1; }
      ((round > 0)) && walls[$name]="${walls[$name]:-} $wall"  # round 0: untimed
    done
  done
  declare -A medians=()
  for entry in "${methods[@]}"; do
    name="${entry%%|*}"
    medians[$name]="$(median <<<"${walls[$name]}")"
    printf '%-8s %-9s %-28s %8s\n' "$list" "$name" "${walls[$name]# }" "${medians[$name]}"
  done
  awk -v b="${medians[baseline]}" -v f="${medians[features]}" -v p="${medians[pixels]}" -v l="$list" \
    'BEGIN { printf "%-8s ratios: baseline / pixels %.2f, features / pixels %.2f (target 5)\n", l, b / p, f / p }'
  unset walls medians
done
if ((keep)); then echo "outputs kept in $work"; fi
