#!/bin/sh
# The normal build's test suite for one ARM architecture, built with the cross compilers and run
# under qemu-user: ctest runs each test binary through CMAKE_CROSSCOMPILING_EMULATOR, and
# binfmt_misc runs the ARM templog, templog-sim and templog-export that the tests start. The
# tests that cannot run emulated are left out by name, each with its reason printed.
#
#     sh scripts/arm-test.sh ARCH DIR [JOBS]        (ARCH: arm64 or armhf)
set -eu
arch=$1
dir=$2
jobs=${3:-$(nproc)}
src=$(cd "$(dirname "$0")/.." && pwd)

status=0
sh "$src/scripts/arm-binfmt.sh" || status=$?
if [ "$status" -eq 77 ]; then
    echo "== $arch suite: skipped: this machine cannot run ARM programs (binfmt_misc)"
    exit 77
fi
[ "$status" -eq 0 ] || exit "$status"
sh "$src/scripts/arm-build.sh" "$arch" "$dir" "$jobs"

# name (a ctest pattern) :: why it cannot run under qemu-user
skips='^browser_(page|tls|fleet)$ :: drives a headless Chromium (an x86 program); the page is the same files on every architecture
^fleet_hosts_small$ :: network namespaces of exporters under emulation; the x86 suite runs it
^demo_build$ :: builds the demo with the build machine compiler, not the cross build
^Serial\.(RawSettingsAt115200AndExactRestore|FlowControlAndMarkParityAreOffForTheRunAndComeBack)$ :: qemu-user passes the termio ioctls (TCGETA, TCSETA) without their argument: the port settings are not applied
^Running\.RawSettingsWhileRunning$ :: qemu-user passes TCSETA without its argument: the port settings are not applied
^Line\.(ExclusiveModeIsClearedAtTheEnd|AnExclusiveModeSetBefore|FlowControlLeftOnThePort|EveryTraceLineNamesItsOperation) :: qemu-user lacks TIOCGEXCL and passes TCSETA without its argument
SIGRTMAX$ :: qemu-user keeps the highest real-time signal for itself
^HttpServer\.MetricsPassPromtoolWithEveryDeviceAndTheExportersCounts$ :: qemu-user shows no resident memory in /proc/self/stat'
echo "$skips" | sed "s/^\(.*\) :: \(.*\)$/== $arch skips \1: \2/"
exclude=$(echo "$skips" | sed 's/ :: .*$//' | paste -sd '|')
cd "$dir"
ctest -j "$jobs" --repeat until-pass:2 --timeout 600 --output-on-failure -E "$exclude"
