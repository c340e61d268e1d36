#!/bin/sh
# make package-check: the built packages in a throwaway minimal Debian. Installs them there,
# runs templog, the wrapper against the simulator and templog-plot, the log retention over
# files of various ages beside a run in progress, then templog-export and its wrapper over
# those logs with the unit's rights, enables an instance of each, removes and purges both, and
# lists what is left (nothing but the system user).
#
#     sh scripts/package-check.sh BUILD [ARCH]
#
# ARCH (arm64, armhf): the cross-built packages of BUILD/deb-ARCH (make package-arm) in a
# minimal Debian of that architecture, run under qemu-user through binfmt_misc
# (scripts/arm-binfmt.sh).
#
# The minimal Debian (debootstrap --variant=minbase of this machine's release, from its own
# Debian mirror, with the package's dependencies) is made once and kept under
# BUILD/package-check/; each check runs on an overlay of it, in a mount namespace of its own,
# so that every mount goes away with the check however it ends, and the overlay's upper layer
# shows exactly what the package changed.
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
start=$(date +%s)
native=$(dpkg --print-architecture)
arch=${2:-$native}
debs=$build/deb
cache=$build/package-check
if [ "$arch" != "$native" ]; then
    debs=$build/deb-$arch
    cache=$build/package-check-$arch
    sh "$here/arm-binfmt.sh"
fi

deb=$(ls "$debs"/templog_*_"$arch".deb 2>/dev/null | head -1)
export_deb=$(ls "$debs"/templog-export_*_"$arch".deb 2>/dev/null | head -1)
[ -f "$deb" ] && [ -f "$export_deb" ] ||
    { echo "package-check: no $arch packages in $debs: run make package (or package-arm)" >&2; exit 1; }
suite=${SUITE:-$(. /etc/os-release && echo "$VERSION_CODENAME")}

# The Debian mirror this machine's apt uses for that release.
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

# The base: the release and the packages' dependencies (but templog itself, which comes from
# here), made once per set of them.
depends=$( (dpkg-deb -f "$deb" Depends; dpkg-deb -f "$export_deb" Depends) | tr ',' '\n' |
    sed 's/^ *//' | grep -v '^templog ' | sort -u | paste -sd, - | sed 's/,/, /g')
key=$(printf '%s\n' "$suite" "$mirror" "$depends" "$arch" | sha256sum | cut -c1-12)
base=$cache/base-$key
if [ ! -f "$base/ready" ]; then
    echo "== a minimal Debian $suite ($arch) from $mirror (once; kept in $base)"
    rm -rf "$cache"/base-*
    mkdir -p "$base"
    timeout 1200 debootstrap --variant=minbase --arch="$arch" "$suite" "$base/root" "$mirror" >"$base/debootstrap.log" 2>&1 || {
        tail -20 "$base/debootstrap.log" >&2
        echo "package-check: debootstrap failed (log: $base/debootstrap.log)" >&2
        exit 1
    }
    cp /etc/resolv.conf "$base/root/etc/resolv.conf"
    timeout 1200 unshare --mount --pid --fork sh -eu -c '
        root=$1 depends=$2
        mount -t proc proc "$root/proc"
        chroot "$root" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get satisfy -y -qq \
            --no-install-recommends "$depends"
        chroot "$root" apt-get clean' sh "$base/root" "$depends" >"$base/depends.log" 2>&1 || {
        tail -20 "$base/depends.log" >&2
        echo "package-check: installing the dependencies failed (log: $base/depends.log)" >&2
        exit 1
    }
    touch "$base/ready"
fi

run=$(mktemp -d "$cache/run.XXXXXX")
trap 'rm -rf "$run"' EXIT
mkdir "$run/upper" "$run/work" "$run/root"
cp "$deb" "$run/templog.deb"
cp "$export_deb" "$run/templog-export.deb"

echo "== $(basename "$deb") and $(basename "$export_deb") in a throwaway $suite"
# Everything mounted here belongs to the namespace and goes away with it.
status=0
timeout --kill-after=10 600 unshare --mount --pid --fork sh -eu -c '
    base=$1 run=$2 here=$3
    root=$run/root
    mount -t overlay overlay -o "lowerdir=$base/root,upperdir=$run/upper,workdir=$run/work" "$root"
    mount -t proc proc "$root/proc"
    # A /dev of its own with pseudo-terminals, for the simulator.
    mount -t tmpfs -o mode=0755 dev "$root/dev"
    for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
        mknod -m 0666 "$root/dev/${node%%:*}" c "$(echo "$node" | cut -d: -f2)" "${node##*:}"
    done
    mkdir "$root/dev/pts"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    mount -t tmpfs -o mode=1777 tmp "$root/tmp"
    cp "$run/templog.deb" "$run/templog-export.deb" "$here/package-check-inside.sh" "$root/tmp/"
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin sh /tmp/package-check-inside.sh
' sh "$base" "$run" "$here" || status=$?
[ "$status" -eq 0 ] || { echo "package-check: FAILED in the throwaway root (status $status)" >&2; exit 1; }

# What the package left: the overlay's upper layer holds every file that was made or changed
# (and a whiteout for each one removed). dpkg's and apt's own records and logs change by design;
# the system user stays (Debian keeps system users).
echo "== left behind after the purge"
left=$(cd "$run/upper" && find . \( -type d -o -print \) | sed 's|^\./||' | while read -r path; do
    case $path in
        var/lib/dpkg/status | var/lib/dpkg/status-old | var/lib/dpkg/lock* | \
        var/lib/dpkg/triggers/* | var/lib/dpkg/diversions* | var/lib/dpkg/statoverride* | \
        var/log/dpkg.log | var/cache/debconf/* | var/lib/systemd/deb-systemd-helper-enabled/*)
            continue ;;
        etc/passwd | etc/group | etc/shadow | etc/gshadow | etc/passwd- | etc/group- | \
        etc/shadow- | etc/gshadow- | etc/.pwd.lock)
            continue ;;  # compared line by line below
    esac
    echo "$path"
done)
# Directories that were not there before.
new_dirs=$(cd "$run/upper" && find . -mindepth 1 -type d | sed 's|^\./||' | while read -r path; do
    [ -d "$base/root/$path" ] || echo "$path/"
done)
users=""
for db in passwd group shadow gshadow; do
    [ -f "$run/upper/etc/$db" ] || continue
    users="$users$(diff "$base/root/etc/$db" "$run/upper/etc/$db" | grep '^[<>]' || true)
"
done
others=$(printf '%s\n' "$users" | grep -v '^$' | grep -Ev '^> templog:|^[<>] dialout:' || true)
printf '%s\n' "$users" | grep -v '^$' | sed 's/^/   kept (the system user): /' || true
if [ -n "$left$new_dirs$others" ]; then
    printf '   left: %s\n' $left $new_dirs
    [ -z "$others" ] || printf '   user database: %s\n' "$others"
    echo "package-check: FAILED: the purge left files behind" >&2
    exit 1
fi
echo "   nothing else"
mounts=$(grep -c "$run" /proc/self/mountinfo || true)
echo "== mounts left: $mounts"
[ "$mounts" -eq 0 ] || exit 1
echo "package-check: ok ($(($(date +%s) - start)) s)"
