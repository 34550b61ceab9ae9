#!/usr/bin/env bash
# The whole-run benchmark. Builds unroll_bench in build-bench/, generates a survey with
# tools/make_survey (a full ring at 12-degree steps, depths 1000, 1060 and 1120: 90
# snapshots of 800 x 600), assembles it without a display with tiles of 770 x 605, once
# through the reference call sequence (reference/) and once the production way, each in
# a process of its own, checks that the outputs are byte for byte the same, and prints
# the figures.
#
#   bash bench/run.sh [--cpus LIST] [--repeat N] [--work DIR] [--keep]
#
#   --cpus LIST  run the assemblies under `taskset -c LIST` (e.g. 0,1 for two cores)
#   --repeat N   run the production assembly N times and keep the shortest: on a shared
#                machine the noise only ever adds time
#   --work DIR   where the survey and the outputs go (default: a fresh /tmp directory,
#                removed at the end unless --keep)
#   --keep       keep the work directory
#   BUILD_DIR    environment variable: another build directory than build-bench/
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build-bench}"
cpus="" work="" keep=0 repeat=1
while (($#)); do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --work) work="$2"; keep=1; shift 2 ;;
    --keep) keep=1; shift ;;
    *) sed -n '2,17p' "$0" >&2; exit 2 ;;
  esac
done

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNROLL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target unroll_bench make_survey >/dev/null

if [[ -z "$work" ]]; then work="$(mktemp -d /tmp/unroll_bench.XXXXXX)"; fi
mkdir -p "$work"
((keep)) || trap 'rm -rf "$work"' EXIT
survey="$work/survey"
rm -rf "$survey"
"$build/tools/make_survey" --out "$survey" --full-ring --step-x 12 \
  --y-min 1000 --y-max 1120 --step-y 60 >/dev/null
results="$work/results.txt"
: >"$results"

run() {
  local label="$1"; shift
  rm -rf "${work:?}/$label"
  local prefix=()
  [[ -n "$cpus" ]] && prefix=(taskset -c "$cpus")
  "${prefix[@]}" "$build/bench/unroll_bench" --survey "$survey" --out "$work/$label" \
    --tile 770x605 --label "$label" "$@" | tee -a "$results" >&2
}

# The same files, byte for byte, as the reference run left.
same_as_reference() {
  local label="$1" f name
  for f in "$work/reference"/*; do
    name="$(basename "$f")"
    cmp -s "$f" "$work/$label/$name" || { echo "DIFFERENT: $label/$name"; return 1; }
  done
  echo "identical"
}

echo "machine: $(nproc) cores online, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
     "OpenCV threads under the run: ${cpus:-all}" >&2
run reference --reference
for ((i = 1; i <= repeat; i++)); do
  suffix=""; ((i > 1)) && suffix="_$i"
  run "production$suffix"
done

echo
walls=()
printf '%-14s %8s %7s %8s %8s %8s %6s %8s %8s %6s %8s %8s %10s\n' \
  run wall ratio read+prep features matching estim blending interm final other peak_MB outputs
while read -r line; do
  declare -A v=()
  for kv in $line; do v["${kv%%=*}"]="${kv#*=}"; done
  [[ "${v[label]}" == reference ]] && reference_wall="${v[wall]}"
  ratio="$(awk -v a="${v[wall]}" -v b="$reference_wall" 'BEGIN { printf "%.3f", a / b }')"
  if [[ "${v[label]}" == reference ]]; then verdict="reference"; else verdict="$(same_as_reference "${v[label]}")"; fi
  printf '%-14s %8s %7s %8s %8s %8s %6s %8s %8s %6s %8s %8s %10s\n' "${v[label]}" "${v[wall]}" "$ratio" \
    "${v[read_prepare]}" "${v[features]}" "${v[matching]}" "${v[estimation]}" "${v[blending]}" \
    "${v[intermediate_write]}" "${v[final_write]}" "${v[other]}" "${v[peak_rss_mb]}" "$verdict"
  [[ "${v[label]}" == production* ]] && walls+=("${v[wall]}")
  unset v
done <"$results"
shortest="$(printf '%s\n' "${walls[@]}" | sort -g | head -1)"
echo
awk -v p="$shortest" -v r="$reference_wall" 'BEGIN {
  printf "whole run: production / reference = %.3f (shortest production run)\n", p / r
}'
echo "(seconds of wall time on the driving thread; helper threads count where it waits for them)"
if ((keep)); then echo "outputs kept in $work"; fi
