#!/bin/bash
# Checks of a new user's first contact: what `make demo` builds and needs, the demo script
# itself (data lines, then Ctrl-C), and the pipe examples of the README and templog(1),
# run as written against the simulator.
# Usage: demo_test.sh CASE BUILD_DIR SOURCE_DIR
set -eu
what=$1
build=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
source "$(dirname "$0")/shell_checks.sh"
# A make of our own, not a sub-make of whatever runs the tests.
unset MAKEFLAGS MFLAGS MAKELEVEL

build_set() {
    # What make demo would run: the build tools only, and nothing in the test build.
    local plan
    cd "$src"
    plan=$(make -n demo DEMO_BUILD="$tmp/demo" BUILD="$tmp/tests" SAN_BUILD="$tmp/san")
    [ "$(grep -c 'install-deps.sh' <<<"$plan")" = 1 ] || fail "install-deps runs more than once: $plan"
    grep -q 'install-deps.sh build$' <<<"$plan" || fail "demo needs more than the build set: $plan"
    if grep -q -e "$tmp/tests" -e "$tmp/san" <<<"$plan"; then fail "demo touches the test build: $plan"; fi

    # The build itself, in a folder of its own.
    make demo-build DEMO_BUILD="$tmp/demo" JOBS=2 >"$tmp/out" 2>&1 ||
        { fail "demo-build: $(tail -20 "$tmp/out")"; return; }
    if grep -q -e 'Entering directory' -e 'Leaving directory' "$tmp/out"; then
        fail "make's directory lines: $(grep -c directory "$tmp/out")"
    fi
    grep -q '^TEMPLOG_TESTS:BOOL=OFF$' "$tmp/demo/CMakeCache.txt" || fail "tests configured"
    # GoogleTest was never looked for.
    if grep -qi '^gtest' "$tmp/demo/CMakeCache.txt"; then fail "GoogleTest looked for"; fi
    local programs
    programs=$(cd "$tmp/demo" && find . -maxdepth 2 -type f -perm -u+x -name '[!.]*' | grep -v CMakeFiles | sort | tr '\n' ' ')
    [ "$programs" = "./templog ./templog-sim " ] || fail "built: $programs"
    "$tmp/demo/templog" -h >/dev/null 2>&1 || [ $? -eq 255 ] || fail "templog -h"
}

# Waits (at most 30 s) until file F has a line matching the pattern.
wait_for() {  # file pattern
    local i=0
    while ! grep -qE "$2" "$1" 2>/dev/null; do
        [ $i -lt 300 ] || return 1
        sleep 0.1
        i=$((i + 1))
    done
}

run() {
    # The demo script in a session of its own, its process group getting Ctrl-C's SIGINT.
    setsid sh "$src/scripts/demo.sh" "$build" >"$tmp/out" 2>&1 </dev/null &
    local demo=$!
    wait_for "$tmp/out" $'^[0-9]+\t[0-9.-]+\t[0-9.-]+$' || fail "no data line: $(cat "$tmp/out")"
    local dir
    dir=$(sed -n 's|^diagnostics: \(.*\)/templog.stderr,.*|\1|p' "$tmp/out")
    kill -INT -- -"$demo"
    local i=0
    while kill -0 "$demo" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    if kill -0 "$demo" 2>/dev/null; then
        fail "the demo did not end on SIGINT"
        kill -KILL -- -"$demo"
    fi
    grep -q '^templog ended with status 2\. The log is in .*/templog.log:$' "$tmp/out" ||
        fail "no closing words: $(tail -5 "$tmp/out")"
    [ -n "$dir" ] && [ -s "$dir/templog.log" ] || fail "no log in '$dir'"
    # The simulator ended too: its link to the pseudo-terminal is gone.
    [ ! -e "$dir/tty" ] && [ ! -L "$dir/tty" ] || fail "the simulator is still running"
    case $dir in /tmp/templog-demo.*) rm -rf "$dir" ;; esac
}

# Runs a shell pipeline's tail after templog against the simulator (three readings).
after_templog() {  # command
    rm -f "$tmp/tty"
    "$build/templog-sim" --link "$tmp/tty" --quiet --polls 3 >/dev/null &
    local sim=$! i=0
    while [ ! -e "$tmp/tty" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    "$build/templog" -i "$tmp/tty" -t 0.5 2>/dev/null | sh -c "$1"
    wait $sim || true
}

pipes() {
    local readme man cmd out
    # The README's and the manual's examples, from the first "|" on.
    readme=$(grep -m1 '^    templog -i /dev/ttyUSB0 -t 10 | ' "$src/README.md" | sed 's/^[^|]*| //')
    man=$(mandoc -T ascii "$src/man/templog.1" | col -b | grep -m1 '2>/dev/null | ' | sed 's/^[^|]*| //')
    for cmd in "$readme" "$man"; do
        [ -n "$cmd" ] || { fail "pipe example not found"; continue; }
        out=$(after_templog "$cmd")
        [ "$(wc -l <<<"$out")" = 3 ] || fail "$cmd: $out"
        if grep -qvE '^[0-9]+ [0-9]+\.[0-9]{4}$' <<<"$out"; then fail "$cmd: not only data: $out"; fi
    done
}

case "$what" in
    build) build_set ;;
    run|pipes) "$what" ;;
    *) echo "unknown case $what" >&2; exit 2 ;;
esac
finish "$what"
