#!/bin/sh
# Makes sure the build and test tools are on this machine: installs them with apt-get when run as
# root, otherwise names the one command that does.
set -e
packages="cmake g++ make libgtest-dev locales"
missing=""
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v make >/dev/null 2>&1 || missing="$missing make"
[ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
# The locale tests build a decimal-comma locale from its source.
[ -f /usr/share/i18n/locales/de_DE ] || missing="$missing locales"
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
