#!/usr/bin/env bash
# Builds unroll with its tests and runs the whole suite, in three stages:
#   release   the release build in build/ and its tests, the viewer's browser test in
#             headless Chromium among them (with the npm packages it needs);
#   sanitize  the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#             in build-sanitize/ (any error, leak or undefined behaviour fails a test),
#             without the browser test, which tests the page rather than the C++;
#   fuzz      the libFuzzer targets, built with clang in build-fuzz/, each run for
#             FUZZ_SECONDS (60) from the seed corpus in fuzz/corpus/; any crash, leak,
#             undefined behaviour or hang fails the stage.
# Without arguments all three run (what CI does); name stages to run only those.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

stages=("$@")
((${#stages[@]})) || stages=(release sanitize fuzz)
want() { local s; for s in "${stages[@]}"; do [[ "$s" == "$1" ]] && return 0; done; return 1; }
for s in "${stages[@]}"; do
  case "$s" in
    release|sanitize|fuzz) ;;
    *) echo "run_tests.sh: unknown stage $s (known: release, sanitize, fuzz)" >&2; exit 2 ;;
  esac
done

setup=(--tests --werror)
want fuzz && setup+=(--fuzz)
# Installs what is missing and builds the release tree.
bash "$here/scripts/setup.sh" "${setup[@]}"

if want release; then
  echo "== release tests"
  # The browser test needs the npm packages; here their install must succeed.
  bash "$here/scripts/setup_npm.sh"
  ctest --test-dir "$here/build/tests" --output-on-failure -j"$jobs"
fi

if want sanitize; then
  echo "== sanitizer build and tests"
  # -O1 keeps the build quick; the libraries themselves are not instrumented.
  cmake -S "$here" -B "$here/build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUNROLL_WERROR=ON \
    -DCMAKE_CXX_FLAGS="-O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
    >/dev/null
  cmake --build "$here/build-sanitize" -j"$jobs"
  ASAN_OPTIONS="detect_leaks=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp:print_suppressions=0" \
    ctest --test-dir "$here/build-sanitize/tests" --output-on-failure -j"$jobs" --label-exclude browser
fi

if want fuzz; then
  echo "== fuzzing"
  fuzz="$here/build-fuzz"
  # The whole build gets libFuzzer's coverage feedback and the sanitizers; the fuzz
  # targets add only libFuzzer's driver.
  cmake -S "$here" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUNROLL_WERROR=ON \
    -DCMAKE_CXX_COMPILER=clang++-14 -DUNROLL_FUZZ=ON -DUNROLL_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
    >/dev/null
  cmake --build "$fuzz" -j"$jobs" --target fuzz_sidecar fuzz_catalogue fuzz_png
  seconds="${FUZZ_SECONDS:-60}"
  # The sidecar target writes its inputs as files under TMPDIR; a crashed run leaves them
  # in the build tree rather than in /tmp.
  mkdir -p "$fuzz/artifacts" "$fuzz/tmp"
  declare -A pid
  for target in sidecar catalogue png; do
    # New inputs go to a working corpus in the build tree; the seeds stay as they are.
    mkdir -p "$fuzz/corpus/$target"
    env -u DISPLAY TMPDIR="$fuzz/tmp" "$fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
      -max_len=8192 -dict="$here/fuzz/$target.dict" -artifact_prefix="$fuzz/artifacts/$target-" \
      -print_final_stats=1 "$fuzz/corpus/$target" "$here/fuzz/corpus/$target" \
      >"$fuzz/$target.log" 2>&1 &
    pid[$target]=$!
  done
  failed=0
  for target in sidecar catalogue png; do
    if wait "${pid[$target]}"; then
      echo "fuzz_$target: $(grep -m1 -o 'number_of_executed_units: [0-9]*' "$fuzz/$target.log" || true)"
    else
      failed=1
      echo "fuzz_$target FAILED; the end of its log ($fuzz/$target.log):"
      tail -n 40 "$fuzz/$target.log"
      ls "$fuzz/artifacts/$target-"* 2>/dev/null || true
    fi
  done
  ((failed == 0)) || exit 1
fi
