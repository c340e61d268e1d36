#!/bin/bash
# Checks of the service's bounded logs: templog-retention over a folder of run files of
# various ages (compressed after a day, removed after TEMPLOG_KEEP_DAYS, the file a running
# templog holds never touched however old it looks), and the units that run it.
# (make package-check runs the installed script in a throwaway Debian as well.)
# Usage: retention_test.sh CASE BUILD_DIR SOURCE_DIR
set -eu
what=$1
build=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
retention=$src/dist/templog-retention
source "$(dirname "$0")/shell_checks.sh"

# A run file of DAYS days ago (by its last change), with one data line that names it.
aged() {  # name days
    printf '1797700000\t21.5000\t%s\n' "$1" >"$logs/$1"
    chmod 0640 "$logs/$1"
    touch -d "@$(($(date +%s) - $2 * 86400))" "$logs/$1"
}

# What is left in the folder: NAME SIZE-OR-CONTENT MODE MTIME, for the expectations below.
listing() {
    local f
    for f in "$logs"/*; do
        case $f in
            *.gz) printf '%s %s %s %s\n' "${f##*/}" "$(gzip -dc "$f" | cut -f3)" \
                "$(stat -c %a "$f")" "$(stat -c %Y "$f")" ;;
            *) printf '%s %s %s %s\n' "${f##*/}" "$(cut -f3 "$f" 2>/dev/null | head -1)" \
                "$(stat -c %a "$f")" "$(stat -c %Y "$f")" ;;
        esac
    done
}

# A templog against the simulator writing to $logs/$1, polling once an hour, so that after
# its first data line nothing changes the file: its time stamp stays what the test sets.
start_held() {  # name
    "$build/templog-sim" --link "$tmp/tty" --quiet >/dev/null &
    sim=$!
    local i=0
    while [ ! -e "$tmp/tty" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
    "$build/templog" -i "$tmp/tty" -t 3600 -o "$logs/$1" >"$tmp/held.out" 2>&1 &
    held=$!
    i=0
    while ! grep -q "$(printf '\t')" "$logs/$1" 2>/dev/null && [ $i -lt 400 ]; do
        sleep 0.05
        i=$((i + 1))
    done
    grep -q "$(printf '\t')" "$logs/$1" || fail "the held run wrote no data line: $(cat "$tmp/held.out")"
}

stop_held() {
    kill -TERM "$held" 2>/dev/null || true
    wait "$held" || true
    kill -TERM "$sim" 2>/dev/null || true
    wait "$sim" || true
}

ages() {
    logs=$tmp/logs
    mkdir "$logs"
    local held_name=ttyUSB0-20251101-000000.log
    start_held "$held_name"
    # Looks 500 days old, but a templog writes there.
    touch -d "@$(($(date +%s) - 500 * 86400))" "$logs/$held_name"
    local held_before
    held_before=$(stat -c '%i %s %Y' "$logs/$held_name")$(md5sum <"$logs/$held_name")

    aged ttyUSB0-20261220-090000.log 0       # today's: kept as it is
    aged ttyUSB0-20261218-090000.log 2       # two days: compressed
    aged ttyACM0-20260101-090000.log 350     # compressed, not yet removed
    aged ttyUSB0-20250801-090000.log 401     # beyond 400 days: removed
    printf '1797700000\t21.5000\tolder.gz\n' | gzip >"$logs/ttyUSB0-20250901-090000.log.gz"
    touch -d "@$(($(date +%s) - 401 * 86400))" "$logs/ttyUSB0-20250901-090000.log.gz"
    printf '1797700000\t21.5000\tkept.gz\n' | gzip >"$logs/ttyUSB0-20251201-090000.log.gz"
    touch -d "@$(($(date +%s) - 399 * 86400))" "$logs/ttyUSB0-20251201-090000.log.gz"
    aged notes.log 900                       # not a run file: never touched
    ln -s ttyUSB0-20261218-090000.log "$logs/ttyS0-20240101-090000.log"
    touch -h -d '2024-01-01' "$logs/ttyS0-20240101-090000.log"
    local two_days
    two_days=$(stat -c %Y "$logs/ttyUSB0-20261218-090000.log")

    local status=0
    env -u TEMPLOG_KEEP_DAYS "$retention" "$logs" >"$tmp/out" 2>&1 || status=$?
    [ "$status" -eq 0 ] || fail "status $status: $(cat "$tmp/out")"
    listing >"$tmp/left"
    expect_contains "$(cat "$tmp/left")" "ttyUSB0-20261218-090000.log.gz ttyUSB0-20261218-090000.log 640 $two_days" \
        "compressed with its mode and time stamp"
    local name
    for name in ttyUSB0-20261220-090000.log ttyACM0-20260101-090000.log.gz \
        ttyUSB0-20251201-090000.log.gz notes.log ttyS0-20240101-090000.log; do
        grep -q "^$name " "$tmp/left" || fail "$name is missing: $(cat "$tmp/left")"
    done
    for name in ttyUSB0-20261218-090000.log ttyACM0-20260101-090000.log \
        ttyUSB0-20250801-090000.log ttyUSB0-20250901-090000.log.gz \
        "$held_name.gz"; do
        if grep -q "^$name " "$tmp/left"; then fail "$name is still there: $(cat "$tmp/left")"; fi
    done
    [ -L "$logs/ttyS0-20240101-090000.log" ] || fail "the symbolic link was replaced"
    # The file in use: the same file, the same bytes, the same time stamp.
    [ "$(stat -c '%i %s %Y' "$logs/$held_name")$(md5sum <"$logs/$held_name")" = "$held_before" ] ||
        fail "the held file was touched: $(stat -c '%i %s %Y' "$logs/$held_name")"
    kill -0 "$held" 2>/dev/null || fail "the held run ended: $(cat "$tmp/held.out")"
    expect_contains "$(cat "$tmp/out")" "compressed $logs/ttyUSB0-20261218-090000.log" "report"
    expect_contains "$(cat "$tmp/out")" "removed $logs/ttyUSB0-20250801-090000.log (older than 400 days)" "report"
    stop_held
    # Once the run has ended, its file (500 days old by its time stamp) goes like any other.
    "$retention" "$logs" >"$tmp/out" 2>&1 || fail "second run: $(cat "$tmp/out")"
    [ ! -e "$logs/$held_name" ] && [ ! -e "$logs/$held_name.gz" ] ||
        fail "the ended run's file: $(ls "$logs")"

    # The age from the setting; a bad setting is refused before anything is touched.
    rm -f "$logs"/*
    aged ttyUSB0-20261101-090000.log 40
    aged ttyUSB0-20261201-090000.log 20
    TEMPLOG_KEEP_DAYS=30 "$retention" "$logs" >"$tmp/out" 2>&1 || fail "30 days: $(cat "$tmp/out")"
    [ "$(ls "$logs" | tr '\n' ' ')" = "ttyUSB0-20261201-090000.log.gz " ] ||
        fail "TEMPLOG_KEEP_DAYS=30: $(ls "$logs")"
    # Beyond the maximum (100 years), up to values whose seconds overflow 64 bits and would
    # make every run look too old.
    local bad
    for bad in abc 0 -5 1.5 "30 days" 030 36501 100000 106751991167301 999999999999999 \
        99999999999999999999999; do
        aged ttyUSB0-20261101-090000.log 40
        printf '1797700000\t21.5000\tkept.gz\n' | gzip >"$logs/ttyUSB0-20251201-090000.log.gz"
        touch -d "@$(($(date +%s) - 399 * 86400))" "$logs/ttyUSB0-20251201-090000.log.gz"
        status=0
        TEMPLOG_KEEP_DAYS=$bad "$retention" "$logs" >"$tmp/out" 2>&1 || status=$?
        [ "$status" -eq 1 ] || fail "TEMPLOG_KEEP_DAYS='$bad': status $status"
        expect_contains "$(cat "$tmp/out")" "TEMPLOG_KEEP_DAYS must be a whole number of days from 1 to 36500" "'$bad'"
        [ -f "$logs/ttyUSB0-20261101-090000.log" ] && [ -f "$logs/ttyUSB0-20251201-090000.log.gz" ] ||
            fail "TEMPLOG_KEEP_DAYS='$bad' touched a file: $(ls "$logs")"
    done
    # The maximum itself keeps everything that is older than a day, compressed.
    TEMPLOG_KEEP_DAYS=36500 "$retention" "$logs" >"$tmp/out" 2>&1 || fail "36500 days: $(cat "$tmp/out")"
    [ "$(ls "$logs" | tr '\n' ' ')" = "ttyUSB0-20251201-090000.log.gz ttyUSB0-20261101-090000.log.gz ttyUSB0-20261201-090000.log.gz " ] ||
        fail "TEMPLOG_KEEP_DAYS=36500: $(ls "$logs")"
}

# Names are printed with their control bytes as \xHH (and never through echo, which would take
# a backslash in a name as an escape): a run's name cannot make a line of its own in the journal.
names() {
    logs=$tmp/logs
    mkdir "$logs"
    local nl tab esc
    nl=$(printf '\nx') nl=${nl%x}
    tab=$(printf '\t')
    esc=$(printf '\033')
    aged "a${nl}templog-retention: FORGED removed everything-20261218-090000.log" 2
    aged "b${tab}c${esc}[31m-20261218-090000.log" 2
    aged 'd\ntemplog-retention: FORGED\c-20261218-090000.log' 2
    aged "e${nl}templog-retention: FORGED-20250801-090000.log" 401
    local status=0
    "$retention" "$logs" >"$tmp/out" 2>&1 || status=$?
    [ "$status" -eq 0 ] || fail "status $status: $(cat "$tmp/out")"
    local out
    out=$(cat "$tmp/out")
    if grep -q '^templog-retention: FORGED' "$tmp/out"; then fail "a forged line: $out"; fi
    [ "$(grep -c '^templog-retention: ' "$tmp/out")" -eq 4 ] || fail "not one line each: $out"
    expect_contains "$out" "compressed $logs/a\\x0atemplog-retention: FORGED removed everything-20261218-090000.log" "newline"
    expect_contains "$out" "compressed $logs/b\\x09c\\x1b[31m-20261218-090000.log" "tab and escape"
    expect_contains "$out" "compressed $logs/d\\ntemplog-retention: FORGED\\c-20261218-090000.log" "backslashes"
    expect_contains "$out" "removed $logs/e\\x0atemplog-retention: FORGED-20250801-090000.log (older than 400 days)" "removed"
    # And in the refusal of a bad setting.
    status=0
    TEMPLOG_KEEP_DAYS="3${nl}templog-retention: FORGED" "$retention" "$logs" >"$tmp/out" 2>&1 || status=$?
    [ "$status" -eq 1 ] || fail "a setting with a newline: status $status"
    if grep -q '^templog-retention: FORGED' "$tmp/out"; then fail "a forged line: $(cat "$tmp/out")"; fi
    expect_contains "$(cat "$tmp/out")" "'3\\x0atemplog-retention: FORGED'" "the setting"
}

# The units with their paths filled in as the install rules do.
units() {
    mkdir -p "$tmp/units"
    sed -e "s|@TEMPLOG_LIBEXECDIR@|$src/dist|" -e "s|@TEMPLOG_SYSCONFDIR@|/etc|" \
        "$src/dist/templog-retention.service.in" >"$tmp/units/templog-retention.service"
    cp "$src/dist/templog-retention.timer" "$src/dist/templog-new-run.service" \
        "$src/dist/templog-new-run.timer" "$tmp/units/"
    local out
    out=$(cd "$tmp/units" && systemd-analyze verify --man=no templog-retention.timer \
        templog-retention.service templog-new-run.timer templog-new-run.service 2>&1) ||
        fail "verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
    grep -qx 'OnCalendar=daily' "$tmp/units/templog-retention.timer" || fail "retention not daily"
    # The new run files: midnight of the first of each month, local time.
    out=$(systemd-analyze calendar --iterations=2 "$(sed -n 's/^OnCalendar=//p' "$tmp/units/templog-new-run.timer")" \
        --base-time='2026-12-20 12:00' 2>&1 | sed -n 's/^ *\(Next elapse\|Iter\. #2\): *//p')
    expect_contains "$out" "2027-01-01 00:00:00" "new-run timer"
    expect_contains "$out" "2027-02-01 00:00:00" "new-run timer"
    # The retention runs as the owner of the logs, with the setting from /etc/default/templog.
    grep -qx 'User=templog' "$tmp/units/templog-retention.service" || fail "retention not as templog"
    grep -qx 'EnvironmentFile=-/etc/default/templog' "$tmp/units/templog-retention.service" ||
        fail "retention without the options file"
    grep -q '^#TEMPLOG_KEEP_DAYS=400$' "$src/dist/templog.default" || fail "no setting in templog.default"
}

# Runs that templog-export has not yet sent to InfluxDB (its positions name that run or an
# earlier one of the device) are neither compressed nor removed, until TEMPLOG_KEEP_DAYS: then
# they are removed all the same, with a warning.
positions() {
    logs=$tmp/logs
    local state=$tmp/state
    mkdir "$logs" "$state"
    aged ttyUSB0-20261101-090000.log 40     # passed: compressed
    aged ttyUSB0-20261201-090000.log 20     # the position is here: kept
    aged ttyUSB0-20261210-090000.log 10     # later: kept
    aged ttyACM0-20261201-090000.log 20     # another device, caught up later on: compressed
    aged ttyACM0-20261215-090000.log 5      # its position
    aged 'odd dev%-20261201-090000.log' 20  # a name the file writes escaped: kept
    printf '1797700000\t21.5000\tgz\n' | gzip >"$logs/ttyUSB0-20261205-090000.log.gz"
    touch -d "@$(($(date +%s) - 15 * 86400))" "$logs/ttyUSB0-20261205-090000.log.gz"
    {
        printf 'templog-export positions 1\nsink http://x/write?db=t\n'
        printf 'pos ttyUSB0 ttyUSB0-20261201-090000.log 12 300 - -\n'
        printf 'pos odd%%20dev%%25 odd%%20dev%%25-20261130-000000.log 13 0 - -\n'
        printf 'end 0000000000000000\n'
    } >"$state/influx-positions-ttyUSB0"
    printf 'pos ttyACM0 ttyACM0-20261215-090000.log 14 30 - -\n' >"$state/influx-positions-ttyACM0"
    local status=0
    TEMPLOG_EXPORT_STATE_DIR=$state TEMPLOG_KEEP_DAYS=30 "$retention" "$logs" >"$tmp/out" 2>"$tmp/err" ||
        status=$?
    [ "$status" -eq 0 ] || fail "status $status: $(cat "$tmp/out" "$tmp/err")"
    local left
    left=$(ls "$logs" | tr '\n' ' ')
    [ "$left" = "odd dev%-20261201-090000.log ttyACM0-20261201-090000.log.gz ttyACM0-20261215-090000.log ttyUSB0-20261201-090000.log ttyUSB0-20261205-090000.log.gz ttyUSB0-20261210-090000.log " ] ||
        fail "left: $left"
    [ ! -s "$tmp/err" ] || fail "warnings: $(cat "$tmp/err")"
    # Beyond TEMPLOG_KEEP_DAYS disk space wins, with a warning for each run not yet sent.
    TEMPLOG_EXPORT_STATE_DIR=$state TEMPLOG_KEEP_DAYS=12 "$retention" "$logs" >"$tmp/out" 2>"$tmp/err" ||
        fail "12 days: $(cat "$tmp/out" "$tmp/err")"
    left=$(ls "$logs" | tr '\n' ' ')
    [ "$left" = "ttyACM0-20261215-090000.log ttyUSB0-20261210-090000.log " ] || fail "left after 12 days: $left"
    expect_contains "$(cat "$tmp/err")" "warning: InfluxDB had not got all of $logs/ttyUSB0-20261201-090000.log yet" \
        "the position's run"
    expect_contains "$(cat "$tmp/err")" "warning: InfluxDB had not got all of $logs/ttyUSB0-20261205-090000.log.gz yet" \
        "a compressed run not yet sent"
    [ "$(grep -c warning "$tmp/err")" -eq 3 ] || fail "warnings: $(cat "$tmp/err")"
}

# The runs in the order they were written, as the exporter takes them: by the time of their first
# data line, the stamp breaking ties. Local time repeated an hour: the run stamped 02:10 came
# after the one stamped 02:30 (its lines are later). A run without a data line yet stands beside
# its stamp's neighbours. Positions set aside as unusable, and the lock, are no positions.
order() {
    logs=$tmp/logs
    local state=$tmp/state
    mkdir "$logs" "$state"
    timed() {  # name first-time
        printf '# a notice\n%s\t21.5000\t-300.0000\n' "$2" >"$logs/$1"
        touch -d "@$(($(date +%s) - 3 * 86400))" "$logs/$1"
    }
    positions() {  # run
        printf 'templog-export positions 1\nsink http://x/write?db=t\npos ttyUSB0 %s 1 10 - -\nend 0\n' \
            "$1" >"$state/influx-positions"
    }
    timed ttyUSB0-20261025-013000.log 1792884600  # before both
    timed ttyUSB0-20261025-023000.log 1792888200  # the first 02:30
    timed ttyUSB0-20261025-021000.log 1792890600  # the second 02:10, 40 minutes later
    : >"$logs/ttyUSB0-20261025-030000.log"       # begun, no line yet: after the 02:10 one
    touch -d "@$(($(date +%s) - 3 * 86400))" "$logs/ttyUSB0-20261025-030000.log"
    # An unusable file set aside, and the lock: they name the oldest run, which is sent.
    printf 'pos ttyUSB0 ttyUSB0-20261025-013000.log 1 0 - -\n' >"$state/influx-positions.bad-20261101-000000"
    printf 'pos ttyUSB0 ttyUSB0-20261025-013000.log 1 0 - -\n' >"$state/influx-positions.lock"
    # The position in the first 02:30 run: the 02:10 run, written after it, is not sent yet.
    positions ttyUSB0-20261025-023000.log
    TEMPLOG_EXPORT_STATE_DIR=$state "$retention" "$logs" >"$tmp/out" 2>"$tmp/err" ||
        fail "status $?: $(cat "$tmp/out" "$tmp/err")"
    local left
    left=$(ls "$logs" | tr '\n' ' ')
    [ "$left" = "ttyUSB0-20261025-013000.log.gz ttyUSB0-20261025-021000.log ttyUSB0-20261025-023000.log ttyUSB0-20261025-030000.log " ] ||
        fail "position in the 02:30 run, left: $left"
    # The position in the 02:10 run: the 02:30 run was sent before it.
    positions ttyUSB0-20261025-021000.log
    TEMPLOG_EXPORT_STATE_DIR=$state "$retention" "$logs" >"$tmp/out" 2>"$tmp/err" ||
        fail "status $?: $(cat "$tmp/out" "$tmp/err")"
    left=$(ls "$logs" | tr '\n' ' ')
    [ "$left" = "ttyUSB0-20261025-013000.log.gz ttyUSB0-20261025-021000.log ttyUSB0-20261025-023000.log.gz ttyUSB0-20261025-030000.log " ] ||
        fail "position in the 02:10 run, left: $left"
    [ ! -s "$tmp/err" ] || fail "warnings: $(cat "$tmp/err")"
}

case "$what" in
    ages) ages ;;
    order) order ;;
    names) names ;;
    positions) positions ;;
    units) units ;;
    *) echo "unknown case $what" >&2; exit 2 ;;
esac
finish "$what"
