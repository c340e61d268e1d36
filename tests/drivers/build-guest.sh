#!/bin/sh
# Builds the small guest the driver tests boot, from Debian's packages, into OUT:
#
#     sh tests/drivers/build-guest.sh OUT SOURCE-DIR [ARCH]
#
# ARCH is the guest's Debian architecture: amd64 (the default; a PC) or arm64 (QEMU's virt
# board), whose packages come from dpkg's foreign architecture arm64 and whose programs are built
# with Debian's cross compiler (cmake/aarch64-linux-gnu.cmake).
#
# OUT/vmlinuz         the distribution kernel (linux-image-ARCH, unpacked, never installed)
# OUT/initramfs.gz    busybox (which also packs it), templog and templog-sim linked static, the
#                     USB serial modules, the USB gadget, CDC ACM and FunctionFS modules,
#                     ch341-gadget (tests/drivers/ch341_gadget.cpp) linked static,
#                     tests/drivers/init
#
# The kernel package and busybox-static are fetched with `apt-get download` (no root needed) and
# unpacked under OUT/cache, so a second run only rebuilds templog (incrementally) and the archive.
set -e
out=$1
src=$2
arch=${3:-amd64}
[ -n "$out" ] && [ -d "$src" ] ||
    { echo "usage: build-guest.sh OUT SOURCE-DIR [ARCH]" >&2; exit 2; }
# For another architecture than this machine's: the packages' architecture qualifier, the
# toolchain file and compiler, and qemu-user to run the guest's busybox here, which packs the
# archive.
case $arch in
amd64) pkgarch="" toolchain="" cross_cxx=${CXX:-g++} run_here="" ;;
arm64) pkgarch=:arm64 toolchain=aarch64-linux-gnu cross_cxx=aarch64-linux-gnu-g++
       run_here=qemu-aarch64-static ;;
*) echo "build-guest.sh: no such architecture: $arch (amd64 or arm64)" >&2; exit 2 ;;
esac
# The package lists of a foreign architecture exist once dpkg has it (install-deps.sh adds it).
lists_hint=${pkgarch:+ (after: sudo dpkg --add-architecture $arch)}
mkdir -p "$out/cache"
out=$(cd "$out" && pwd)
src=$(cd "$src" && pwd)
cache=$out/cache
PATH=$PATH:/usr/sbin:/sbin

fail() {
    echo "build-guest.sh: $*" >&2
    exit 1
}

# The newest version of package $1 the package lists know, or nothing.
candidate() {
    apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *//p' | grep -v '(none)' || true
}

# Unpacks package $1 into $cache/$1-VERSION once; prints that folder.
unpacked() {
    version=$(candidate "$1")
    if [ -z "$version" ] && [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq >&2 || true
        version=$(candidate "$1")
    fi
    if [ -z "$version" ]; then
        # Offline, or no package lists: an earlier download still serves.
        dir=$(ls -d "$cache/${1%:*}"-* 2>/dev/null | tail -n 1)
        [ -n "$dir" ] && { echo "$dir"; return; }
        fail "no package $1 in the package lists; run: sudo apt-get update$lists_hint"
    fi
    dir=$cache/${1%:*}-$(echo "$version" | tr ':~' '__')
    if [ ! -e "$dir/.done" ]; then
        rm -rf "$dir" "$cache/deb"
        mkdir -p "$cache/deb"
        (cd "$cache/deb" && apt-get download -qq "$1=$version" >&2 2>/dev/null) ||
            (cd "$cache/deb" && apt-get download -qq "$1=$version" >&2) ||
            fail "cannot download $1 $version (apt-get download $1)"
        dpkg-deb -x "$cache"/deb/*.deb "$dir" || fail "cannot unpack $(ls "$cache"/deb/*.deb)"
        rm -rf "$cache/deb"
        touch "$dir/.done"
    fi
    echo "$dir"
}

for tool in apt-cache apt-get dpkg-deb gzip modinfo cmake $cross_cxx $run_here; do
    command -v $tool >/dev/null 2>&1 ||
        fail "$tool is missing; run: sh scripts/install-deps.sh drivers${run_here:+ arm}"
done

# linux-image-ARCH only depends on the versioned kernel package, which holds the files.
meta=$(candidate "linux-image-$arch$pkgarch")
[ -n "$meta" ] || [ "$(id -u)" -ne 0 ] || { apt-get update -qq >&2 || true; }
kpkg=$(apt-cache depends "linux-image-$arch$pkgarch" 2>/dev/null |
       sed -n 's/^ *Depends: *\(linux-image-[0-9][^ :]*\).*/\1/p' | head -n 1)
if [ -z "$kpkg" ]; then
    kpkg=$(ls -d "$cache"/linux-image-[0-9]* 2>/dev/null | tail -n 1 | sed 's|.*/||; s|-[^-]*$||')
    [ -n "$kpkg" ] ||
        fail "no linux-image-$arch in the package lists; run: sudo apt-get update$lists_hint"
fi
kpkg=$kpkg$pkgarch
kdir=$(unpacked "$kpkg")
vmlinuz=$(ls "$kdir"/boot/vmlinuz-* 2>/dev/null | head -n 1)
[ -n "$vmlinuz" ] || fail "no kernel in $kdir/boot ($kpkg)"
release=${vmlinuz##*/vmlinuz-}
mods=$kdir/lib/modules/$release

# busybox-static as installed, or else unpacked (installing it would replace a dynamic busybox).
if [ -z "$pkgarch" ] &&
   [ "$(dpkg-query -W -f '${Status}' busybox-static 2>/dev/null)" = "install ok installed" ]; then
    busybox=/bin/busybox
else
    busybox=$(unpacked "busybox-static$pkgarch")/bin/busybox
fi
[ -x "$busybox" ] || fail "no static busybox at $busybox (busybox-static$pkgarch)"

# templog for the guest, and templog-sim for the gadget ends of the ACM and ch341 lines (which
# only exist inside the guest): their own build folder, linked static, without tests. g++ 12 at -O2 and
# above warns falsely of overlapping copies inside std::string's operator+ (GCC bug 105329),
# which the simulator uses: that one warning is off here.
guest_build() {
    cmake -S "$src" -B "$out/templog-build" -DCMAKE_BUILD_TYPE=Release -DTEMPLOG_TESTS=OFF \
          -DTEMPLOG_EXPORT=OFF -DCMAKE_EXE_LINKER_FLAGS=-static -DCMAKE_CXX_FLAGS=-Wno-restrict \
          ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$src/cmake/$toolchain.cmake"}
}
guest_build >/dev/null 2>&1 || guest_build
cmake --build "$out/templog-build" --target templog templog-sim -j "${JOBS:-2}" >/dev/null ||
    cmake --build "$out/templog-build" --target templog templog-sim -j 1
# The CH34x chip for the ch341 line: one file, with the project's warnings.
gadget_src=$src/tests/drivers/ch341_gadget.cpp
if [ ! "$out/ch341-gadget" -nt "$gadget_src" ]; then
    $cross_cxx -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -static -pthread \
        -o "$out/ch341-gadget" "$gadget_src" || fail "cannot build ch341-gadget"
fi

# The modules of the USB serial path, each after what it depends on (read from the module itself,
# as the package ships no modules.dep).
order=""
add_module() {
    # Local: the calls for the dependencies below would overwrite them.
    local file dep
    case " $order " in *" $1 "*) return ;; esac
    file=$(find "$mods/kernel" -name "$1.ko" -o -name "$(echo "$1" | tr _ -).ko" |
           head -n 1)
    [ -n "$file" ] || file=$(find "$mods/kernel" -name "$(echo "$1" | tr - _).ko" | head -n 1)
    [ -n "$file" ] || fail "kernel module $1.ko is missing from $kpkg"
    for dep in $(modinfo -F depends "$file" | tr ',' ' '); do
        add_module "$dep"
    done
    order="$order $1"
    cp "$file" "$root/lib/modules/"
}

root=$(mktemp -d "$out/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/lib/modules" "$root/etc" "$root/proc" "$root/sys" "$root/dev" \
         "$root/tmp"
# ftdi_sio for QEMU's FT232; dummy_hcd (a USB device controller wired to a host controller in the
# same kernel), libcomposite and usb_f_acm for a CDC ACM gadget, and cdc-acm that binds it on the
# host side; usb_f_fs (FunctionFS) for the CH34x gadget, and ch341 that binds it.
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio ch341 dummy_hcd libcomposite \
         usb_f_acm cdc-acm usb_f_fs; do
    add_module "$m"
done
echo "$order" | tr ' ' '\n' | sed '/^$/d' >"$root/lib/modules/order"
cp "$busybox" "$root/bin/busybox"
cp "$out/templog-build/templog" "$root/bin/templog"
cp "$out/templog-build/templog-sim" "$root/bin/templog-sim"
cp "$out/ch341-gadget" "$root/bin/ch341-gadget"
cp "$src/tests/drivers/init" "$root/init"
chmod 755 "$root/init"
# The logger runs as an ordinary user in the dialout group, as it would as a service.
printf 'root:x:0:0:root:/:/bin/sh\nlogger:x:1000:20:logger:/tmp:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\ndialout:x:20:logger\n' >"$root/etc/group"
chmod 755 "$root"
(cd "$root" && find . | $run_here "$busybox" cpio -o -H newc -R 0:0 2>/dev/null | gzip -1) >"$out/initramfs.gz.new"
mv "$out/initramfs.gz.new" "$out/initramfs.gz"
cp "$vmlinuz" "$out/vmlinuz"
echo "guest: $kpkg ($release), modules:$order"
