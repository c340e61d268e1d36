#!/bin/sh
# make test-arm: templog on arm64 and armhf, part by part, and a closing line for each part:
#   build  - the cross build, its programs checked with `file`
#   suite  - the normal build's ctest suite under qemu-user (scripts/arm-test.sh)
#   y2038  - the readings past 2038-01-19T03:14:07Z under qemu-user (part of the suite, shown
#            on a line of its own)
#   package - both Debian packages, cross built with dpkg-buildpackage -a, lintian clean
#   package-check - those installed, run against the simulator and purged in a minimal
#            Debian of that architecture under qemu-user
#   drivers - arm64 only: the driver scenarios of make test-drivers on QEMU's arm64 virt board
#            (tests/drivers/ with ARCH arm64, the guest cached in BUILD-arm64/drivers), against
#            this machine's templog-sim (BUILD/templog-sim, built here if missing)
# Each part's output goes to BUILD-ARCH/test-arm-PART.txt; a failed part's tail is shown.
#
#     sh scripts/test-arm.sh BUILD [JOBS] [PARTS...]
# (default: every part)
set -u
build=$1
jobs=${2:-$(nproc)}
shift 2 || shift $#
parts=${*:-build suite y2038 package package-check drivers}
src=$(cd "$(dirname "$0")/.." && pwd)

results=""
failed=0
run_part() {  # arch part command...
    local_arch=$1 local_part=$2
    shift 2
    log=$build-$local_arch/test-arm-$local_part.txt
    mkdir -p "$build-$local_arch"
    echo "== $local_arch $local_part ..."
    start=$(date +%s)
    "$@" >"$log" 2>&1
    status=$?
    seconds=$(($(date +%s) - start))
    case $status in
    0) result=passed ;;
    77) result="skipped ($(tail -n 1 "$log"))" ;;
    *) result="FAILED (status $status, $log)"; failed=1; tail -n 40 "$log" ;;
    esac
    # ctest's own closing line, or the driver scenarios', where there is one.
    summary=$(grep -E 'tests passed|tests failed|^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
    results="$results
$local_arch $local_part: $result in ${seconds} s${summary:+: $summary}"
}

for arch in arm64 armhf; do
    dir=$build-$arch
    for part in $parts; do
        case $part in
        build) run_part "$arch" build sh "$src/scripts/arm-build.sh" "$arch" "$dir" "$jobs" ;;
        suite) run_part "$arch" suite sh "$src/scripts/arm-test.sh" "$arch" "$dir" "$jobs" ;;
        y2038) run_part "$arch" y2038 sh -c "sh '$src/scripts/arm-binfmt.sh' &&
                   cd '$dir' && ctest -R '^(y2038_|plot_y2038$|DataLine\\.)' --output-on-failure" ;;
        package) run_part "$arch" package sh "$src/scripts/package.sh" "$build" "$jobs" "$arch" ;;
        package-check) run_part "$arch" package-check sh "$src/scripts/package-check.sh" "$build" "$arch" ;;
        drivers)
            if [ "$arch" = arm64 ]; then
                run_part "$arch" drivers sh -c "set -e
                    [ -x '$build/templog-sim' ] || {
                        cmake -S '$src' -B '$build' -DTEMPLOG_WERROR=ON --log-level=WARNING
                        cmake --build '$build' --target templog-sim -j '$jobs'
                    }
                    JOBS='$jobs' sh '$src/tests/drivers/build-guest.sh' '$dir/drivers' '$src' arm64
                    python3 '$src/tests/drivers/run.py' --guest '$dir/drivers' \
                        --sim '$build/templog-sim' --arch arm64"
            else
                # The one emulated ARM machine is arm64's (an armhf one would be Debian's armmp
                # kernel on the same virt board).
                run_part "$arch" drivers sh -c "echo 'the drivers run on the arm64 machine only'
                                                exit 77"
            fi
            ;;
        *) echo "test-arm.sh: no such part: $part" >&2; exit 2 ;;
        esac
    done
done
echo "== test-arm:$results"
exit $failed
