#!/bin/sh
# The one build dependency of an ARM cross build that Debian's multiarch cannot install beside
# the build machine's own: libyaml-cpp-dev is not "Multi-Arch: same", so installing
# libyaml-cpp-dev:arm64 would remove the amd64 one. Its target library (libyaml-cpp0.7:ARCH,
# multiarch) is installed by install-deps.sh; this unpacks the -dev package's headers, link and
# pkg-config file into DIR/cross-deps, where cmake/cross-common.cmake points pkg-config.
#
#     sh scripts/cross-deps.sh ARCH DIR        (ARCH: arm64 or armhf)
set -eu
arch=$1
dir=$2
triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null)
out=$dir/cross-deps
[ -e "$out/lib/pkgconfig/yaml-cpp.pc" ] && exit 0

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt-get download as root writes through the _apt user where it can: a folder it may write.
chmod 755 "$work"
(cd "$work" && apt-get download -qq "libyaml-cpp-dev:$arch" 2>/dev/null) ||
    (cd "$work" && apt-get download -qq "libyaml-cpp-dev:$arch") || {
    echo "cross-deps.sh: cannot download libyaml-cpp-dev:$arch; run: sudo apt-get update" >&2
    exit 1
}
dpkg-deb -x "$work"/libyaml-cpp-dev_*.deb "$work/x"
rm -rf "$out/include" "$out/lib"
mkdir -p "$out/lib/pkgconfig"
cp -R "$work/x/usr/include" "$out/include"
# The link to the shared library the multiarch package installed.
so=$(readlink "$work/x/usr/lib/$triplet/libyaml-cpp.so")
[ -e "/usr/lib/$triplet/$so" ] || {
    echo "cross-deps.sh: no /usr/lib/$triplet/$so; run: sh scripts/install-deps.sh arm" >&2
    exit 1
}
ln -sf "/usr/lib/$triplet/$so" "$out/lib/libyaml-cpp.so"
sed -e "s|^includedir=.*|includedir=$out/include|" -e "s|^libdir=.*|libdir=$out/lib|" \
    "$work/x/usr/lib/$triplet/pkgconfig/yaml-cpp.pc" >"$out/lib/pkgconfig/yaml-cpp.pc"
