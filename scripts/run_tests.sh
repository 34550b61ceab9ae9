#!/usr/bin/env bash
# Builds unroll with its tests and runs the whole suite.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh" --tests
ctest --test-dir "$here/build/tests" --output-on-failure -j"$(nproc)"
