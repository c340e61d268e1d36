#!/bin/sh
# What templog-plot costs on a long log: a million readings (58 days at 5 s, with a 4-hour
# outage), plotted as PNG and as SVG, three runs each: the median wall time, the peak resident
# memory of the largest process (awk, grep or gnuplot) and the size of the file written.
set -e
sh scripts/install-deps.sh plot bench
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
awk 'BEGIN {
    srand(1); t = 1790000000
    for (i = 0; i < 1000000; i++) {
        t += 5; if (i == 500000) t += 14400
        a = 21.5 + 1.5 * sin(2 * 3.14159265 * t / 86400) + 0.3 * sin(t / 700) + (rand() - 0.5) * 0.05
        b = 4.4 + 0.1 * sin(t / 5000) + (rand() - 0.5) * 0.02
        printf "%d\t%.4f\t%.4f\n", t, a, i % 997 == 0 ? -300 : b
    } }' >"$dir/long.log"
echo "templog-plot, $(wc -l <"$dir/long.log") lines ($(wc -c <"$dir/long.log") bytes), $(nproc) cores:"
for format in png svg; do
    for run in 1 2 3; do
        /usr/bin/time -f '%e %M' -o "$dir/time" dist/templog-plot -o "$dir/long.$format" \
            "$dir/long.log" >/dev/null
        cat "$dir/time"
    done | sort -n | sed -n 2p | {
        read -r seconds kib
        echo "  $format: $seconds s (median of 3), peak $((kib / 1024)) MiB, $(wc -c <"$dir/long.$format") bytes"
    }
done
