#!/bin/bash
# A reading past 2038-01-19T03:14:07Z, the last second of a 32-bit time_t: templog with its
# clock moved there, and templog-export given a log whose times cross it, on the architecture
# of the build (under qemu-user for a cross build). The log, templog's standard output and
# every sink must carry the whole Unix second, never a negative or a clamped one.
# Usage: y2038_test.sh CASE BUILD_DIR SOURCE_DIR PRELOAD
#   PRELOAD: what moves templog's clock, preloaded: the target's libfaketime, or on a 32-bit
#   target the clock shim (tests/clock_shim.cpp), which Debian 12's libfaketime cannot replace.
set -eu
what=$1
build=$(cd "$2" && pwd)
preload=$4
source "$(dirname "$0")/shell_checks.sh"
export TZ=UTC

# Waits up to 60 s (emulation is slow) for a command to succeed.
wait_for() {  # description command...
    local what=$1 i
    shift
    for ((i = 0; i < 300; i++)); do
        "$@" && return 0
        sleep 0.2
    done
    fail "waited 60 s for $what"
    return 1
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The Unix times of a log's data lines, one a line (none while there is no log yet).
stamps() {  # file
    [ -e "$1" ] || return 0
    grep -aE $'^[0-9]+\t-?[0-9]+\\.[0-9]{4}\t-?[0-9]+\\.[0-9]{4}$' "$1" | cut -f1 || true
}

# templog against the simulator, its clock started 8 s before the last 32-bit second: data
# lines past it (and before it, unless the start took longer), in the log and on standard
# output alike.
logger() {
    local sim pid
    "$build/templog-sim" --link "$tmp/tty" >"$tmp/sim.txt" 2>&1 &
    sim=$!
    wait_for "the simulator's link" test -e "$tmp/tty" || { kill $sim; return; }
    # In the sanitizer build the preloaded library comes before AddressSanitizer's runtime,
    # which it then must not refuse.
    LD_PRELOAD=$preload FAKETIME="@2038-01-19 03:14:00" DONT_FAKE_MONOTONIC=1 \
        ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
        "$build/templog" -i "$tmp/tty" -t 1 -o "$tmp/templog.log" >"$tmp/stdout.txt" \
        2>"$tmp/stderr.txt" &
    pid=$!
    past() { [ "$(stamps "$tmp/templog.log" | awk '$1 > 2147483649' | wc -l)" -ge 2 ]; }
    wait_for "two data lines after 2038-01-19 03:14:09" past
    kill -TERM $pid
    wait $pid || true
    kill $sim
    wait $sim 2>/dev/null || true
    local all first last
    all=$(stamps "$tmp/templog.log" | tr '\n' ' ')
    first=$(stamps "$tmp/templog.log" | head -n 1)
    last=$(stamps "$tmp/templog.log" | tail -n 1)
    [ -n "$first" ] && [ "$first" -ge 2147483640 ] ||
        fail "the first line's time is before the faked clock's start: $all (stderr: $(head -c 400 "$tmp/stderr.txt"))"
    [ -n "$last" ] && [ "$last" -gt 2147483649 ] && [ "$last" -lt 2147483700 ] ||
        fail "the last line's time is not past 2038-01-19 03:14:09: $all"
    # Rising poll by poll: no wrap, no clamp, no step. (libfaketime shortens templog's
    # monotonic pauses, so two lines may share a second.)
    stamps "$tmp/templog.log" | awk 'NR > 1 && ($1 < prev || $1 > prev + 3) { bad = 1 }
        { prev = $1 } END { exit bad }' || fail "the times do not rise with the clock: $all"
    # Standard output carries the same data lines as the log.
    [ "$(stamps "$tmp/stdout.txt" | tr '\n' ' ')" = "$all" ] ||
        fail "standard output's times differ from the log's: $(stamps "$tmp/stdout.txt" | tr '\n' ' ')"
    finish logger
}

# templog-export over a log across the boundary and into 2106 (past 32 bits unsigned).
write_log() {
    printf '2147483646\t21.5000\t4.2500\n2147483647\t21.5100\t4.2600\n' >"$tmp/ttyUSB0.log"
    printf '2147483648\t21.5200\t4.2700\n2147483649\t21.5300\t4.2800\n' >>"$tmp/ttyUSB0.log"
}

exporter() {
    write_log
    mkdir "$tmp/prom"
    # The textfile and InfluxDB's line protocol on standard output.
    "$build/export/templog-export" --once --textfile "$tmp/prom" --influx --host lab1 \
        "$tmp/ttyUSB0.log" >"$tmp/influx.txt" 2>"$tmp/export.txt" || fail "--once failed: $(cat "$tmp/export.txt")"
    local prom
    prom=$(cat "$tmp/prom/templog-ttyUSB0.prom" 2>/dev/null || true)
    expect_contains "$prom" 'templog_last_reading_timestamp_seconds{device="ttyUSB0"} 2147483649' "textfile"
    expect_contains "$prom" 'templog_temperature_celsius{device="ttyUSB0",sensor="0"} 21.5300' "textfile"
    local influx
    influx=$(tr '\n' '|' <"$tmp/influx.txt")
    expect_contains "$influx" 'sensor=0 temperature=21.5100 2147483647000000000|' "influx"
    expect_contains "$influx" 'sensor=0 temperature=21.5200 2147483648000000000|' "influx"
    expect_contains "$influx" 'sensor=1 temperature=4.2800 2147483649000000000|' "influx"

    # MQTT: the retained states, from a broker of the test's own (the time Home Assistant shows
    # beside the value is the state's own).
    local port broker
    port=$(free_port)
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$tmp/mosquitto.conf"
    mosquitto -c "$tmp/mosquitto.conf" >"$tmp/mosquitto.txt" 2>&1 &
    broker=$!
    wait_for "mosquitto on port $port" mosquitto_sub -p "$port" -t none -W 1 -E 2>/dev/null
    "$build/export/templog-export" --once --mqtt "127.0.0.1:$port" --host lab1 "$tmp/ttyUSB0.log" \
        2>>"$tmp/export.txt" || fail "--once --mqtt failed: $(cat "$tmp/export.txt")"
    local retained
    retained=$(timeout 60 mosquitto_sub -p "$port" -t 'templog/lab1/ttyUSB0/#' -v --retained-only \
        -W 5 2>/dev/null | tr '\n' '|' || true)
    kill $broker
    wait $broker 2>/dev/null || true
    expect_contains "$retained" 'templog/lab1/ttyUSB0/sensor0 {"time":2147483649,"temperature":21.53}|' "mqtt"
    expect_contains "$retained" 'templog/lab1/ttyUSB0/sensor1 {"time":2147483649,"temperature":4.28}|' "mqtt"

    # HTTP: the devices, the readings in a window past the boundary, /metrics.
    local api pid
    port=$(free_port)
    "$build/export/templog-export" --listen "127.0.0.1:$port" "$tmp/ttyUSB0.log" 2>>"$tmp/export.txt" &
    pid=$!
    wait_for "the HTTP API on port $port" curl -sf -o /dev/null "http://127.0.0.1:$port/api/v1/devices"
    api=$(curl -s "http://127.0.0.1:$port/api/v1/devices")
    expect_contains "$api" '"last":{"time":2147483649,"values":[21.53,4.28]}' "api devices"
    expect_contains "$api" '"run_start":2147483646' "api devices"
    api=$(curl -s "http://127.0.0.1:$port/api/v1/readings?device=ttyUSB0&since=2147483647&until=4294967296")
    expect_contains "$api" '[[2147483647,21.51],[2147483648,21.52],[2147483649,21.53]]' "api readings"
    api=$(curl -s "http://127.0.0.1:$port/metrics")
    expect_contains "$api" 'templog_last_reading_timestamp_seconds{device="ttyUSB0"} 2147483649' "metrics"
    kill $pid
    wait $pid 2>/dev/null || true
    finish exporter
}

case $what in
logger | exporter) $what ;;
*) echo "y2038_test.sh: no such case: $what" >&2; exit 2 ;;
esac
