#!/usr/bin/env bash
# Installs the Debian packages that building (and, with --tests, testing; with --fuzz,
# the fuzz targets, which need clang) needs and the npm packages of the viewer
# (scripts/setup_npm.sh), then configures and builds into build/
# (with --werror, compiler warnings fail the build). As
# root it installs what is missing; otherwise it names the missing packages and stops.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(g++ cmake ninja-build pkg-config libopencv-dev libjsoncpp-dev libeigen3-dev libpng-dev libjpeg-dev libtiff-dev libdeflate-dev zlib1g-dev
          libvips-dev)
werror=OFF
for flag in "$@"; do
  case "$flag" in
    --tests) packages+=(googletest libgtest-dev xvfb xdotool x11-apps imagemagick libtiff-tools libvips-tools gdal-bin chromium) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    --werror) werror=ON ;;
    *) echo "setup.sh: unknown option $flag (known: --tests, --fuzz, --werror)" >&2; exit 2 ;;
  esac
done

# npm installs the viewer's packages. A machine whose Node.js brings its own npm keeps it;
# Debian's npm (with Debian's Node.js) is installed only where there is none.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "unroll needs these Debian packages: ${missing[*]}" >&2
    echo "install them as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# OpenSeadragon for the viewer (and puppeteer-core for its browser test), from npm. Without
# it everything else works, and a run says that it wrote no viewer and why.
bash "$here/scripts/setup_npm.sh" || echo "setup.sh: the npm packages are not installed; runs write no viewer" >&2

cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNROLL_WERROR="$werror" >/dev/null
cmake --build "$here/build" -j"$(nproc)"
