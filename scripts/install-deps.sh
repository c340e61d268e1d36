#!/bin/sh
# Makes sure the tools a make target needs are on this machine, and only those:
#
#     sh scripts/install-deps.sh build test
#
# Each argument names a set (below). Every requirement is checked with one quick test (a command
# on PATH or a file); only what is missing is installed, with apt-get when run as root, in one go
# and without recommends.
# Otherwise the script names the one `sudo apt-get install` command that installs exactly what is
# missing, and fails.
set -e

# One requirement a line: the Debian package, then how to tell it is there
# ("cmd NAME" for a command on PATH, "file PATH" for a file).
requirements() {
    case $1 in
    build)
        echo "cmake cmd cmake"
        echo "g++ cmd g++"
        echo "make cmd make"
        ;;
    test)
        echo "libgtest-dev file /usr/include/gtest/gtest.h"
        # The locale tests build a decimal-comma locale from its source.
        echo "locales file /usr/share/i18n/locales/de_DE"
        # The checks of what templog installs: manual pages, the package.
        echo "mandoc cmd mandoc"
        echo "dpkg-dev cmd dpkg-shlibdeps"
        echo "bsdextrautils cmd col"
        # The completion is tried in an interactive bash on a pseudo-terminal.
        echo "bsdutils cmd script"
        # The service unit is checked with systemd-analyze.
        echo "systemd cmd systemd-analyze"
        # The plot's daylight-saving checks in a named zone (Europe/Berlin).
        echo "tzdata file /usr/share/zoneinfo/Europe/Berlin"
        # A reading past 2038: templog runs with its clock moved by libfaketime.
        echo "faketime cmd faketime"
        ;;
    # The ARM cross builds (make test-arm): Debian's cross compilers, the target's libraries
    # as multiarch packages beside this machine's own (the architectures are added to dpkg
    # first), qemu-user to run what they build, and libfaketime for each. yaml-cpp's -dev
    # package cannot stand beside this machine's: scripts/cross-deps.sh unpacks it.
    arm)
        echo "crossbuild-essential-arm64 cmd aarch64-linux-gnu-g++"
        echo "crossbuild-essential-armhf cmd arm-linux-gnueabihf-g++"
        echo "qemu-user-static cmd qemu-aarch64-static"
        # The emulated arm64 machine of the driver tests (tests/drivers/ with ARCH arm64).
        echo "qemu-system-arm cmd qemu-system-aarch64"
        echo "faketime cmd faketime"
        echo "file cmd file"
        for arch in arm64:aarch64-linux-gnu armhf:arm-linux-gnueabihf; do
            a=${arch%%:*}
            lib=/usr/lib/${arch#*:}
            # The cross pkg-config (<triplet>-pkg-config) that dpkg-buildpackage -a uses.
            echo "pkgconf:$a cmd ${arch#*:}-pkg-config"
            echo "libgtest-dev:$a file $lib/libgtest.a"
            echo "libfaketime:$a file $lib/faketime/libfaketime.so.1"
            echo "libmosquitto-dev:$a file $lib/pkgconfig/libmosquitto.pc"
            echo "libcurl4-openssl-dev:$a file $lib/pkgconfig/libcurl.pc"
            echo "zlib1g-dev:$a file $lib/pkgconfig/zlib.pc"
            echo "libmicrohttpd-dev:$a file $lib/pkgconfig/libmicrohttpd.pc"
            echo "libyaml-cpp0.7:$a file $lib/libyaml-cpp.so.0.7"
            echo "libgnutls28-dev:$a file $lib/pkgconfig/gnutls.pc"
            echo "libcrypt-dev:$a file $lib/pkgconfig/libxcrypt.pc"
            echo "libsystemd-dev:$a file $lib/pkgconfig/libsystemd.pc"
        done
        ;;
    # templog-plot, and its tests.
    plot)
        echo "gnuplot-nox cmd gnuplot"
        # Local time past 2038-01-19 (mawk's strftime stops there).
        echo "gawk cmd gawk"
        ;;
    # The benchmarks' peak memory figures, and the system calls per line (bench/pipeline.py).
    bench)
        echo "time file /usr/bin/time"
        echo "strace cmd strace"
        ;;
    fuzz)
        echo "clang cmd clang++"
        ;;
    package)
        # make package: dpkg-buildpackage with debhelper, lintian, hardening-check.
        echo "dpkg-dev cmd dpkg-buildpackage"
        # Only a recommend of dpkg-dev, but dpkg-buildpackage refuses to build without it
        # (dpkg-checkbuilddeps counts it among every package's build dependencies).
        echo "build-essential file /usr/share/build-essential/essential-packages-list"
        echo "debhelper cmd dh"
        echo "lintian cmd lintian"
        echo "devscripts cmd hardening-check"
        # The Build-Depends of templog-export, the second package.
        echo "pkg-config cmd pkg-config"
        echo "libmosquitto-dev file /usr/include/mosquitto.h"
        echo "libcurl4-openssl-dev cmd curl-config"
        echo "zlib1g-dev file /usr/include/zlib.h"
        echo "libmicrohttpd-dev file /usr/include/microhttpd.h"
        echo "libyaml-cpp-dev file /usr/include/yaml-cpp/yaml.h"
        echo "libgnutls28-dev file /usr/include/gnutls/gnutls.h"
        echo "libcrypt-dev file /usr/include/crypt.h"
        echo "libsystemd-dev file /usr/include/systemd/sd-daemon.h"
        echo "nlohmann-json3-dev file /usr/include/nlohmann/json.hpp"
        ;;
    package-check)
        # make package-check: a minimal Debian in a throwaway root.
        echo "debootstrap cmd debootstrap"
        echo "debian-archive-keyring file /usr/share/keyrings/debian-archive-keyring.gpg"
        ;;
    export)
        # templog-export's client libraries, found with pkg-config.
        echo "pkg-config cmd pkg-config"
        echo "libmosquitto-dev file /usr/include/mosquitto.h"
        echo "libcurl4-openssl-dev cmd curl-config"
        echo "zlib1g-dev file /usr/include/zlib.h"
        # Its HTTP server, and the Chart.js its page uses.
        echo "libmicrohttpd-dev file /usr/include/microhttpd.h"
        echo "libjs-chart.js file /usr/share/javascript/chart.js/chart.min.js"
        # --web-config: its YAML, the GnuTLS under libmicrohttpd's HTTPS, bcrypt via crypt_r;
        # its tests make password hashes with htpasswd.
        echo "libyaml-cpp-dev file /usr/include/yaml-cpp/yaml.h"
        echo "libgnutls28-dev file /usr/include/gnutls/gnutls.h"
        echo "libcrypt-dev file /usr/include/crypt.h"
        echo "apache2-utils cmd htpasswd"
        echo "curl cmd curl"
        # Its readiness and watchdog notifications to systemd (sd_notify).
        echo "libsystemd-dev file /usr/include/systemd/sd-daemon.h"
        # The JSON it writes and its tests read (header-only).
        echo "nlohmann-json3-dev file /usr/include/nlohmann/json.hpp"
        # The servers its end-to-end tests start on the loopback address, and promtool for
        # the alert rules. Installing them may start their system services too: the tests
        # use ports and folders of their own and never touch those.
        echo "mosquitto file /usr/sbin/mosquitto"
        echo "mosquitto-clients cmd mosquitto_sub"
        # The TLS tests make their own CA and certificates.
        echo "openssl cmd openssl"
        echo "prometheus cmd promtool"
        echo "prometheus-node-exporter cmd prometheus-node-exporter"
        echo "influxdb cmd influxd"
        # The alarm's way to a person, end to end: Alertmanager (and amtool) behind Prometheus,
        # the test's own mail sink, and the YAML the test reads and writes.
        echo "prometheus-alertmanager cmd prometheus-alertmanager"
        echo "python3-aiosmtpd file /usr/lib/python3/dist-packages/aiosmtpd/__init__.py"
        echo "python3-yaml file /usr/lib/python3/dist-packages/yaml/__init__.py"
        # The follower's test stamps run files in Europe/Berlin's time across a clock change.
        echo "tzdata file /usr/share/zoneinfo/Europe/Berlin"
        ;;
    browser)
        # templog-export's live page: Chart.js, which it serves, and the headless Chromium
        # its browser test drives through python3-selenium (for Debian's /usr/bin/python3).
        echo "libjs-chart.js file /usr/share/javascript/chart.js/chart.min.js"
        echo "chromium cmd chromium"
        echo "chromium-driver cmd chromedriver"
        echo "python3-selenium file /usr/lib/python3/dist-packages/selenium/__init__.py"
        # The page over HTTPS: the test CA goes into Chromium's NSS database with certutil,
        # the login's hash comes from python3-bcrypt.
        echo "libnss3-tools cmd certutil"
        echo "python3-bcrypt file /usr/lib/python3/dist-packages/bcrypt/__init__.py"
        # axe-core, the accessibility checker the tests inject, comes through npm (below).
        echo "npm cmd npm"
        ;;
    # Many hosts in network namespaces (bench/fleet_hosts.py): namespaces and their links,
    # a partition with nftables, delay through VDE's hub and wirefilter, HTTP to the servers,
    # and bcrypt hashes for the exporters' logins.
    fleet)
        echo "iproute2 cmd ip"
        echo "util-linux cmd unshare"
        echo "nftables cmd nft"
        echo "vde2 cmd wirefilter"
        echo "curl cmd curl"
        echo "apache2-utils cmd htpasswd"
        echo "openssl cmd openssl"
        echo "mosquitto-clients cmd mosquitto_passwd"
        ;;
    drivers)
        # The guest of the driver tests: QEMU, and the tools that unpack Debian's kernel and
        # busybox-static into the build folder (tests/drivers/build-guest.sh downloads those two
        # with apt-get download, so they are never installed on this machine's /boot).
        echo "qemu-system-x86 cmd qemu-system-x86_64"
        echo "apt cmd apt-get"
        echo "dpkg cmd dpkg-deb"
        echo "kmod file /usr/sbin/modinfo"
        echo "python3 cmd python3"
        ;;
    systemd)
        # make test-systemd: the guest is made with debootstrap (as for package-check), its
        # file system with mke2fs -d, booted in QEMU over an overlay made with qemu-img.
        echo "debootstrap cmd debootstrap"
        echo "debian-archive-keyring file /usr/share/keyrings/debian-archive-keyring.gpg"
        echo "e2fsprogs cmd mke2fs"
        echo "qemu-system-x86 cmd qemu-system-x86_64"
        echo "qemu-utils cmd qemu-img"
        echo "python3 cmd python3"
        ;;
    *)
        echo "install-deps.sh: no such set of requirements: $1" >&2
        exit 2
        ;;
    esac
}

missing=""
for set in "$@"; do
    list=$(requirements "$set")
    # Read the list without a pipe, so that $missing survives the loop.
    while read -r package kind what; do
        [ -n "$package" ] || continue
        case $kind in
        cmd) command -v "$what" >/dev/null 2>&1 && continue ;;
        file) [ -e "$what" ] && continue ;;
        esac
        case " $missing " in
        *" $package "*) ;;
        *) missing="$missing $package" ;;
        esac
    done <<EOF
$list
EOF
done

# The browser tests' accessibility checker, axe-core, is not packaged in Debian: a pinned
# release from the npm registry, its tarball checked against this checksum, unpacked into the
# user's cache (out of git), where the tests look for it.
axe_version=4.10.2
axe_sha256=9ea2d2d6917da998122bdacfd3b473e31ead53f4b87146c716a12edf89158100
axe_dir=${XDG_CACHE_HOME:-$HOME/.cache}/templog/axe-core
fetch_axe() {
    [ "$(cat "$axe_dir/version" 2>/dev/null)" = "$axe_version" ] && return 0
    tmp=$(mktemp -d)
    (cd "$tmp" && npm pack --silent "axe-core@$axe_version" >/dev/null)
    echo "$axe_sha256  $tmp/axe-core-$axe_version.tgz" | sha256sum -c --quiet || {
        echo "install-deps.sh: axe-core $axe_version: the checksum does not match" >&2
        rm -rf "$tmp"
        exit 1
    }
    tar -xzf "$tmp/axe-core-$axe_version.tgz" -C "$tmp" package/axe.min.js
    mkdir -p "$axe_dir"
    mv "$tmp/package/axe.min.js" "$axe_dir/axe.min.js"
    echo "$axe_version" >"$axe_dir/version"
    rm -rf "$tmp"
}

if [ -z "$missing" ]; then
    :
elif [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing:$missing"
    # A package for another architecture (libgtest-dev:arm64) needs that architecture in dpkg.
    for package in $missing; do
        case $package in
        *:*)
            arch=${package#*:}
            dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
            ;;
        esac
    done
    apt-get update -qq
    # Wait for another apt-get (an unattended upgrade, a second build) instead of failing.
    # Recommends are left out: they double what make test installs, and nothing the tests use
    # comes only as one (where a recommend is needed, its set names it, as build-essential).
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
        --no-install-recommends $missing
else
    echo "Missing:$missing. Install them with:" >&2
    echo "    sudo apt-get install -y$missing" >&2
    exit 1
fi
case " $* " in
*" browser "*) fetch_axe ;;
esac
