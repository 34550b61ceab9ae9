#!/usr/bin/env bash
# Installs the Debian packages that building (and, with --tests, testing; with --fuzz,
# the fuzz targets, which need clang) needs, then configures and builds into build/
# (with --werror, compiler warnings fail the build). As
# root it installs what is missing; otherwise it names the missing packages and stops.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(g++ cmake ninja-build pkg-config libopencv-dev libjsoncpp-dev libeigen3-dev libpng-dev libtiff-dev libdeflate-dev zlib1g-dev)
werror=OFF
for flag in "$@"; do
  case "$flag" in
    --tests) packages+=(googletest libgtest-dev xvfb xdotool x11-apps imagemagick libtiff-tools libvips-tools gdal-bin) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    --werror) werror=ON ;;
    *) echo "setup.sh: unknown option $flag (known: --tests, --fuzz, --werror)" >&2; exit 2 ;;
  esac
done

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

cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNROLL_WERROR="$werror" >/dev/null
cmake --build "$here/build" -j"$(nproc)"
