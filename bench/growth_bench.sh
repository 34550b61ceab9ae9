#!/usr/bin/env bash
# How `unroll --refine --refine-pairs pixels` grows with the survey's length: rings of 12
# snapshots a turn, 320 x 240 px, 60 units apart in depth (fov 40 deg x 100 units), of about
# 100, 1,000 and 10,000 snapshots (the longest in stretches of 1,008 with gaps between),
# composed with 240 x 180 px tiles. Prints per size the
# wall time, the time per snapshot and the peak memory (ru_maxrss through /usr/bin/time),
# and the ratios the sweeps are held to: peak at 10,000 within 1.25 x the peak at 1,000 (and
# at most 2 GB), time per snapshot within 1.5 x across the sizes.
#
#   bash bench/growth_bench.sh [--cpus LIST] [--sizes "108 1008 10080"] [--baseline BIN]
#                              [--work DIR] [--keep]
#
#   --cpus LIST     run under `taskset -c LIST` (e.g. 0-7)
#   --sizes LIST    snapshots per survey, multiples of 12 (default "108 1008 10080")
#   --baseline BIN  also run this `unroll` binary (an earlier revision) on each survey
#   --work DIR      keep the surveys there and reuse them on the next run (they take
#                   minutes to generate at 10,000)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cpus="" sizes="108 1008 10080" baseline="" work="" keep=0
while (($#)); do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    --work) work="$2"; keep=1; shift 2 ;;
    --keep) keep=1; shift ;;
    *) sed -n '2,17p' "$0" >&2; exit 2 ;;
  esac
done
if [[ ! -x /usr/bin/time ]]; then
  echo "growth_bench: /usr/bin/time is needed for the peak memory (Debian's package time)" >&2
  exit 1
fi
build="$repo/build-bench"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNROLL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target unroll make_survey >/dev/null
if [[ -z "$work" ]]; then work="$(mktemp -d /tmp/unroll_growth_bench.XXXXXX)"; fi
mkdir -p "$work"
((keep)) || trap 'rm -rf "$work"' EXIT
prefix=()
[[ -n "$cpus" ]] && prefix=(taskset -c "$cpus")

per_turn=12 chunk_depths=84
# Runs a command, leaving its wall seconds and peak memory (MB) in $wall and $peak.
timed() {
  local log="$1"; shift
  /usr/bin/time -f "%e %M" -o "$log.time" "${prefix[@]}" "$@" >"$log" 2>&1 || true
  read -r wall kb <"$log.time"
  peak="$(awk -v k="$kb" 'BEGIN { printf "%.0f", k / 1024 }')"
}

results=()
printf '%-9s %-9s %9s %12s %9s  %s\n' snapshots run wall_s ms_per_snap peak_MB trace
for n in $sizes; do
  depths=$(((n + per_turn - 1) / per_turn))
  survey="$work/survey_$n"
  if [[ ! -f "$survey/.complete" ]]; then
    rm -rf "$survey"
    mkdir -p "$survey"
    # The generator paints one wall for every run of overlapping depths and keeps it to a
    # few hundred MB: a long survey is made of stretches of at most 84 depths (about 1,000
    # snapshots), each 200 units below the last, a wall of their own (one seed: each
    # stretch is the 1,008-snapshot survey again, so that the sizes compare), their files
    # prefixed.
    first=1000 left=$depths chunk=0 pids=()
    while ((left > 0)); do
      d=$((left < chunk_depths ? left : chunk_depths))
      (
        part="$work/part_${n}_$chunk"
        rm -rf "$part"
        "$build/tools/make_survey" --out "$part" --full-ring --step-x 30 --y-min "$first" \
          --y-max $((first + 60 * (d - 1))) --step-y 60 --width 320 --height 240 \
          --roll 0.3 --seed 21 >/dev/null
        for f in "$part"/snap_*; do mv "$f" "$survey/c${chunk}_${f##*/}"; done
        rm -rf "$part"
      ) &
      pids+=($!)
      if ((${#pids[@]} == 4)); then wait "${pids[@]}"; pids=(); fi
      first=$((first + 60 * (d - 1) + 200)) left=$((left - d)) chunk=$((chunk + 1))
    done
    ((${#pids[@]} == 0)) || wait "${pids[@]}"
    touch "$survey/.complete"
  fi
  runs=("stream|$build/unroll")
  [[ -n "$baseline" ]] && runs+=("baseline|$baseline")
  for entry in "${runs[@]}"; do
    IFS='|' read -r name bin <<<"$entry"
    out="$work/out_${name}_$n"
    run=("$bin" --refine --refine-pairs pixels --tile 240x180 --trace -o "$out" "$survey")
    # The first run of a binary reads it and its libraries from the disk (a third of a
    # second more after a build): each binary runs once on the first survey untimed.
    if [[ " ${warmed:-} " != *" $name "* ]]; then
      rm -rf "$out"
      "${prefix[@]}" "${run[@]}" >/dev/null 2>&1 || true
      warmed="${warmed:-} $name"
    fi
    rm -rf "$out"
    timed "$work/${name}_$n.log" "${run[@]}"
    placed="$(grep -o 'placed [0-9][0-9]*' "$work/${name}_$n.log" | head -1 || true)"
    held="$(grep -o 'held at most .*' "$work/${name}_$n.log" | head -1 || true)"
    [[ -n "$placed" ]] || held="$(grep -m1 -E 'cannot|refused|exceeds' "$work/${name}_$n.log" || true)"
    per="$(awk -v w="$wall" -v n="$n" 'BEGIN { printf "%.2f", 1000 * w / n }')"
    printf '%-9s %-9s %9s %12s %9s  %s; %s\n' "$n" "$name" "$wall" "$per" "$peak" "$placed" "$held"
    [[ "$name" == stream ]] && results+=("$n $wall $peak")
  done
done

# The ratios, over the sizes of the stream runs: largest against the one before it for the
# peak, slowest against fastest for the time per snapshot.
printf '%s\n' "${results[@]}" | awk '
  { n[NR] = $1; per[NR] = $2 / $1; peak[NR] = $3 }
  END {
    if (NR < 2) exit
    lo = hi = per[1]
    for (i = 2; i <= NR; ++i) { if (per[i] < lo) lo = per[i]; if (per[i] > hi) hi = per[i] }
    printf "peak at %d over peak at %d: %.2f (target 1.25; %d MB, target 2048)\n", n[NR], n[NR-1], peak[NR] / peak[NR-1], peak[NR]
    printf "time per snapshot, slowest over fastest: %.2f (target 1.5)\n", hi / lo
  }'
