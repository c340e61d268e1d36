#!/bin/bash
# Checks of what templog-export installs beside the program: its manual page, bash completion,
# the service unit with its wrapper, and where each file is installed.
# Usage: export_dist_test.sh CASE BUILD_DIR SOURCE_DIR
set -eu
what=$1
build=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
source "$(dirname "$0")/../../tests/shell_checks.sh"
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
    [ "$(complete_line "templog-export --ha-d")" = "--ha-discovery" ] || fail "--ha-d"
    [ "$(complete_line "templog-export --ha")" = "$(printf -- '--ha-discovery\n--ha-prefix')" ] ||
        fail "--ha"
    got=$(complete_line "templog-export --textfile ")
    [ "$(echo "$got" | tr '\n' ' ')" = "logs prom " ] || fail "--textfile: $got"
    got=$(complete_line "templog-export --once ")
    [ "$(echo "$got" | tr '\n' ' ')" = "a.log logs prom " ] || fail "inputs: $got"
    [ -z "$(complete_line "templog-export --mqtt ")" ] || fail "--mqtt completes something"
}

unit_value() { sed -n "s/^$1=//p" "$tmp/templog-export@.service"; }

# The exporter with the unit's credentials (root's user ID without capabilities, its
# supplementary groups, its umask) over a log folder as templog@ leaves it (2750, group adm, a
# 0640 log of another user) into a textfile folder as Debian makes it (root's, 0755). Without
# the groups it must be shut out, so that the check proves something.
unit_rights() {
    local logs=$tmp/logs textfiles=$tmp/textfiles groups out
    local prom=$textfiles/templog-ttyUSB0.prom
    mkdir -m 0755 "$textfiles"
    mkdir "$logs"
    printf '1797731978\t21.5085\t-300.0000\n' >"$logs/ttyUSB0-20261220-101500.log"
    chmod 0640 "$logs"/*.log
    chown -R nobody:adm "$logs"
    chmod 2750 "$logs"
    groups=$(unit_value SupplementaryGroups | tr ' ' ,)
    as_unit() {
        (umask "$(unit_value UMask)" && setpriv --reuid 0 --regid 0 "$@" --inh-caps=-all \
            --ambient-caps=-all --bounding-set=-all --no-new-privs \
            "$exporter" --once --textfile "$textfiles" "$logs") 2>&1
    }
    local status=0
    out=$(as_unit --clear-groups) || status=$?
    [ ! -e "$prom" ] || fail "read the logs without the unit's groups: $out"
    [ "$status" -eq 1 ] || fail "an unreadable log folder ended with status $status: $out"
    if [ -n "$groups" ]; then out=$(as_unit --groups "$groups"); else out=$(as_unit --clear-groups); fi
    if [ ! -f "$prom" ]; then
        fail "with the unit's rights nothing was written: $out"
        return
    fi
    [ "$(stat -c %a "$prom")" = 644 ] || fail "not readable by node_exporter: $(stat -c %a "$prom")"
    expect_contains "$(cat "$prom")" \
        'templog_temperature_celsius{device="ttyUSB0",sensor="0"} 21.5085' "textfile"
}

# The wrapper run as the unit runs it, in a working folder of its own with two folders whose
# names a glob "prom?" would match; its arguments (from the stand-in exporter) one a line.
wrapper_args() {
    (cd "$tmp/cwd" && env "$@" "$tmp/libexec/templog-export-service" ttyUSB0 | tr '\n' ' ')
}

# The wrapper over the real exporter (--once, InfluxDB lines on standard output), over a log
# folder with the files of two devices.
real_wrapper() {
    (cd "$tmp/cwd" && env TEMPLOG_LOGS="$tmp/reallogs" "$@" "$tmp/real/templog-export-service" ttyUSB0)
}

unit() {
    mkdir -p "$tmp/libexec" "$tmp/bin" "$tmp/real" "$tmp/cwd/prom1" "$tmp/cwd/prom2" "$tmp/reallogs"
    sed -e "s|@TEMPLOG_LIBEXECDIR@|$tmp/libexec|" -e "s|@TEMPLOG_SYSCONFDIR@|/etc|" \
        "$src/dist/templog-export@.service.in" >"$tmp/templog-export@.service"
    sed "s|@TEMPLOG_BINDIR@|$tmp/bin|" "$src/dist/templog-export-service.in" \
        >"$tmp/libexec/templog-export-service"
    sed "s|@TEMPLOG_BINDIR@|$build/export|" "$src/dist/templog-export-service.in" \
        >"$tmp/real/templog-export-service"
    # The logger's unit beside it, for the relation between the two.
    sed -e "s|@TEMPLOG_LIBEXECDIR@|$tmp/libexec|" -e "s|@TEMPLOG_SYSCONFDIR@|/etc|" \
        "$src/dist/templog@.service.in" >"$tmp/templog@.service"
    sed "s|@TEMPLOG_BINDIR@|$tmp/bin|" "$src/dist/templog-service.in" >"$tmp/libexec/templog-service"
    chmod +x "$tmp/libexec/templog-export-service" "$tmp/real/templog-export-service" \
        "$tmp/libexec/templog-service"
    local text out args level status
    text=$(cat "$tmp/templog-export@.service")
    for line in "EnvironmentFile=-/etc/default/templog-export" "ProtectSystem=strict" \
        "NoNewPrivileges=yes" "PrivateNetwork=yes" "Restart=on-failure"; do
        expect_contains "$text" "$line" "unit"
    done
    # Tied to its logger: started with it (its instance wants the exporter), stopped with it
    # whatever the cause, restarted with it; not restarted after a usage error (2), and not
    # for ever after other failures.
    [ "$(unit_value BindsTo)" = "templog@%i.service" ] || fail "BindsTo: $(unit_value BindsTo)"
    [ "$(unit_value PartOf)" = "templog@%i.service" ] || fail "PartOf: $(unit_value PartOf)"
    [ "$(unit_value After)" = "templog@%i.service" ] || fail "After: $(unit_value After)"
    [ "$(unit_value WantedBy)" = "templog@%i.service" ] || fail "WantedBy: $(unit_value WantedBy)"
    case " $(unit_value RestartPreventExitStatus) " in
        *" 2 "*) ;;
        *) fail "a usage error (2) is restarted: '$(unit_value RestartPreventExitStatus)'" ;;
    esac
    [ -n "$(unit_value StartLimitIntervalSec)" ] && [ "$(unit_value StartLimitBurst)" -gt 0 ] ||
        fail "no start limit"
    # Ready when it says so, and restarted when its loop stops pinging the watchdog.
    [ "$(unit_value Type)" = notify ] || fail "Type: $(unit_value Type)"
    [ -n "$(unit_value WatchdogSec)" ] || fail "no WatchdogSec"
    # Nothing secret in the unit: no environment of its own beside the root-only file.
    if grep -Eqi '^Environment=.*(password|token)' "$tmp/templog-export@.service"; then
        fail "a secret in the unit"
    fi
    out=$(systemd-analyze verify --man=no "$tmp/templog-export@ttyS0.service" 2>&1) ||
        fail "verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
    out=$(systemd-analyze security --offline=yes "$tmp/templog-export@ttyS0.service" 2>&1 |
        grep 'Overall exposure level')
    echo "$out"
    level=${out#*: }
    level=${level%% *}
    awk -v l="$level" 'BEGIN { exit !(l != "" && l <= 1.0) }' || fail "exposure above 1.0: $out"
    # With the drop-in that lets it listen: still valid, the loopback its only peer, and the
    # exposure up by the network it now has, no more.
    mkdir -p "$tmp/templog-export@.service.d"
    cp "$src/dist/templog-export-listen.conf" "$tmp/templog-export@.service.d/listen.conf"
    out=$(systemd-analyze verify --man=no "$tmp/templog-export@ttyS0.service" 2>&1) ||
        fail "verify with the drop-in: $out"
    [ -z "$out" ] || fail "systemd-analyze verify with the drop-in: $out"
    out=$(systemd-analyze security --offline=yes "$tmp/templog-export@ttyS0.service" 2>&1)
    expect_contains "$out" "IP address allow list with only localhost entries" "drop-in"
    expect_contains "$out" "Service has access to the host's network" "drop-in"
    out=$(echo "$out" | grep 'Overall exposure level')
    echo "with the drop-in: $out"
    level=${out#*: }
    level=${level%% *}
    awk -v l="$level" 'BEGIN { exit !(l != "" && l <= 2.0) }' || fail "drop-in: exposure above 2.0: $out"
    # Its address lists stop outgoing connections too: the drop-in and the options file give
    # the same line for a broker or InfluxDB on another host, and with it the unit is still
    # valid, still denies every other address, and lets the broker's through.
    local line
    line=$(sed -n 's/^#   \(IPAddressAllow=localhost [0-9.]*\)$/\1/p' "$src/dist/templog-export-listen.conf")
    [ -n "$line" ] || fail "the drop-in gives no line for outgoing connections"
    grep -qx "#   $line" "$src/dist/templog-export.default" ||
        fail "templog-export.default does not give the drop-in's line '$line'"
    sed "s/^IPAddressAllow=localhost\$/$line/" "$src/dist/templog-export-listen.conf" \
        >"$tmp/templog-export@.service.d/listen.conf"
    grep -qx "$line" "$tmp/templog-export@.service.d/listen.conf" || fail "the line did not apply"
    out=$(systemd-analyze verify --man=no "$tmp/templog-export@ttyS0.service" 2>&1) ||
        fail "verify with the broker's address: $out"
    [ -z "$out" ] || fail "systemd-analyze verify with the broker's address: $out"
    out=$(systemd-analyze security --offline=yes "$tmp/templog-export@ttyS0.service" 2>&1)
    expect_contains "$out" "IP address allow list with non-localhost entries" "the broker's address"
    rm -r "$tmp/templog-export@.service.d"
    # Its rights: no capability; the group that reads templog's logs, and of /var/log nothing
    # but them; the textfile folder the one place it writes, its files readable by
    # node_exporter's user.
    [ -z "$(unit_value CapabilityBoundingSet)" ] && [ -z "$(unit_value AmbientCapabilities)" ] ||
        fail "capabilities: $(unit_value CapabilityBoundingSet)"
    [ "$(unit_value TemporaryFileSystem)" = /var/log:ro ] &&
        [ "$(unit_value BindReadOnlyPaths)" = /var/log/templog ] || fail "sees more of /var/log"
    [ "$(unit_value ReadWritePaths)" = -/var/lib/prometheus/node-exporter ] ||
        fail "writes: $(unit_value ReadWritePaths)"
    if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
        unit_rights
    else
        echo "not root: the unit's rights were not tried on a log folder"
        [ "$(unit_value SupplementaryGroups)" = adm ] || fail "not in adm, which reads the logs"
        [ "$(unit_value UMask)" = 0022 ] || fail "textfiles not readable by node_exporter"
    fi
    # The wrapper: the instance's device, named as templog-service names its logs, over the
    # shared folder; the default options write the textfile.
    printf '#!/bin/sh\nprintf "%%s\\n" "$@"\n' >"$tmp/bin/templog-export"
    chmod +x "$tmp/bin/templog-export"
    args=$("$tmp/libexec/templog-export-service" serial/by-id/usb-FTDI_X-if00 | tr '\n' ' ')
    [ "$args" = "--run-files serial_by-id_usb-FTDI_X-if00 --device serial_by-id_usb-FTDI_X-if00 --textfile /var/lib/prometheus/node-exporter /var/log/templog " ] ||
        fail "wrapper arguments: $args"
    args=$(wrapper_args TEMPLOG_EXPORT_OPTIONS="--influx")
    [ "$args" = "--run-files ttyUSB0 --device ttyUSB0 --influx /var/log/templog " ] || fail "options: $args"
    # Split at blanks, never glob-expanded.
    args=$(wrapper_args TEMPLOG_EXPORT_OPTIONS="--textfile prom?  --once")
    [ "$args" = "--run-files ttyUSB0 --device ttyUSB0 --textfile prom? --once /var/log/templog " ] ||
        fail "options glob-expanded: $args"
    args=$(wrapper_args TEMPLOG_EXPORT_DEVICE=freezer)
    expect_contains "$args" "--run-files ttyUSB0 --device freezer " "TEMPLOG_EXPORT_DEVICE"
    # A secret in the environment stays there: never an argument.
    printf '#!/bin/sh\nprintf "%%s\\n" "$@"\nprintf "env %%s\\n" "$TEMPLOG_EXPORT_INFLUX_TOKEN"\n' \
        >"$tmp/bin/templog-export"
    args=$(wrapper_args TEMPLOG_EXPORT_INFLUX_TOKEN=tok-s3cret \
        TEMPLOG_EXPORT_OPTIONS="--influx-url http://h/api/v2/write?bucket=b")
    case $args in
        *"tok-s3cret"*"env tok-s3cret"*) fail "the token is an argument: $args" ;;
        *"env tok-s3cret"*) ;;
        *) fail "the token did not reach the exporter's environment: $args" ;;
    esac
    for bad in "" /dev/ttyUSB0 ../etc -x 'tty*' 'a b'; do
        status=0
        "$tmp/libexec/templog-export-service" "$bad" >/dev/null 2>&1 || status=$?
        [ "$status" -eq 2 ] || fail "wrapper took '$bad' (status $status)"
    done

    # With the real exporter: the instance's files, named as the user says (TEMPLOG_EXPORT_DEVICE
    # or a --device of the options, which wins), the other device's files left alone.
    printf '1797731978\t21.5085\t-300.0000\n' >"$tmp/reallogs/ttyUSB0-20261220-101500.log"
    printf '1797731999\t5.0000\t-300.0000\n' >"$tmp/reallogs/ttyACM0-20261220-101500.log"
    local line='host=lab1,sensor=0 temperature=21.5085 1797731978000000000'
    out=$(real_wrapper TEMPLOG_EXPORT_OPTIONS="--once --influx --host lab1" 2>/dev/null)
    [ "$out" = "templog,device=ttyUSB0,$line" ] || fail "default name: $out"
    out=$(real_wrapper TEMPLOG_EXPORT_OPTIONS="--once --influx --host lab1 --device freezer" 2>/dev/null)
    [ "$out" = "templog,device=freezer,$line" ] || fail "the user's --device: $out"
    out=$(real_wrapper TEMPLOG_EXPORT_DEVICE=freezer TEMPLOG_EXPORT_OPTIONS="--once --influx --host lab1" 2>/dev/null)
    [ "$out" = "templog,device=freezer,$line" ] || fail "TEMPLOG_EXPORT_DEVICE: $out"
    out=$(real_wrapper TEMPLOG_EXPORT_DEVICE=cellar \
        TEMPLOG_EXPORT_OPTIONS="--once --influx --host lab1 --device freezer" 2>/dev/null)
    [ "$out" = "templog,device=freezer,$line" ] || fail "--device after TEMPLOG_EXPORT_DEVICE: $out"
    # A bad option: status 2, which the unit does not restart.
    status=0
    out=$(real_wrapper TEMPLOG_EXPORT_OPTIONS="--influx --frobnicate" 2>&1) || status=$?
    [ "$status" -eq 2 ] || fail "a bad option ended with status $status: $out"
    expect_contains "$out" "unknown option" "bad option"
    # The default file's options are those the wrapper uses without one.
    expect_contains "$(cat "$src/dist/templog-export.default")" \
        'TEMPLOG_EXPORT_OPTIONS="--textfile /var/lib/prometheus/node-exporter"' "default file"
    # Every option its examples show is one the exporter describes in its help.
    local usage opt
    usage=$("$exporter" --help)
    for opt in $(grep -o -- '--[a-z][a-z-]*' "$src/dist/templog-export.default" | sort -u); do
        printf '%s\n' "$usage" | grep -qE -- "(^ +|, )$opt( |\$)" ||
            fail "the default file's $opt is not in templog-export --help"
    done
}

# Installs under each prefix: every file of the exporter's package is there, the options file
# in /etc for /usr (where the package puts it) and under the prefix otherwise, and the unit and
# the wrapper name what was installed.
layout() {
    local prefix etc stage f unit path
    while read -r prefix etc; do
        stage=$tmp/stage$(echo "$prefix" | tr / _)
        DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null
        for f in bin/templog-export share/man/man1/templog-export.1 \
            share/bash-completion/completions/templog-export lib/systemd/system/templog-export@.service \
            libexec/templog/templog-export-service share/templog/prometheus/templog.rules.yml \
            share/templog/templog-export-listen.conf share/doc/templog-export/examples/alertmanager.yml; do
            [ -f "$stage$prefix/$f" ] || fail "$prefix: not installed: $f"
        done
        [ -f "$stage$etc/default/templog-export" ] || fail "$prefix: no $etc/default/templog-export"
        # It may hold an InfluxDB password or token: root's alone.
        [ "$(stat -c %a "$stage$etc/default/templog-export")" = 640 ] ||
            fail "$prefix: $etc/default/templog-export is $(stat -c %a "$stage$etc/default/templog-export"), not 0640"
        unit=$stage$prefix/lib/systemd/system/templog-export@.service
        for key in ExecStart EnvironmentFile; do
            path=$(sed -n "s/^$key=-\{0,1\}\([^ ]*\).*/\1/p" "$unit")
            [ -n "$path" ] && [ -f "$stage$path" ] || fail "$prefix: $key names '$path', not installed"
        done
        path=$(sed -n 's/^exec \([^ ]*templog-export\) .*/\1/p' \
            "$stage$prefix/libexec/templog/templog-export-service")
        [ -x "$stage$path" ] || fail "$prefix: the wrapper runs '$path', not installed"
    done <<'PREFIXES'
/usr /etc
/usr/local /usr/local/etc
PREFIXES
}

case "$what" in
    man) man_page ;;
    completion) completion ;;
    unit) unit ;;
    layout) layout ;;
    *) echo "unknown case $what" >&2; exit 2 ;;
esac
finish "$what"
