#!/bin/bash
# Checks of what templog-export installs beside the program: its manual page, bash completion,
# and the service unit with its wrapper.
# Usage: export_dist_test.sh CASE BUILD_DIR SOURCE_DIR
set -eu
what=$1
build=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
expect_contains() {  # haystack needle description
    case "$1" in *"$2"*) ;; *) fail "$3: no '$2' in: $1" ;; esac
}
exporter=$build/export/templog-export

man_page() {
    local out text long
    out=$(mandoc -T lint -W warning "$src/man/templog-export.1" 2>&1) || fail "mandoc lint: $out"
    text=$(mandoc -T ascii "$src/man/templog-export.1" | col -b)
    # Every option of the help screen is documented.
    for long in $("$exporter" --help | grep -o -- '--[a-z-]*' | sort -u); do
        expect_contains "$text" "$long" "templog-export(1)"
    done
    for section in "EXIT STATUS" "METRICS" "FILES" "EXAMPLES"; do
        expect_contains "$text" "$section" "templog-export(1)"
    done
}

# What bash completes for a command line, one candidate a line.
complete_line() {
    (cd "$tmp" && bash --norc --noprofile -c '
        source "$1"
        read -ra COMP_WORDS <<<"$2"
        [ "${2: -1}" = " " ] && COMP_WORDS+=("")
        COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
        _templog_export
        printf "%s\n" "${COMPREPLY[@]}"' _ "$src/completions/templog-export" "$1" | sort)
}

completion() {
    mkdir -p "$tmp/logs" "$tmp/prom"
    touch "$tmp/a.log" "$tmp/notes.txt"
    local got o
    got=$(complete_line "templog-export --")
    for o in $("$exporter" --help | grep -o -- '--[a-z-]*' | sort -u); do
        expect_contains "$got" "$o" "options"
    done
    [ "$(complete_line "templog-export --ha")" = "--ha-discovery" ] || fail "--ha"
    got=$(complete_line "templog-export --textfile ")
    [ "$(echo "$got" | tr '\n' ' ')" = "logs prom " ] || fail "--textfile: $got"
    got=$(complete_line "templog-export --once ")
    [ "$(echo "$got" | tr '\n' ' ')" = "a.log logs prom " ] || fail "inputs: $got"
    [ -z "$(complete_line "templog-export --mqtt ")" ] || fail "--mqtt completes something"
}

unit() {
    mkdir -p "$tmp/libexec" "$tmp/bin"
    sed "s|@TEMPLOG_LIBEXECDIR@|$tmp/libexec|" "$src/dist/templog-export@.service.in" \
        >"$tmp/templog-export@.service"
    sed "s|@TEMPLOG_BINDIR@|$tmp/bin|" "$src/dist/templog-export-service.in" \
        >"$tmp/libexec/templog-export-service"
    chmod +x "$tmp/libexec/templog-export-service"
    local text out args
    text=$(cat "$tmp/templog-export@.service")
    for line in "EnvironmentFile=-/etc/default/templog-export" "ProtectSystem=strict" \
        "NoNewPrivileges=yes" "CapabilityBoundingSet=" "PrivateNetwork=yes" \
        "ReadWritePaths=-/var/lib/prometheus/node-exporter" "Restart=on-failure"; do
        expect_contains "$text" "$line" "unit"
    done
    out=$(systemd-analyze verify --man=no "$tmp/templog-export@ttyS0.service" 2>&1) ||
        fail "verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
    # The wrapper: the instance's device, named as templog-service names its logs, over the
    # shared folder; the default options write the textfile.
    printf '#!/bin/sh\nprintf "%%s\\n" "$@"\n' >"$tmp/bin/templog-export"
    chmod +x "$tmp/bin/templog-export"
    args=$("$tmp/libexec/templog-export-service" serial/by-id/usb-FTDI_X-if00 | tr '\n' ' ')
    [ "$args" = "--textfile /var/lib/prometheus/node-exporter --device serial_by-id_usb-FTDI_X-if00 /var/log/templog " ] ||
        fail "wrapper arguments: $args"
    args=$(TEMPLOG_EXPORT_OPTIONS="--influx" "$tmp/libexec/templog-export-service" ttyUSB0 | tr '\n' ' ')
    [ "$args" = "--influx --device ttyUSB0 /var/log/templog " ] || fail "options: $args"
    for bad in "" /dev/ttyUSB0 ../etc; do
        if "$tmp/libexec/templog-export-service" "$bad" >/dev/null 2>&1; then
            fail "wrapper took '$bad'"
        fi
    done
    # The default file's options are those the wrapper uses without one.
    expect_contains "$(cat "$src/dist/templog-export.default")" \
        'TEMPLOG_EXPORT_OPTIONS="--textfile /var/lib/prometheus/node-exporter"' "default file"
}

case "$what" in
    man) man_page ;;
    completion) completion ;;
    unit) unit ;;
    *) echo "unknown case $what" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ] || exit 1
echo "$what: ok"
