#!/bin/bash
# Checks of templog-plot: where the line breaks, local time across daylight-saving changes,
# the --since/--until window, names gnuplot or grep could misread, the reduction of long logs,
# panels, title and SVG background, compressed logs, and a PNG of a real run against the
# simulator.
# Most checks read the ".txt" output: the points as they would be plotted.
# Usage: plot_test.sh CASE BUILD_DIR SOURCE_DIR
set -eu
what=$1
build=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
plot=$src/dist/templog-plot
source "$(dirname "$0")/shell_checks.sh"
export TZ=UTC

# A log from Unix time START: one line per interval given ("5x20" is twenty intervals of 5 s),
# sensor 0 rising by 0.01 a line, sensor 1 at 4.5.
make_log() {  # file start intervals...
    local file=$1 start=$2
    shift 2
    awk -v t="$start" -v steps="$*" 'BEGIN {
        # %.0f, not %d: mawk'"'"'s %d stops at 2^31 - 1.
        printf "%.0f\t%.4f\t4.5000\n", t, 20
        n = split(steps, step, " ")
        for (j = 1; j <= n; j++) {
            times = 1; d = step[j]
            if (index(d, "x")) { times = substr(d, index(d, "x") + 1); d = substr(d, 1, index(d, "x") - 1) }
            while (times-- > 0) { t += d; printf "%.0f\t%.4f\t4.5000\n", t, 20 + ++i / 100 }
        }
    }' >"$file"
}

# The number of unbroken pieces of sensor S's line in a .txt output.
segments() {  # file sensor
    awk -v s="# sensor $2" '$0 == s { on = 1; next } /^#/ { on = 0 }
        on && NF > 0 && !inside { pieces++ } on { inside = NF > 0 } END { print pieces + 0 }' "$1"
}

# The local times plotted for sensor S, one a line.
times() {  # file sensor
    awk -F '\t' -v s="# sensor $2" '$0 == s { on = 1; next } /^#/ { on = 0 } on && NF == 2 { print $1 }' "$1"
}

gaps() {
    local name intervals want got
    # name | intervals between readings | unbroken pieces of the line
    while IFS='|' read -r name intervals want; do
        make_log "$tmp/gap.log" 1797700000 $intervals
        "$plot" -o "$tmp/gap.txt" "$tmp/gap.log" >/dev/null || { fail "$name: templog-plot failed"; continue; }
        got=$(segments "$tmp/gap.txt" 0)
        [ "$got" = "$want" ] || fail "$name: $got pieces, not $want"
    done <<'TABLE'
steady 5 s polls|5x40|1
whole-second stamps of a 5 s period (4 and 6 s)|5x10 4 6 5x10 6 4 5x10|1
one missed poll at 5 s|5x20 10 5x20|2
a 4-hour outage|5x20 14400 5x20|2
two outages|5x20 600 5x20 3600 5x20|3
the clock stepped back|5x20 -3600 5x20|2
60 s period, one poll 80 s after the last|60x20 80 60x20|1
60 s period, one missed poll|60x20 120 60x20|2
1 s period, one missed poll|1x30 2 1x30|2
TABLE

    # Two runs, the second going on where the first ended: still two pieces.
    make_log "$tmp/run1.log" 1797700000 5x20
    make_log "$tmp/run2.log" 1797700105 5x20
    "$plot" -o "$tmp/runs.txt" "$tmp/run1.log" "$tmp/run2.log" >/dev/null
    [ "$(segments "$tmp/runs.txt" 0)" = 2 ] || fail "between files: $(segments "$tmp/runs.txt" 0) pieces"

    # A sensor without a value in one poll breaks only its own line; the closing notice and
    # other lines that are not readings are skipped.
    make_log "$tmp/gap.log" 1797700000 5x40
    sed -i '20s/\t4.5000$/\t-300.0000/' "$tmp/gap.log"
    printf 'garbage\n\nExit on communication error\n' >>"$tmp/gap.log"
    "$plot" -o "$tmp/gap.txt" "$tmp/gap.log" >/dev/null
    [ "$(segments "$tmp/gap.txt" 0)" = 1 ] || fail "placeholder broke sensor 0"
    [ "$(segments "$tmp/gap.txt" 1)" = 2 ] || fail "placeholder did not break sensor 1"
    [ "$(times "$tmp/gap.txt" 0 | wc -l)" = 41 ] || fail "readings: $(times "$tmp/gap.txt" 0 | wc -l)"
}

# The tick labels on the time axis of a one-panel SVG, left to right, separated by ";", the
# lines of each joined by a blank: the texts centred under their tick, but for the title and
# the axis label (given).
tick_labels() {  # svg title axis-label
    awk -v title="$2" -v label="$3" '
        /<g transform="translate\(.*text-anchor="middle"/ && !/rotate/ {
            x = $0; sub(/.*translate\(/, "", x); y = x; sub(/,.*/, "", x); sub(/^[^,]*,/, "", y)
            sub(/\).*/, "", y); next }
        /<g transform/ { x = "" }
        /<text>/ && x != "" { t = $0; gsub(/<[^>]*>/, "", t); sub(/^[ \t]*/, "", t)
            if (t != title && t != label) print x "\t" y "\t" t }' "$1" |
        sort -n -k1,1 -k2,2 | awk -F '\t' '
        $1 != x { if (n++) printf ";"; x = $1; sep = "" } { printf "%s%s", sep, $3; sep = " " }
        END { print "" }'
}

dst() {
    # Central European time as a POSIX rule, so that no zone file is needed: on 2026-03-29
    # at 01:00 UTC 02:00 CET becomes 03:00 CEST, on 2026-10-25 at 01:00 UTC 03:00 CEST
    # becomes 02:00 CET and local time runs back. The time axis runs on in real time: a
    # change is no gap.
    local zone=CET-1CEST,M3.5.0,M10.5.0/3 name change want pieces got
    # name | Unix time of the change | local times of readings 20 s before it, every 10 s | pieces
    while IFS='|' read -r name change want pieces; do
        make_log "$tmp/$name.log" $((change - 20)) 10x4
        TZ=$zone "$plot" -o "$tmp/$name.txt" "$tmp/$name.log" >/dev/null
        got=$(times "$tmp/$name.txt" 0 | sed 's/^2026-..-.. //' | tr '\n' ' ')
        [ "$got" = "$want" ] || fail "$name: $got"
        [ "$(segments "$tmp/$name.txt" 0)" = "$pieces" ] || fail "$name: not $pieces pieces"
    done <<'TABLE'
spring|1774746000|01:59:40 01:59:50 03:00:00 03:00:10 03:00:20 |1
autumn|1792890000|02:59:40 02:59:50 02:00:00 02:00:10 02:00:20 |1
TABLE
    # The title gives the local dates, with the zone at each end when it changes between them.
    TZ=$zone "$plot" -o "$tmp/spring.svg" "$tmp/spring.log" >/dev/null
    grep -q '<text>spring, 2026-03-29 01:59 CET to 03:00 CEST</text>' "$tmp/spring.svg" ||
        fail "local title: $(grep -o 'spring[^<]*' "$tmp/spring.svg")"

    # The repeated hour in Europe/Berlin, 00:30 to 02:30 UTC on the last Sunday of October,
    # a reading a minute: title, axis and the zone's label agree.
    awk 'BEGIN { for (t = 1792888200; t <= 1792895400; t += 60) printf "%d\t%.4f\t20.0000\n", t, 20 + (t - 1792888200) / 7200 }' \
        >"$tmp/ttyUSB0-20261025-023000.log"
    local svg=$tmp/berlin.svg options expect
    # options | title | tick labels | axis label
    while IFS='|' read -r options title want expect; do
        TZ=Europe/Berlin "$plot" $options -o "$svg" "$tmp/ttyUSB0-20261025-023000.log" >/dev/null ||
            { fail "Europe/Berlin $options: failed"; continue; }
        grep -q "<text>$title</text>" "$svg" || fail "Europe/Berlin $options: title $(grep -o 'ttyUSB0, [^<]*' "$svg")"
        got=$(tick_labels "$svg" "$title" "$expect")
        [ "$got" = "$want" ] || fail "Europe/Berlin $options: ticks $got"
        grep -q "<text>$expect</text>" "$svg" || fail "Europe/Berlin $options: no axis label '$expect'"
    done <<'TABLE'
|ttyUSB0, 2026-10-25 02:30 CEST to 03:30 CET|02:30 CEST;02:45 CEST;02:00 CET;02:15 CET;02:30 CET;02:45 CET;03:00 CET;03:15 CET;03:30 CET|local time: CEST (UTC+02:00), from 2026-10-25 02:00 CET (UTC+01:00)
--utc|ttyUSB0, 2026-10-25 00:30 to 02:30 UTC|00:30;00:45;01:00;01:15;01:30;01:45;02:00;02:15;02:30|UTC
TABLE
    # A plot without a change: its zone named once, plain tick labels, a plain title.
    make_log "$tmp/ttyUSB0-20261220-101500.log" 1797758100 60x120
    TZ=Europe/Berlin "$plot" --no-split -o "$svg" "$tmp/ttyUSB0-20261220-101500.log" >/dev/null
    grep -q '<text>ttyUSB0, 2026-12-20 10:15 to 12:15</text>' "$svg" ||
        fail "winter title: $(grep -o 'ttyUSB0, [^<]*' "$svg")"
    grep -q '<text>local time: CET (UTC+01:00)</text>' "$svg" || fail "winter: no zone label"
    got=$(tick_labels "$svg" "ttyUSB0, 2026-12-20 10:15 to 12:15" "local time: CET (UTC+01:00)")
    [ "$got" = "10:15;10:30;10:45;11:00;11:15;11:30;11:45;12:00;12:15" ] || fail "winter ticks: $got"
    # --utc: the points as text in UTC too.
    TZ=Europe/Berlin "$plot" --utc -o "$tmp/utc.txt" "$tmp/ttyUSB0-20261025-023000.log" >/dev/null
    [ "$(times "$tmp/utc.txt" 0 | sed -n '1p;$p' | tr '\n' ' ')" = "2026-10-25 00:30:00 2026-10-25 02:30:00 " ] ||
        fail "--utc text: $(times "$tmp/utc.txt" 0 | sed -n '1p;$p')"
    # and its dates, wherever --utc stands.
    for options in "--utc --since 2026-10-25T01:30" "--since 2026-10-25T01:30 --utc"; do
        TZ=Europe/Berlin "$plot" $options -o "$tmp/utc.txt" "$tmp/ttyUSB0-20261025-023000.log" >/dev/null
        [ "$(times "$tmp/utc.txt" 0 | head -1)" = "2026-10-25 01:30:00" ] ||
            fail "$options: from $(times "$tmp/utc.txt" 0 | head -1)"
    done
}

window() {
    local t0=1797700000 name args want got status
    make_log "$tmp/day.log" $t0 60x120
    # name | options | first and last time plotted (UTC), or the exit status
    while IFS='|' read -r name args want; do
        got=$(eval "\"\$plot\" -o \"\$tmp/win.txt\" $args \"\$tmp/day.log\"" 2>"$tmp/err") && status=0 || status=$?
        if [ "$status" -ne 0 ]; then
            [ "exit $status" = "$want" ] || fail "$name: exit $status: $(cat "$tmp/err")"
            continue
        fi
        got="$(times "$tmp/win.txt" 0 | sed -n '1p;$p' | tr '\n' ' ')"
        [ "$got" = "$want " ] || fail "$name: $got"
    done <<TABLE
everything||2026-12-19 17:06:40 2026-12-19 19:06:40
since a Unix time|--since @$((t0 + 3600))|2026-12-19 18:06:40 2026-12-19 19:06:40
until a Unix time|--until @$((t0 + 600))|2026-12-19 17:06:40 2026-12-19 17:16:40
since and until as dates|--since '2026-12-19 17:30' --until='2026-12-19 17:40:30'|2026-12-19 17:30:40 2026-12-19 17:39:40
since with =|--since=@$((t0 + 7000))|2026-12-19 19:03:40 2026-12-19 19:06:40
a window without readings|--since @$((t0 + 9000))|exit 1
not a date|--since 'next blursday'|exit 2
an empty date|--until ''|exit 2
TABLE
    "$plot" -o "$tmp/x.txt" --since @$((t0 + 9000)) "$tmp/day.log" 2>&1 | grep -q 'no data lines between' ||
        fail "empty window: no message"
    "$plot" -o "$tmp/x.txt" --since 'next blursday' "$tmp/day.log" 2>&1 | grep -q 'not a date: next blursday' ||
        fail "bad date: no message"
}

names() {
    mkdir "$tmp/names"
    cd "$tmp/names"
    make_log "$tmp/names/|touch X.log" 1797700000 5x10
    # The default output, made from the log's name, and one given with -o.
    "$plot" "|touch X.log" >/dev/null || fail "log named |touch X.log"
    "$plot" -o "|touch Y.png" "|touch X.log" >/dev/null || fail "-o |touch Y.png"
    "$plot" -o "|touch Z.svg" "|touch X.log" >/dev/null || fail "-o |touch Z.svg"
    for f in X.png Y.png Z.svg; do
        [ ! -e "$f" ] || fail "gnuplot ran a name as a command: $f exists"
    done
    [ "$(head -c 4 "|touch X.png" | tail -c 3)" = PNG ] || fail "no image |touch X.png"
    [ "$(head -c 4 "|touch Y.png" | tail -c 3)" = PNG ] || fail "no image |touch Y.png"
    grep -q '<svg' "|touch Z.svg" || fail "no image |touch Z.svg"
    # A log named "-" is that file, not standard input.
    make_log "$tmp/names/-" 1797700000 5x3
    echo "1797700000	99.0000	99.0000" | "$plot" -o dash.txt - >/dev/null || fail "log named -"
    [ "$(times dash.txt 0 | wc -l)" = 4 ] || fail "log named -: $(cat dash.txt)"
    grep -q 99.0000 dash.txt && fail "read standard input for -"
    cd "$tmp"
}

reduction() {
    # 200000 readings at 5 s (11.6 days) with a slow swing, one spike and one dip.
    awk 'BEGIN { for (i = 0; i < 200000; i++) {
        v = 21 + sin(i / 3000) + (i % 7) / 100
        if (i == 123457) v = 35; if (i == 77777) v = 2
        printf "%d\t%.4f\t%.4f\n", 1797000000 + 5 * i, v, 4 + (i % 13) / 1000 } }' >"$tmp/long.log"
    "$plot" -o "$tmp/long.txt" "$tmp/long.log" >/dev/null || fail "long log"
    local points
    points=$(times "$tmp/long.txt" 0 | wc -l)
    [ "$points" -le 12200 ] || fail "not reduced: $points points"
    grep -q $'\t35.0000$' "$tmp/long.txt" || fail "the spike is lost"
    grep -q $'\t2.0000$' "$tmp/long.txt" || fail "the dip is lost"
    [ "$(times "$tmp/long.txt" 0 | sed -n '1p;$p' | tr '\n' ' ')" = "2026-12-11 14:40:00 2026-12-23 04:26:35 " ] ||
        fail "first and last reading: $(times "$tmp/long.txt" 0 | sed -n '1p;$p')"
    # Both sensors in time order, each point once.
    times "$tmp/long.txt" 1 | sort -c || fail "sensor 1 out of order"
    [ "$(times "$tmp/long.txt" 1 | uniq -d | wc -l)" = 0 ] || fail "points repeated"
    "$plot" -o "$tmp/long.svg" "$tmp/long.log" >/dev/null || fail "long log, SVG"
    [ "$(wc -c <"$tmp/long.svg")" -lt 2000000 ] || fail "SVG of $(wc -c <"$tmp/long.svg") bytes"
}

# How many panels an SVG has: one "°C" axis label each.
panels() { grep -o '>°C<' "$1" | wc -l; }

svg() {
    # Sensor 0 around 21.5, sensor 1 either 17 degrees away or close by.
    awk 'BEGIN { for (i = 0; i < 300; i++) printf "%d\t%.4f\t%.4f\n", 1797700000 + 5 * i, 21.5 + i / 1500, 4.4 }' >"$tmp/ttyUSB0-20261219-162640.log"
    awk 'BEGIN { for (i = 0; i < 300; i++) printf "%d\t%.4f\t%.4f\n", 1797700000 + 5 * i, 21.5 + i / 100, 22 - i / 100 }' >"$tmp/close.log"
    local name args log want
    # name | options | log | panels
    while IFS='|' read -r name args log want; do
        eval "\"\$plot\" -o \"\$tmp/p.svg\" $args \"\$tmp/$log\"" >/dev/null || { fail "$name: failed"; continue; }
        [ "$(panels "$tmp/p.svg")" = "$want" ] || fail "$name: $(panels "$tmp/p.svg") panels, not $want"
    done <<'TABLE'
ranges far apart|--|ttyUSB0-20261219-162640.log|2
ranges close|--|close.log|1
--split|--split|close.log|2
--no-split|--no-split|ttyUSB0-20261219-162640.log|1
TABLE
    "$plot" -o "$tmp/t.svg" "$tmp/ttyUSB0-20261219-162640.log" >/dev/null
    grep -q '<rect x="0" y="0" width="1000" height="[0-9]*" fill="#ffffff"/>' "$tmp/t.svg" ||
        fail "no opaque white background"
    grep -q '<text>ttyUSB0, 2026-12-19 17:06 to 17:31</text>' "$tmp/t.svg" ||
        fail "default title: $(grep -o 'ttyUSB0[^<]*' "$tmp/t.svg")"
    "$plot" -o "$tmp/t.svg" -t 'a "quoted" title, @ARG1 and `date`' "$tmp/close.log" >/dev/null
    grep -q '<text>a "quoted" title, @ARG1 and `date`</text>' "$tmp/t.svg" ||
        fail "-t title: $(grep quoted "$tmp/t.svg")"
}

compressed() {
    # What the service's retention leaves: a run file compressed with gzip, plotted as the plain
    # one is, alone or after the plain file of an earlier run.
    make_log "$tmp/ttyUSB0-20261219-170640.log" 1797700000 5x20 60 5x20
    make_log "$tmp/ttyUSB0-20261219-171640.log" 1797700600 5x20
    "$plot" -o "$tmp/plain.txt" "$tmp/ttyUSB0-20261219-170640.log" >/dev/null || fail "plain log"
    gzip -k "$tmp/ttyUSB0-20261219-170640.log"
    "$plot" -o "$tmp/gz.txt" "$tmp/ttyUSB0-20261219-170640.log.gz" >/dev/null ||
        fail "compressed log: templog-plot failed"
    [ "$(times "$tmp/plain.txt" 0 | wc -l)" = 42 ] || fail "plain log: $(cat "$tmp/plain.txt")"
    cmp -s "$tmp/plain.txt" "$tmp/gz.txt" || fail "compressed log plotted otherwise: $(cat "$tmp/gz.txt")"
    "$plot" -o "$tmp/both.txt" "$tmp/ttyUSB0-20261219-170640.log.gz" "$tmp/ttyUSB0-20261219-171640.log" >/dev/null
    [ "$(segments "$tmp/both.txt" 0)" = 3 ] || fail "compressed and plain: $(segments "$tmp/both.txt" 0) pieces"
    # The default title names the device, and the default image the run.
    (cd "$tmp" && "$plot" --split ttyUSB0-20261219-170640.log.gz >/dev/null) || fail "default output"
    [ -s "$tmp/ttyUSB0-20261219-170640.png" ] || fail "default output: $(ls "$tmp")"
    "$plot" -o "$tmp/gz.svg" "$tmp/ttyUSB0-20261219-170640.log.gz" >/dev/null
    grep -q '<text>ttyUSB0, 2026-12-19 17:06 to 17:11</text>' "$tmp/gz.svg" ||
        fail "default title: $(grep -o 'ttyUSB0[^<]*' "$tmp/gz.svg")"
    # A damaged file is refused with gzip's reason, not plotted from what could be read.
    head -c 100 "$tmp/ttyUSB0-20261219-170640.log.gz" >"$tmp/cut.log.gz"
    local status=0
    "$plot" -o "$tmp/cut.txt" "$tmp/cut.log.gz" 2>"$tmp/err" >/dev/null || status=$?
    [ "$status" -eq 1 ] || fail "damaged: status $status"
    expect_contains "$(cat "$tmp/err")" "can't read $tmp/cut.log.gz: " "damaged"
}

# A log made by a run of templog against the simulator.
simulated_log() {
    "$build/templog-sim" --link "$tmp/tty" --quiet --polls 4 --sensor1 absent >/dev/null &
    local sim=$! i=0
    while [ ! -e "$tmp/tty" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    "$build/templog" -i "$tmp/tty" -t 0.5 -o "$1" >/dev/null 2>&1 || true
    wait $sim || true
}

png() {
    simulated_log "$tmp/run.log"
    [ "$(grep -c $'\t' "$tmp/run.log")" -ge 3 ] || fail "simulated log: $(cat "$tmp/run.log")"
    grep -q -- '-300.0000' "$tmp/run.log" || fail "no placeholder in the log"
    "$plot" -o "$tmp/run.png" "$tmp/run.log" >/dev/null || fail "templog-plot png"
    [ "$(head -c 8 "$tmp/run.png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] ||
        fail "not a PNG"
    [ "$(wc -c <"$tmp/run.png")" -gt 5000 ] || fail "PNG too small: $(wc -c <"$tmp/run.png")"
    "$plot" --help | grep -q 'Usage: templog-plot' || fail "--help"
    if "$plot" -o "$tmp/x.gif" "$tmp/run.log" 2>/dev/null; then fail "gif"; fi
    : >"$tmp/empty.log"
    if "$plot" "$tmp/empty.log" 2>/dev/null; then fail "empty log"; fi
    if "$plot" "$tmp/missing.log" 2>/dev/null; then fail "missing log"; fi
}

# Readings across 2038-01-19 03:14:07 UTC, the last second of a 32-bit time_t, and in 2106,
# past 32 bits unsigned: the times, the title and the axis as on any other day.
y2038() {
    local svg=$tmp/ttyUSB0.svg
    # name | first reading | title | tick labels | first and last plotted time
    while IFS='|' read -r name start title want ends; do
        make_log "$tmp/ttyUSB0.log" "$start" 10x120
        "$plot" --utc -o "$tmp/y.txt" "$tmp/ttyUSB0.log" >/dev/null || { fail "$name: failed"; continue; }
        [ "$(times "$tmp/y.txt" 0 | sed -n '1p;$p' | tr '\n' ' ')" = "$ends" ] ||
            fail "$name: times $(times "$tmp/y.txt" 0 | sed -n '1p;$p' | tr '\n' ' ')"
        [ "$(times "$tmp/y.txt" 0 | wc -l)" = 121 ] || fail "$name: $(times "$tmp/y.txt" 0 | wc -l) readings"
        [ "$(segments "$tmp/y.txt" 0)" = 1 ] || fail "$name: $(segments "$tmp/y.txt" 0) pieces"
        "$plot" --utc -o "$svg" "$tmp/ttyUSB0.log" >/dev/null || { fail "$name: SVG failed"; continue; }
        grep -q "<text>$title</text>" "$svg" || fail "$name: title $(grep -o 'ttyUSB0, [^<]*' "$svg")"
        got=$(grep -oE '>[0-9]{2}:[0-9]{2}:[0-9]{2}</tspan></text>' "$svg" | sed 's/<[^>]*>//g; s/>//' |
            sort -u | tr '\n' ';')
        [ "$got" = "$want" ] || fail "$name: tick labels $got"
    done <<'TABLE'
across 2038-01-19 03:14:07|2147483000|ttyUSB0, 2038-01-19 03:03 to 03:23 UTC|03:05:00;03:10:00;03:15:00;03:20:00;|2038-01-19 03:03:20 2038-01-19 03:23:20 |
in 2106|4294967000|ttyUSB0, 2106-02-07 06:23 to 06:43 UTC|06:25:00;06:30:00;06:35:00;06:40:00;|2106-02-07 06:23:20 2106-02-07 06:43:20 |
TABLE
}

case "$what" in
    gaps|dst|window|names|reduction|svg|png|compressed|y2038) "$what" ;;
    *) echo "unknown case $what" >&2; exit 2 ;;
esac
finish "$what"
