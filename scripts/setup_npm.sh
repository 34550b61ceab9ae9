#!/usr/bin/env bash
# Installs the project's npm packages (package.json, locked by package-lock.json) into
# node_modules/ with `npm ci`: OpenSeadragon, which every viewer copies, and puppeteer-core,
# which drives Chromium in the browser test. Nothing is done when node_modules/ was
# installed from the lock file as it is now. Exits 1, saying why, when it cannot install.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
installed="$here/node_modules/.package-lock.json"
if [[ -f "$installed" && "$installed" -nt "$here/package-lock.json" ]]; then exit 0; fi
if ! command -v npm >/dev/null; then
  echo "npm is not installed: it installs OpenSeadragon for the viewer (npm ci in $here)" >&2
  exit 1
fi
echo "installing the npm packages (npm ci)"
(cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
