#!/usr/bin/env bash
# Checks that every folder of src/ includes only headers of the folders its library may
# use (the table of ARCHITECTURE.md, which the libraries' CMakeLists.txt declare). Prints
# one line per include that breaks the layers and exits 1 when there is any.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../src" && pwd)"

declare -A may=(
  [command_line]=""
  [display]=""
  [common]="display"
  [catalogue]="common display"
  [mosaic]="catalogue common display"
  [inspect]="common display"
  [refine]="inspect mosaic catalogue common display"
  [cli]="inspect refine mosaic catalogue common display command_line"
)
broken=0
for dir in "$src"/*/; do
  folder="$(basename "$dir")"
  if [[ ! -v may[$folder] ]]; then
    echo "src/$folder: a folder the layer table does not know"
    broken=1
    continue
  fi
  while IFS= read -r line; do
    file="${line%%:*}"
    used="$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$line")"
    [[ "$used" == "$folder" ]] && continue
    if [[ " ${may[$folder]} " != *" $used "* ]]; then
      echo "${file#"$src"/}: includes $used, which $folder may not use"
      broken=1
    fi
  done < <(grep -HE '^#include "[^/"]+/' "$dir"*.h "$dir"*.cpp 2>/dev/null || true)
done
exit "$broken"
