#!/bin/sh
# Builds the libFuzzer targets with clang++ and runs each for a bounded time, in parallel.
# A finding (crash, sanitizer report, timeout) fails the run; its input is kept under
# <build>/findings/ and belongs in fuzz/corpus/<target>/ once fixed, where the corpus replay
# test keeps it as a regression test.
set -e
seconds=${1:-60}
build=${2:-build-fuzz}
cxx=$(command -v clang++ || true)
if [ -z "$cxx" ]; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang
        cxx=$(command -v clang++)
    else
        echo "clang++ not found: no fuzzing. Install it with: sudo apt-get install -y clang"
        exit 0
    fi
fi
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DTEMPLOG_FUZZ=ON -DTEMPLOG_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_calibration fuzz_readings fuzz_options
mkdir -p "$build/findings"
pids=""
for target in calibration readings options; do
    mkdir -p "$build/corpus/$target"
    # The parser keeps every value it stores for the whole run, by design: no leak checking.
    ASAN_OPTIONS=detect_leaks=0 "$build/fuzz_$target" "$build/corpus/$target" "fuzz/corpus/$target" \
        -max_total_time="$seconds" -close_fd_mask=3 -detect_leaks=0 -timeout=10 \
        -artifact_prefix="$build/findings/$target-" -print_final_stats=1 \
        >"$build/fuzz_$target.log" 2>&1 &
    pids="$pids $!:$target"
done
failed=0
for entry in $pids; do
    pid=${entry%%:*}
    target=${entry#*:}
    if wait "$pid"; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz_$target.log" | grep -o '[0-9]*$')
        echo "fuzz_$target: no finding in ${seconds}s ($runs inputs)"
    else
        echo "fuzz_$target: FINDING, see $build/fuzz_$target.log and $build/findings/"
        tail -n 40 "$build/fuzz_$target.log"
        failed=1
    fi
done
exit $failed
