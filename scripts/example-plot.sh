#!/bin/sh
# Makes docs/example-plot.png, the plot shown in docs/plotting.md: two minutes of templog
# against the simulator (a lab bench and a cold room, swinging faster than real rooms do, with a
# silent poll now and then), plotted with templog-plot.
set -e
build=${1:-build-demo}
sh scripts/install-deps.sh build plot
[ -x "$build/templog" ] && [ -x "$build/templog-sim" ] || make demo-build DEMO_BUILD="$build"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/templog-sim" --link "$dir/tty" --quiet --polls 120 --swing 1.5 --swing-period 60 \
    --noise 0.02 --temp1 6 --silent-every 25 >/dev/null &
while [ ! -e "$dir/tty" ]; do sleep 0.1; done
"$build/templog" -i "$dir/tty" -t 1 -o "$dir/example.log" >/dev/null 2>&1 || true
wait
dist/templog-plot -o docs/example-plot.png -t "templog against templog-sim" "$dir/example.log"
