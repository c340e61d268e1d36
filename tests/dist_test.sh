#!/bin/bash
# Checks of what templog installs: manual pages, the service unit and its wrapper, the
# installed layout and the Debian package (the plot script and the completion have
# plot_test.sh and completion_test.sh).
# Usage: dist_test.sh CASE BUILD_DIR SOURCE_DIR
set -eu
what=$1
build=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
source "$(dirname "$0")/shell_checks.sh"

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

# The unit and its wrapper with the paths filled in as the install rules do; the wrapper runs
# the templog found in $1.
configure_unit() {
    mkdir -p "$tmp/libexec" "$tmp/etc/default" "$tmp/logs" "$tmp/tmpdir" "$tmp/cwd"
    sed -e "s|@TEMPLOG_LIBEXECDIR@|$tmp/libexec|" -e "s|@TEMPLOG_SYSCONFDIR@|$tmp/etc|" \
        "$src/dist/templog@.service.in" >"$tmp/templog@.service"
    sed "s|@TEMPLOG_BINDIR@|$1|" "$src/dist/templog-service.in" >"$tmp/libexec/templog-service"
    chmod +x "$tmp/libexec/templog-service"
}

unit_value() { sed -n "s/^$1=//p" "$tmp/templog@.service"; }

# Whether the unit restarts after a run that ended with status $1.
restarts() {
    case " $(unit_value RestartPreventExitStatus) " in *" $1 "*) return 1 ;; esac
    [ "$(unit_value Restart)" = always ]
}

# Runs the wrapper as the unit does, in an empty working folder, with the logs and temporary
# files in folders of their own. Its standard output, which the unit hands to the journal, goes
# to $tmp/journal, its standard error to $tmp/stderr; $status is its exit status. Ends when
# the journal filters have ended too.
wrap() {
    # The journal filters outlive the wrapper by a moment: the journal is read through a pipe,
    # which ends only when they have written their last line.
    echo 0 >"$tmp/status"
    { (cd "$tmp/cwd" && LOGS_DIRECTORY="$tmp/logs" TMPDIR="$tmp/tmpdir" \
        "$tmp/libexec/templog-service" "$@" 2>"$tmp/stderr") || echo $? >"$tmp/status"; } |
        cat >"$tmp/journal"
    status=$(cat "$tmp/status")
}

# The same in the background: $wrapper is the process systemd would watch and signal, and
# $journal_reader ends when the journal filters have.
wrap_background() {
    rm -f "$tmp/jfifo"
    mkfifo "$tmp/jfifo"
    cat "$tmp/jfifo" >"$tmp/journal" &
    journal_reader=$!
    (cd "$tmp/cwd" && LOGS_DIRECTORY="$tmp/logs" TMPDIR="$tmp/tmpdir" \
        exec "$tmp/libexec/templog-service" "$@" >"$tmp/jfifo" 2>"$tmp/stderr") &
    wrapper=$!
    # However the run goes, the test goes on within a minute.
    (sleep 60 && kill -KILL "$wrapper" "$journal_reader") >/dev/null 2>&1 &
    watchdog=$!
}

# Waits for the background run: $status is the wrapper's exit status.
finish_background() {
    status=0
    wait "$wrapper" || status=$?
    wait "$journal_reader" || true
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
}

# Each data line is in the log and nowhere in the journal; every journal line carries its
# priority for journald.
journal_clean() {  # what
    if grep -Eq $'^(<[0-9]>)?[0-9]+\t' "$tmp/journal"; then fail "$1: data line in the journal"; fi
    if grep -Evq '^<[0-9]>' "$tmp/journal"; then
        fail "$1: journal line without a priority: $(grep -Ev '^<[0-9]>' "$tmp/journal" | head -3)"
    fi
}

# A fake templog: prints its arguments, or the bytes of $FAKE_STDOUT and $FAKE_STDERR, and
# exits with $FAKE_STATUS.
fake_templog() {
    mkdir -p "$tmp/fake"
    cat >"$tmp/fake/templog" <<'FAKE'
#!/bin/sh
if [ -n "${FAKE_STDOUT:-}${FAKE_STDERR:-}" ]; then
    [ -z "${FAKE_STDERR:-}" ] || printf "$FAKE_STDERR" >&2
    [ -z "${FAKE_STDOUT:-}" ] || printf "$FAKE_STDOUT"
else
    echo "pid:$$"
    printf 'arg:%s\n' "$@"
fi
exit "${FAKE_STATUS:-0}"
FAKE
    chmod +x "$tmp/fake/templog"
}

unit() {
    configure_unit "$build"
    local out
    if command -v systemd-analyze >/dev/null; then
        # The manual page is checked above; it is not installed here.
        out=$(systemd-analyze verify --man=no "$tmp/templog@ttyS0.service" 2>&1) || fail "verify: $out"
        [ -z "$out" ] || fail "systemd-analyze verify: $out"
        out=$(systemd-analyze security --offline=yes "$tmp/templog@ttyS0.service" 2>&1 |
            grep 'Overall exposure level')
        echo "$out"
        local level=${out#*: }
        level=${level%% *}
        awk -v l="$level" 'BEGIN { exit !(l != "" && l <= 2.0) }' ||
            fail "exposure above 2.0: $out"
    else
        echo "systemd-analyze is not installed: the unit was checked without it"
    fi
    # Every kind of serial port a controller hangs on: USB adapters, the board's own UARTs
    # (the PC's, the Raspberry Pi's), Bluetooth.
    local allowed
    allowed=$(unit_value DeviceAllow)
    for kind in ttyUSB ttyACM ttyS ttyAMA rfcomm; do
        expect_contains "$allowed" "char-$kind rw" "DeviceAllow"
    done
    restarts 9 || fail "no restart after a communication failure (9)"
    restarts 2 || fail "no restart after a busy port (2)"
    [ -n "$(unit_value StartLimitBurst)" ] && [ -n "$(unit_value StartLimitIntervalSec)" ] ||
        fail "no start limit"
    [ "$(unit_value LogLevelMax)" = info ] || fail "trace lines reach the journal"

    fake_templog
    configure_unit "$tmp/fake"
    # Instance names that are no device under /dev: refused before anything is made or run.
    local bad
    while IFS= read -r bad; do
        wrap "$bad"
        [ "$status" -eq 255 ] || fail "instance '$bad': status $status"
        grep -Eq "^templog-service: (usage|.*device name)" "$tmp/stderr" || fail "instance '$bad': $(cat "$tmp/stderr")"
        [ ! -s "$tmp/journal" ] || fail "instance '$bad' ran templog: $(cat "$tmp/journal")"
        wrap --clean "$bad"
        [ "$status" -eq 255 ] || fail "--clean '$bad': status $status"
    done <<'NAMES'

/etc/passwd
../etc/passwd
serial/../../etc/passwd
-h
--clean
ttyUSB0;touch x
tty$(touch x)
tty`touch x`
tty USB0
tty*
tty|x
tty&x
tty>x
tty'x
tty"x
tty\x
NAMES
    wrap
    [ "$status" -eq 255 ] || fail "no instance name: status $status"
    wrap ttyUSB0 ttyUSB1
    [ "$status" -eq 255 ] || fail "two instance names: status $status"
    if restarts 255; then fail "the unit restarts after a refused instance name (255)"; fi

    # Names that are: the device under /dev, the log named after it; templog replaces the
    # shell (same process), so that systemd's signals reach it and its status reaches systemd.
    local name expected
    for name in ttyUSB0 ttyAMA0 rfcomm0 serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 \
        serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0; do
        FAKE_STATUS=9 TEMPLOG_OPTIONS= wrap_background "$name"
        local pid=$wrapper
        finish_background
        [ "$status" -eq 9 ] || fail "$name: status $status"
        grep -qx "<6>pid:$pid" "$tmp/journal" || fail "$name: templog is not the started process"
        expected=$(printf '<6>arg:%s\n' -i "/dev/$name" -o)
        [ "$(sed -n 2,4p "$tmp/journal")" = "$expected" ] || fail "$name: $(cat "$tmp/journal")"
        sed -n 5p "$tmp/journal" | grep -Eq \
            "^<6>arg:$tmp/logs/$(echo "$name" | tr / _)-[0-9]{8}-[0-9]{6}\.log$" ||
            fail "$name: log name: $(sed -n 5p "$tmp/journal")"
    done

    # TEMPLOG_OPTIONS: words split at blanks, nothing globbed, quotes kept as they are.
    touch "$tmp/cwd/a" "$tmp/cwd/b"
    TEMPLOG_OPTIONS='-t *  "5" -b?   -o [ab]' wrap ttyS0
    expected=$(printf '<6>arg:%s\n' -t '*' '"5"' '-b?' -o '[ab]' -i /dev/ttyS0)
    [ "$(sed -n 2,9p "$tmp/journal")" = "$expected" ] || fail "options split: $(cat "$tmp/journal")"

    # The journal filters: every kind of line templog writes, with its priority.
    FAKE_STDOUT='Connected to /dev/ttyUSB0, try to get coefficients\nTry 0\nFound sensor number 0\n1797731978\t21.5085\t-300.0000\n1797731983\t-0.5000\t4.4805\n\nUsage: templog [args]\n' \
        wrap ttyUSB0
    expected="<6>Connected to /dev/ttyUSB0, try to get coefficients
<6>Try 0
<6>Found sensor number 0
<6>Usage: templog [args]"
    [ "$(cat "$tmp/journal")" = "$expected" ] || fail "standard output filter: $(cat "$tmp/journal")"
    FAKE_STDERR="templog: unrecognized option '--bogus'\n\033[0;0;0mread_string (link.cpp, line 23): GOT string: T0=1\n<0>T1=2\n, len: 10\n\n\n****************************************\nNo answer, reinit\n****************************************\n\n\n****************************************\ntemplog: open(x) failed: File exists\n\n****************************************\n\n\033[0;0;0mtty_init (tty.cpp, line 56): OK\nGet current settings...\n" \
        wrap ttyUSB0
    expected="<4>templog: unrecognized option '--bogus'
<7>read_string (link.cpp, line 23): GOT string: T0=1
<7><0>T1=2
<7>, len: 10
<4>No answer, reinit
<4>templog: open(x) failed: File exists
<7>tty_init (tty.cpp, line 56): OK
<7>Get current settings..."
    [ "$(cat "$tmp/journal")" = "$expected" ] || fail "standard error filter: $(cat "$tmp/journal")"

    # The real templog against the simulator. A normal run, stopped by systemd's SIGTERM.
    configure_unit "$build"
    "$build/templog-sim" --link "$tmp/tty" --quiet --silent-every 3 >/dev/null &
    local sim=$! i=0
    while [ ! -e "$tmp/tty" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    local device
    device=$(readlink "$tmp/tty")
    device=${device#/dev/}
    TEMPLOG_OPTIONS="-t 0.5" wrap_background "$device"
    local log=""
    i=0
    while [ $i -lt 300 ]; do
        log=$(ls "$tmp"/logs/*.log 2>/dev/null | head -1)
        [ -n "$log" ] && [ "$(grep -c $'\t' "$log")" -ge 4 ] && break
        sleep 0.1
        i=$((i + 1))
    done
    [ "$(cat "/proc/$wrapper/comm" 2>/dev/null)" = templog ] || fail "the started process is not templog"
    kill -TERM "$wrapper"
    finish_background
    kill "$sim" 2>/dev/null || true
    wait "$sim" || true
    [ "$status" -eq 15 ] || fail "SIGTERM: status $status"
    [ "$(grep -c $'\t' "$log")" -ge 4 ] || fail "log: $(cat "$log")"
    journal_clean "run"
    grep -q "^<6>Connected to /dev/$device" "$tmp/journal" || fail "no progress message"
    grep -qx "<4>No answer, reinit" "$tmp/journal" || fail "no warning"
    grep -q "^<7>.*GOT string" "$tmp/journal" || fail "no trace line"
    wrap --clean "$device"
    [ -f "$log" ] || fail "--clean removed a log with data lines"
    rm -f "$tmp"/logs/*

    # A controller that never answers: three runs and their clean-ups leave no log behind.
    "$build/templog-sim" --link "$tmp/mute" --quiet --no-echo >/dev/null &
    sim=$!
    i=0
    while [ ! -e "$tmp/mute" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    device=$(readlink "$tmp/mute")
    device=${device#/dev/}
    for i in 1 2 3; do
        wrap "$device"
        [ "$status" -eq 9 ] || fail "mute controller, run $i: status $status"
        grep -qx "<4>Can't do communications!" "$tmp/journal" || fail "mute: $(cat "$tmp/journal")"
        journal_clean "mute"
        wrap --clean "$device"
        [ "$status" -eq 0 ] || fail "--clean: status $status"
    done
    kill "$sim" 2>/dev/null || true
    wait "$sim" || true
    restarts 9 || fail "no restart after status 9"
    [ -z "$(ls -A "$tmp/logs")" ] || fail "left behind: $(ls "$tmp/logs")"

    # Bad TEMPLOG_OPTIONS: templog's help in the journal, status 255, no log, no restart.
    local options
    for options in "--bogus" "-t *" '-t "5"' "-b 9600 -x"; do
        TEMPLOG_OPTIONS=$options wrap ttyS0
        [ "$status" -eq 255 ] || fail "options '$options': status $status"
        grep -q '^<6>.*-t, --poll-time=arg' "$tmp/journal" || fail "options '$options': $(cat "$tmp/journal")"
        journal_clean "options '$options'"
    done
    if restarts 255; then fail "the unit restarts after a command-line error (255)"; fi
    [ -z "$(ls -A "$tmp/logs")" ] || fail "bad options left: $(ls "$tmp/logs")"
    [ -z "$(ls -A "$tmp/tmpdir")" ] || fail "temporary files left: $(ls "$tmp/tmpdir")"
    [ "$(ls -A "$tmp/cwd")" = "$(printf 'a\nb')" ] || fail "made in the working folder: $(ls "$tmp/cwd")"
}

expected_files="usr/bin/templog usr/bin/templog-sim usr/bin/templog-plot
usr/share/man/man1/templog.1 usr/share/man/man1/templog-sim.1 usr/share/man/man1/templog-plot.1
usr/share/bash-completion/completions/templog usr/share/bash-completion/completions/templog-sim
usr/lib/systemd/system/templog@.service usr/libexec/templog/templog-service
usr/lib/sysusers.d/templog.conf usr/lib/tmpfiles.d/templog.conf usr/share/doc/templog/README.md"

# Installs under each prefix; the unit and the wrapper must name what was installed, and the
# configuration goes to /etc for /usr (where the package puts it) and under the prefix otherwise.
layout() {
    local prefix etc stage f
    while read -r prefix etc; do
        stage=$tmp/stage$(echo "$prefix" | tr / _)
        DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null
        for f in $expected_files $(cd "$src" && ls docs/*.md docs/*.png | sed 's|^|usr/share/doc/templog/|'); do
            f=${prefix#/}/${f#usr/}
            [ -f "$stage/$f" ] || fail "$prefix: not installed: $f"
        done
        for f in bin/templog bin/templog-sim bin/templog-plot libexec/templog/templog-service; do
            [ -x "$stage$prefix/$f" ] || fail "$prefix: not executable: $f"
        done
        [ -f "$stage$etc/default/templog" ] || fail "$prefix: no $etc/default/templog"
        local unit=$stage$prefix/lib/systemd/system/templog@.service path
        for key in ExecStart ExecStopPost EnvironmentFile; do
            path=$(sed -n "s/^$key=-\{0,1\}\([^ ]*\).*/\1/p" "$unit")
            [ -n "$path" ] && [ -f "$stage$path" ] || fail "$prefix: $key names '$path', not installed"
        done
        path=$(sed -n 's/^exec \([^ ]*templog\) .*/\1/p' "$stage$prefix/libexec/templog/templog-service")
        [ -x "$stage$path" ] || fail "$prefix: the wrapper runs '$path', not installed"
    done <<'PREFIXES'
/usr /etc
/usr/local /usr/local/etc
PREFIXES
}

# The package is built by "make package" (debhelper, lintian); here only what must agree
# between debian/ and the rest of the tree.
package() {
    local version
    version=$(sed -n 's/^project(templog VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
    [ "$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)" = "$version" ] ||
        fail "debian/changelog is not at version $version"
    # debian/copyright holds the licence word for word.
    awk '/^License: Expat$/ { n++; next } n == 2' "$src/debian/copyright" |
        sed 's/^ //; s/^\.$//' >"$tmp/copyright"
    sed -n '/^Permission/,$p' "$src/LICENSE" >"$tmp/license"
    cmp -s "$tmp/copyright" "$tmp/license" || fail "debian/copyright differs from LICENSE"
}

# The README and the pages under docs/: each page says first what it covers, the README links
# every page, and every relative link (a page, an image, BENCHMARKS.md) names a file that is
# there. The pages are installed beside the README (layout), so the links hold there too.
docs() {
    local page target
    for page in "$src"/docs/*.md; do
        sed -n 1p "$page" | grep -q '^# .' || fail "$page: no title on the first line"
        sed -n 3p "$page" | grep -q '^This page covers ' || fail "$page: does not begin with what it covers"
        grep -q "](docs/$(basename "$page"))" "$src/README.md" || fail "README.md does not link $page"
    done
    for page in "$src"/README.md "$src"/BENCHMARKS.md "$src"/docs/*.md; do
        # Markdown links and images: ](target), without a scheme or an anchor.
        grep -o '](\([^)#:]*\))' "$page" | sed 's/^](//; s/)$//' | while read -r target; do
            [ -e "$(dirname "$page")/$target" ] || echo "$page: link to a missing '$target'"
        done >"$tmp/links"
        [ ! -s "$tmp/links" ] || fail "$(cat "$tmp/links")"
    done
}

case "$what" in
    docs) docs ;;
    man) man_pages ;;
    unit) unit ;;
    layout) layout ;;
    package) package ;;
    *) echo "unknown case $what" >&2; exit 2 ;;
esac
finish "$what"
