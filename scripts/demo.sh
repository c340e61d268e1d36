#!/bin/sh
# Runs templog against the controller simulator: live data lines on this terminal, the log and
# the diagnostics in a temporary folder. Ctrl-C ends both.
build=${1:-build}
dir=$(mktemp -d /tmp/templog-demo.XXXXXX)
"$build/templog-sim" --link "$dir/tty" >"$dir/simulator.txt" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null' EXIT
trap ':' INT TERM   # Ctrl-C stops templog; this script goes on to clean up
i=0
while [ ! -e "$dir/tty" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
echo "templog -i $dir/tty -t 1 -o $dir/templog.log    (Ctrl-C to stop)"
echo "diagnostics: $dir/templog.stderr, controller traffic: $dir/simulator.txt"
echo
"$build/templog" -i "$dir/tty" -t 1 -o "$dir/templog.log" 2>"$dir/templog.stderr"
status=$?
kill $sim 2>/dev/null
wait $sim 2>/dev/null
echo
echo "templog ended with status $status. The log is in $dir/templog.log:"
tail -n 3 "$dir/templog.log"
