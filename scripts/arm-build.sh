#!/bin/sh
# The cross build of the whole tree for one ARM architecture, with Debian's cross compilers and
# the target's multiarch libraries, and a look with `file` that every program is of that
# architecture.
#
#     sh scripts/arm-build.sh ARCH DIR [JOBS]        (ARCH: arm64 or armhf)
set -eu
arch=$1
dir=$2
jobs=${3:-$(nproc)}
src=$(cd "$(dirname "$0")/.." && pwd)
case $arch in
arm64) toolchain=aarch64-linux-gnu machine="ARM aarch64" ;;
armhf) toolchain=arm-linux-gnueabihf machine="ARM, EABI5" ;;
*) echo "arm-build.sh: no such architecture: $arch (arm64 or armhf)" >&2; exit 2 ;;
esac
sh "$src/scripts/cross-deps.sh" "$arch" "$dir"
cmake -S "$src" -B "$dir" -DTEMPLOG_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$toolchain.cmake" \
    --log-level=WARNING >/dev/null
cmake --build "$dir" -j "$jobs"
for program in templog templog-sim export/templog-export; do
    kind=$(file -b "$dir/$program")
    case $kind in
    *"$machine"*) echo "== $arch $program: ${kind%%, BuildID*}" ;;
    *) echo "arm-build.sh: $dir/$program is not $machine: $kind" >&2; exit 1 ;;
    esac
done
