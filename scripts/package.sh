#!/bin/sh
# make package: the Debian packages templog and templog-export, built the Debian way
# (dpkg-buildpackage over debian/, which installs through the project's CMake rules) from a copy
# of the source under BUILD/deb/, then checked with lintian --pedantic (no error, no warning)
# and hardening-check.
#
#     sh scripts/package.sh BUILD [JOBS [ARCH]]
#
# ARCH (arm64, armhf) cross-builds with dpkg-buildpackage -a into BUILD/deb-ARCH, with the
# target's libraries from Debian's multiarch packages (install-deps.sh's set "arm"); the
# build dependencies are not checked by dpkg, since libyaml-cpp-dev:ARCH cannot be installed
# beside this machine's own (scripts/cross-deps.sh unpacks it instead).
set -eu
build=$1
jobs=${2:-$(nproc)}
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
native=$(dpkg-architecture -q DEB_HOST_ARCH)
arch=${3:-$native}
if [ "$arch" = "$native" ]; then
    out=$build/deb
    cross=""
else
    out=$build/deb-$arch
    cross="-a$arch -d"
fi
tree=$out/templog-$version

# A clean copy: dpkg-buildpackage writes its results beside the tree and its work inside it.
rm -rf "$out"
mkdir -p "$tree"
case $build in
    "$src"/*) inside="./${build#"$src"/}" ;;
    *) inside=./.git ;;
esac
tar -C "$src" --exclude=./.git --exclude="$inside" --exclude=./build --exclude='./build-*' \
    --exclude='./obj-*' --exclude=./debian/templog --exclude=./debian/templog-export --exclude=./debian/tmp \
    --exclude=./debian/.debhelper --exclude=./debian/files -cf - . | tar -C "$tree" -xf -

if [ -n "$cross" ]; then
    sh "$src/scripts/cross-deps.sh" "$arch" "$out"
    PKG_CONFIG_PATH=$out/cross-deps/lib/pkgconfig
    export PKG_CONFIG_PATH
fi
# A cross build runs no tests (the package builds none).
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs${cross:+ nocheck}" dpkg-buildpackage -us -uc -b $cross)

changes=$out/templog_${version}_$arch.changes
echo "== lintian --pedantic $changes"
lintian --pedantic --fail-on error,warning "$changes"
echo "== lintian: no error, no warning"

# Each package holds its own files: nothing of the exporter, nor its libraries, in templog.
templog_deb=$out/templog_${version}_$arch.deb
strays=$(dpkg-deb -c "$templog_deb" | grep -E 'templog-export|share/templog/' || true)
[ -z "$strays" ] || { echo "package.sh: the exporter's files in templog: $strays" >&2; exit 1; }
case $(dpkg-deb -f "$templog_deb" Depends) in
    *mosquitto* | *curl*) echo "package.sh: templog depends on the exporter's libraries" >&2; exit 1 ;;
esac
echo "== templog holds nothing of templog-export"

# The exporter's options file may hold a secret: root's alone.
mode=$(dpkg-deb -c "$out/templog-export_${version}_$arch.deb" | awk '$NF == "./etc/default/templog-export" { print $1, $2 }')
[ "$mode" = "-rw-r----- root/root" ] ||
    { echo "package.sh: /etc/default/templog-export is '$mode', not -rw-r----- root/root" >&2; exit 1; }
echo "== /etc/default/templog-export: $mode"

unpacked=$out/unpacked
for package in templog templog-export; do
    dpkg-deb -x "$out/${package}_${version}_$arch.deb" "$unpacked"
done
# Control-flow protection is compiled in (endbr64), but the linker marks a program only when
# every object is marked, and Debian 12's C start files (crt1.o) are not: no Debian 12 program
# passes that one check, so it is left out there.
cet=""
if [ -n "$cross" ] || ! readelf -n /usr/lib/*/crt1.o 2>/dev/null | grep -q 'x86 feature: IBT'; then
    cet=--nocfprotection
fi
for program in templog templog-sim templog-export; do
    echo "== hardening-check $cet $program"
    hardening-check $cet "$unpacked/usr/bin/$program"
done
ls "$out"/*.deb | sed 's/^/== /'
