#!/bin/sh
# Builds the Debian guest that make test-systemd boots, into BUILD/systemd:
#
#     sh tests/systemd/build-guest.sh BUILD
#
# A minimal Debian of this machine's release (debootstrap --variant=minbase from this machine's
# Debian mirror, as make package-check fetches it) with systemd as init, udev, Debian's kernel,
# mosquitto and what the two packages in BUILD/deb depend on, but not the packages themselves:
# the test installs those with apt inside the booted guest. Made once per set of those and kept
# in BUILD/systemd/guest-KEY/:
#
#   root.img     the root file system (ext4, raw); each boot writes to an overlay of its own
#   vmlinuz      the kernel of linux-image-amd64, from the image's /boot
#   initrd.img   its initramfs (initramfs-tools, with the virtio disk and ext4 modules)
#
# The image's one addition is a unit that runs the test's agent (tests/systemd/agent, on the
# test's own disk) on a virtio serial port: the agent changes without a new image.
set -eu
[ -n "${1:-}" ] || { echo "usage: build-guest.sh BUILD" >&2; exit 2; }
build=$(cd "$1" && pwd)
PATH=$PATH:/usr/sbin:/sbin

fail() {
    echo "build-guest.sh: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot)"
deb=$(ls "$build"/deb/templog_*.deb 2>/dev/null | head -1)
export_deb=$(ls "$build"/deb/templog-export_*.deb 2>/dev/null | head -1)
[ -f "$deb" ] && [ -f "$export_deb" ] || fail "no packages in $build/deb: run make package"
suite=${SUITE:-$(. /etc/os-release && echo "$VERSION_CODENAME")}

# The Debian mirror this machine's apt uses for that release (as scripts/package-check.sh finds
# it).
mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v suite="$suite" '
    /^URIs:/ { uris = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) ok = 1 }
    /^[ \t]*$/ { if (ok && uris != "") { print uris; exit } ok = 0; uris = "" }
    END { if (ok && uris != "") print uris }' | head -1)
if [ -z "$mirror" ]; then
    mirror=$(cat /etc/apt/sources.list 2>/dev/null | awk -v suite="$suite" '
        $1 == "deb" { i = 2; while ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                      if ($(i + 1) == suite) { print $i; exit } }')
fi
mirror=${mirror:-http://deb.debian.org/debian}

# What the guest has besides the packages' dependencies: init, udev and the kernel; the broker
# the exporter publishes to, and its client to read what arrived; ps and pgrep.
extra="systemd, systemd-sysv, udev, linux-image-amd64, mosquitto, mosquitto-clients, procps"
depends=$( (dpkg-deb -f "$deb" Depends; dpkg-deb -f "$export_deb" Depends) | tr ',' '\n' |
    sed 's/^ *//' | grep -v '^templog ' | sort -u | paste -sd, - | sed 's/,/, /g')
key=$( (printf '%s\n' "$suite" "$mirror" "$depends" "$extra"; cat "$0") | sha256sum | cut -c1-12)
out=$build/systemd
guest=$out/guest-$key
if [ -f "$guest/ready" ]; then
    echo "guest: $guest (cached)"
    exit 0
fi

echo "== a Debian $suite guest with systemd from $mirror (once; kept in $guest)"
rm -rf "$out"/guest-*
mkdir -p "$guest"
root=$guest/root
timeout 1200 debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$guest/debootstrap.log" 2>&1 || {
    tail -20 "$guest/debootstrap.log" >&2
    fail "debootstrap failed (log: $guest/debootstrap.log)"
}
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The initramfs needs only what finds the root file system: the virtio disk and ext4.
mkdir -p "$root/etc/initramfs-tools/conf.d"
echo "MODULES=list" >"$root/etc/initramfs-tools/conf.d/templog-guest.conf"
printf 'virtio_pci\nvirtio_blk\next4\n' >>"$root/etc/initramfs-tools/modules"
timeout 1200 unshare --mount --pid --fork sh -eu -c '
    root=$1 packages=$2
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --bind /dev "$root/dev"
    chroot "$root" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get satisfy -y -qq \
        --no-install-recommends "$packages"
    chroot "$root" apt-get clean' sh "$root" "$depends, $extra" >"$guest/install.log" 2>&1 || {
    tail -20 "$guest/install.log" >&2
    fail "installing into the guest failed (log: $guest/install.log)"
}
rm -rf "$root/var/lib/apt/lists"/*_Packages "$root/etc/resolv.conf"
: >"$root/etc/resolv.conf"
echo templog-guest >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\ttemplog-guest\n::1\tlocalhost\n' >"$root/etc/hosts"
# The root file system, and the test's own disk (the agent, the packages) read-only.
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n/dev/vdb /srv/test ext4 ro,nofail 0 0\n' \
    >"$root/etc/fstab"
mkdir -p "$root/srv/test"
# An empty machine ID: systemd makes one at the first boot, as on a new installation.
: >"$root/etc/machine-id"
rm -f "$root/var/lib/dbus/machine-id"
cat >"$root/etc/systemd/system/templog-test-agent.service" <<'UNIT'
[Unit]
Description=The test's agent on its virtio serial port
Requires=srv-test.mount
After=srv-test.mount

[Service]
ExecStart=/bin/bash /srv/test/agent /dev/virtio-ports/agent

[Install]
WantedBy=multi-user.target
UNIT
ln -s /etc/systemd/system/templog-test-agent.service \
    "$root/etc/systemd/system/multi-user.target.wants/templog-test-agent.service"
vmlinuz=$(ls "$root"/boot/vmlinuz-* | tail -1)
initrd=$(ls "$root"/boot/initrd.img-* | tail -1)
cp "$vmlinuz" "$guest/vmlinuz"
cp "$initrd" "$guest/initrd.img"
mke2fs -q -t ext4 -L root -d "$root" "$guest/root.img" 3G >/dev/null || fail "mke2fs -d failed"
rm -rf "$root"
touch "$guest/ready"
echo "guest: $guest ($(basename "$vmlinuz"))"
