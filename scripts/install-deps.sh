#!/bin/sh
# Makes sure the build and test tools are on this machine: installs them with apt-get when run as
# root, otherwise names the one command that does.
set -e
packages="cmake g++ make libgtest-dev locales mandoc gnuplot-nox dpkg-dev"
missing=""
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v make >/dev/null 2>&1 || missing="$missing make"
[ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
# The locale tests build a decimal-comma locale from its source.
[ -f /usr/share/i18n/locales/de_DE ] || missing="$missing locales"
# The checks of what templog installs: manual pages, the plot script, the Debian package.
command -v mandoc >/dev/null 2>&1 || missing="$missing mandoc"
command -v gnuplot >/dev/null 2>&1 || missing="$missing gnuplot-nox"
command -v dpkg-shlibdeps >/dev/null 2>&1 || missing="$missing dpkg-dev"
command -v col >/dev/null 2>&1 || missing="$missing bsdextrautils"
# Optional: the service unit is checked with systemd-analyze where it can be installed.
if ! command -v systemd-analyze >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ] &&
    command -v apt-get >/dev/null 2>&1; then
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd; } \
        >/dev/null 2>&1 || echo "systemd-analyze could not be installed: the unit is checked without it"
fi
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing:$missing"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
else
    echo "Missing:$missing. Install them with:" >&2
    echo "    sudo apt-get install -y $packages" >&2
    exit 1
fi
