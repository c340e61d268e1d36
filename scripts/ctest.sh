#!/bin/bash
# make test's ctest in one build folder: every test once, except the framing tests (ctest label
# "framing"), whose half second of silence that ends a reply a stall of a busy machine can
# break: a framing test that fails runs once more, and fails the suite only if it fails again.
# Then the names of the tests that failed their first try and passed their second: on a quiet
# machine, none.
#
#     bash scripts/ctest.sh BUILD JOBS
#
# The environment (the sanitizers' options) goes to the tests as it is given.
set -o pipefail
build=$1
jobs=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
cd "$build" || exit 1
status=0
ctest -j "$jobs" --label-exclude framing --output-on-failure --timeout 300 | tee "$out" ||
    status=1
ctest -j "$jobs" --label-regex framing --repeat until-pass:2 --output-on-failure --timeout 300 |
    tee -a "$out" || status=1
# ctest's result lines ("3/40 Test #12: Link.Speed ....   Passed    0.52 sec"), a test's retry
# without the count: a test with a failed try before one that passed.
retried=$(awk '
    match($0, /Test +#[0-9]+: [^ ]+ /) {
        split(substr($0, RSTART, RLENGTH), w, " ")
        name = w[3]
        if ($0 ~ / Passed +[0-9.]+ sec/) {
            if (failed[name]) print name
        } else if ($0 ~ /\*\*\*/) {
            failed[name] = 1
        }
    }' "$out" | sort -u)
echo "Tests that failed their first try and passed their second (${build}):"
if [ -n "$retried" ]; then
    printf '    %s\n' $retried
else
    echo "    none"
fi
exit $status
