#!/bin/bash
# Checks of what templog installs: manual pages, the service unit and its wrapper, the
# installed layout and the Debian package (the plot script and the completion have
# plot_test.sh and completion_test.sh).
# Usage: dist_test.sh CASE BUILD_DIR SOURCE_DIR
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

man_pages() {
    local page out
    for page in "$src"/man/*.1; do
        if command -v mandoc >/dev/null; then
            out=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc lint: $out"
        else
            out=$(groff -ww -z -man "$page" 2>&1)
            [ -z "$out" ] || fail "groff: $out"
        fi
    done
    # Every option of the help screen is documented, short letter and long name.
    local text label short long
    text=$(MANWIDTH=200 man -l "$src/man/templog.1" 2>/dev/null | col -b)
    [ -n "$text" ] || text=$(mandoc -T ascii "$src/man/templog.1" | col -b)
    while read -r label; do
        short=${label%%,*}
        long=${label#*, }
        long=${long%%=*}
        long=${long%% *}
        expect_contains "$text" "$short, $long" "templog(1)"
    done < <("$build/templog" -h | grep '^  -' | sed 's/^  //')
    text=$(mandoc -T ascii "$src/man/templog-sim.1" | col -b)
    for long in $("$build/templog-sim" --help | grep -o -- '--[a-z0-9-]*' | sort -u); do
        case "$long" in --sensorS|--coefS|--tempS) continue ;; esac
        expect_contains "$text" "$long" "templog-sim(1)"
    done
    for section in "EXIT STATUS" "SIGNALS" "FILES" "EXAMPLES" "OUTPUT" "THE CONTROLLER"; do
        expect_contains "$(mandoc -T ascii "$src/man/templog.1" | col -b)" "$section" "templog(1)"
    done
}

unit() {
    sed "s|@TEMPLOG_LIBEXECDIR@|$tmp/libexec|" "$src/dist/templog@.service.in" >"$tmp/templog@.service"
    mkdir -p "$tmp/libexec" "$tmp/bin" "$tmp/logs"
    sed "s|@TEMPLOG_BINDIR@|$tmp/bin|" "$src/dist/templog-service.in" >"$tmp/libexec/templog-service"
    chmod +x "$tmp/libexec/templog-service"
    local text
    text=$(cat "$tmp/templog@.service")
    for line in "BindsTo=dev-%i.device" "After=dev-%i.device" "ProtectSystem=strict" \
        "ProtectHome=yes" "PrivateTmp=yes" "NoNewPrivileges=yes" "LogsDirectory=templog" \
        "SupplementaryGroups=dialout" "DynamicUser=yes" "Restart=on-failure" "RestartSec=" \
        "WantedBy=dev-%i.device"; do
        expect_contains "$text" "$line" "unit"
    done
    if command -v systemd-analyze >/dev/null; then
        local out
        # The manual page is checked above; it is not installed here.
        out=$(systemd-analyze verify --man=no "$tmp/templog@ttyS0.service" 2>&1) || fail "verify: $out"
        [ -z "$out" ] || fail "systemd-analyze verify: $out"
    else
        echo "systemd-analyze is not installed: the unit was checked without it"
    fi
    # The wrapper: a new time-stamped log per run, the device from the instance, bad names out.
    printf '#!/bin/sh\nprintf "%%s\\n" "$@"\n' >"$tmp/bin/templog"
    chmod +x "$tmp/bin/templog"
    local args
    args=$(LOGS_DIRECTORY="$tmp/logs" TEMPLOG_OPTIONS="-t 10" "$tmp/libexec/templog-service" \
        serial/by-id/usb-FTDI_X-if00)
    [ "$(echo "$args" | sed -n 1,4p | tr '\n' ' ')" = "-t 10 -i /dev/serial/by-id/usb-FTDI_X-if00 " ] ||
        fail "wrapper arguments: $args"
    echo "$args" | sed -n 5p | grep -q '^-o$' || fail "wrapper -o: $args"
    echo "$args" | sed -n 6p |
        grep -Eq "^$tmp/logs/serial_by-id_usb-FTDI_X-if00-[0-9]{8}-[0-9]{6}\.log$" ||
        fail "wrapper log name: $args"
    for bad in "" "../etc/passwd" "/etc/passwd"; do
        if "$tmp/libexec/templog-service" "$bad" >/dev/null 2>&1; then fail "accepted '$bad'"; fi
    done
}

expected_files="usr/bin/templog usr/bin/templog-sim usr/bin/templog-plot
usr/share/man/man1/templog.1 usr/share/man/man1/templog-sim.1 usr/share/man/man1/templog-plot.1
usr/share/bash-completion/completions/templog usr/share/bash-completion/completions/templog-sim
usr/lib/systemd/system/templog@.service usr/libexec/templog/templog-service
usr/share/doc/templog/README.md"

layout() {
    DESTDIR="$tmp/stage" cmake --install "$build" --prefix /usr >/dev/null
    for f in $expected_files; do
        [ -f "$tmp/stage/$f" ] || fail "not installed: $f"
    done
    for f in usr/bin/templog usr/bin/templog-sim usr/bin/templog-plot usr/libexec/templog/templog-service; do
        [ -x "$tmp/stage/$f" ] || fail "not executable: $f"
    done
    grep -q "ExecStart=/usr/libexec/templog/templog-service %I" \
        "$tmp/stage/usr/lib/systemd/system/templog@.service" || fail "unit's ExecStart"
}

package() {
    (cd "$tmp" && cpack -G DEB -B "$tmp/pkg" --config "$build/CPackConfig.cmake" >/dev/null)
    local deb
    deb=$(ls "$tmp"/pkg/templog_*.deb)
    local list
    list=$(dpkg-deb -c "$deb")
    for f in $expected_files; do expect_contains "$list" "./$f" "package"; done
    expect_contains "$(dpkg-deb -f "$deb" Depends)" "libc6" "Depends"
    expect_contains "$(dpkg-deb -f "$deb" Recommends)" "gnuplot" "Recommends"
    [ "$(dpkg-deb -f "$deb" Package)" = "templog" ] || fail "package name"
}

case "$what" in
    man) man_pages ;;
    unit) unit ;;
    layout) layout ;;
    package) package ;;
    *) echo "unknown case $what" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ] || exit 1
echo "$what: ok"
