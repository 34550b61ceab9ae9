# shellcheck shell=bash disable=SC2034
# The generated surveys of the refined method's benchmarks (bench/refine_bench.sh,
# bench/hugin_bench.sh), and what those scripts share; sourced, not run.
#
# refine_surveys QUICK: sets `surveys` to the list, one "name|make_survey flags|tile" each:
# full size, or with QUICK=1 small surveys only.
refine_surveys() {
  surveys=(
    "plain12|--x-min 166 --x-max 226 --step-x 20 --y-min 991 --y-max 1051 --step-y 60 --texture photo --seed 11|770x605"
    "ring_roll|--full-ring --step-x 12 --y-min 1000 --y-max 1120 --step-y 60 --roll 0.3 --texture photo --seed 12|770x605"
    "colour_roll|--x-min 0 --x-max 160 --step-x 20 --y-min 1000 --y-max 1120 --step-y 60 --width 1280 --height 1004 --colour --roll 0.3 --texture photo --seed 13|770x605"
    "hard|--x-min 0 --x-max 220 --step-x 20 --y-min 1000 --y-max 1120 --step-y 60 --roll 0.8 --exposure 0.35 --gamma 0.15 --blur 0.5,1.5 --noise 4 --low-texture 0.35 --texture photo --seed 14|770x605"
  )
  if (($1)); then
    surveys=(
      "plain12|--x-min 166 --x-max 226 --step-x 20 --y-min 991 --y-max 1051 --step-y 60 --width 400 --height 300 --texture photo --seed 11|300x225"
      "hard|--x-min 0 --x-max 220 --step-x 20 --y-min 1000 --y-max 1120 --step-y 60 --width 400 --height 300 --roll 0.8 --exposure 0.35 --gamma 0.15 --blur 0.5,1.5 --noise 4 --low-texture 0.35 --texture photo --seed 14|300x225"
    )
  fi
}

# Runs a command (under the array `prefix`, e.g. taskset), its output into LOG, leaving its
# wall seconds and peak memory (MB) in $wall and $peak.
timed() {
  local log="$1"; shift
  /usr/bin/time -f "%e %M" -o "$log.time" "${prefix[@]}" "$@" >"$log" 2>&1 || true
  # The last line: a failed command's status comes first.
  read -r wall kb < <(tail -1 "$log.time")
  peak="$(awk -v k="$kb" 'BEGIN { printf "%.0f", k / 1024 }')"
}

# aspect_tile TILE SURVEY_DIR: the tile as wide as TILE with the snapshots' aspect (read from
# the first PNG's header): the scale at which a method that keeps the aspect is scored.
aspect_tile() {
  local tw="${1%x*}" pngs=("$2"/*.png) sw sh
  read -r sw sh < <(od -An -tu1 -j16 -N8 "${pngs[0]}" | awk '{ print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }')
  echo "${tw}x$(awk -v t="$tw" -v w="$sw" -v h="$sh" 'BEGIN { printf "%d", t * h / w + 0.5 }')"
}

# bench_build TARGET...: builds the targets into build-bench/ (release, no tests); sets `build`.
bench_build() {
  build="$repo/build-bench"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNROLL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

# bench_workspace NAME: `work` made (a fresh /tmp/unroll_NAME.XXXXXX unless given), removed at
# exit unless `keep`; `prefix` the taskset for `cpus` if given.
bench_workspace() {
  if [[ -z "$work" ]]; then work="$(mktemp -d "/tmp/unroll_$1.XXXXXX")"; fi
  mkdir -p "$work"
  ((keep)) || trap 'rm -rf "$work"' EXIT
  prefix=()
  if [[ -n "$cpus" ]]; then prefix=(taskset -c "$cpus"); fi
}

# bench_baseline REV: `unroll` of revision REV built once into build-baseline/ (kept there
# with the revision's name, and rebuilt when another is asked for); sets `old`.
bench_baseline() {
  old="$repo/build-baseline"
  if [[ ! -x "$old/unroll" || "$(cat "$old/REVISION" 2>/dev/null)" != "$1" ]]; then
    rm -rf "$old/src-tree"
    mkdir -p "$old"
    git -C "$repo" worktree add -f --detach "$old/src-tree" "$1" >/dev/null 2>&1
    cmake -S "$old/src-tree" -B "$old/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNROLL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$old/build" --target unroll >/dev/null
    cp "$old/build/unroll" "$old/unroll"
    echo "$1" >"$old/REVISION"
    git -C "$repo" worktree remove --force "$old/src-tree" >/dev/null 2>&1 || true
  fi
}
