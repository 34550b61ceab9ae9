#!/usr/bin/env bash
# The viewer in headless Chromium: writes the fixture's viewer into a temporary folder
# and runs viewer_browser_test.mjs on it. Exit 77 (skipped) when Chromium, node or the
# project's npm packages (`npm ci` in the source folder) are missing.
set -euo pipefail
fixture="$1"
source_dir="$2"
chromium="${CHROMIUM:-$(command -v chromium || true)}"
if [[ -z "$chromium" ]]; then echo "skipped: chromium is not installed"; exit 77; fi
if ! command -v node >/dev/null; then echo "skipped: node is not installed"; exit 77; fi
for package in puppeteer-core openseadragon; do
  if [[ ! -f "$source_dir/node_modules/$package/package.json" ]]; then
    echo "skipped: $source_dir/node_modules/$package is missing (run 'npm ci' in $source_dir)"
    exit 77
  fi
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$fixture" "$work"
CHROMIUM="$chromium" node "$(dirname "${BASH_SOURCE[0]}")/viewer_browser_test.mjs" "$work"
