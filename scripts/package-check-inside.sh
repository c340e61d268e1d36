#!/bin/sh
# The steps of make package-check inside the throwaway root (see package-check.sh): as root
# there, with /tmp/templog.deb.
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
failures=0
fail() {
    echo "   FAIL: $*" >&2
    failures=$((failures + 1))
}
step() { echo "-- $*"; }

step "dpkg -i templog.deb"
dpkg -i /tmp/templog.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; exit 1; }

step "templog --help"
status=0
templog --help >/tmp/help 2>&1 || status=$?
[ "$status" -eq 255 ] || fail "templog --help: status $status"
grep -q '^Usage: templog' /tmp/help || fail "templog --help: $(cat /tmp/help)"
sed -n 2p /tmp/help

step "templog-plot"
status=0
templog-plot >/tmp/plot 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -q '^Usage: templog-plot' /tmp/plot || fail "templog-plot: $status $(cat /tmp/plot)"
templog-plot --help | head -1

step "the system user, its log folder, the conffile"
id templog
id -nG templog | grep -qw dialout || fail "templog is not in dialout"
[ "$(stat -c '%a %U %G' /var/log/templog)" = "2750 templog adm" ] ||
    fail "/var/log/templog: $(stat -c '%a %U %G' /var/log/templog)"
dpkg-query -W -f='${Conffiles}\n' templog | grep -q '/etc/default/templog' ||
    fail "/etc/default/templog is no conffile"

step "the service's wrapper as the templog user, against the simulator"
templog-sim --link /tmp/tty --quiet --polls 3 >/dev/null &
sim=$!
i=0
while [ ! -e /tmp/tty ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
device=$(readlink /tmp/tty)
chmod 0666 "$device"  # the simulator's terminal stands in for a port of group dialout
status=0
(umask 0027 && TEMPLOG_OPTIONS="-t 0.5" setpriv --reuid templog --regid templog --init-groups \
    /usr/libexec/templog/templog-service "${device#/dev/}" >/tmp/journal 2>&1) || status=$?
wait "$sim" || true
# The simulator leaves after three readings: the run ends as a controller that fell silent.
[ "$status" -eq 9 ] || fail "wrapper: status $status: $(cat /tmp/journal)"
log=$(ls /var/log/templog/*.log | head -1)
ls -l "$log"
[ "$(stat -c '%a %U %G' "$log")" = "640 templog adm" ] || fail "log: $(stat -c '%a %U %G' "$log")"
[ "$(grep -c "$(printf '\t')" "$log")" -eq 3 ] || fail "log: $(cat "$log")"
grep -q '^<6>Connected to' /tmp/journal || fail "journal: $(cat /tmp/journal)"
# Each line with its priority for journald; the data lines only in the log.
! grep -Evq '^<[0-9]>' /tmp/journal || fail "journal line without priority: $(cat /tmp/journal)"
! grep -q "$(printf '\t')" /tmp/journal || fail "data line in the journal: $(cat /tmp/journal)"
status=0
templog-plot -o /tmp/x.png "$log" 2>/tmp/plot || status=$?
if command -v gnuplot >/dev/null; then
    [ "$status" -eq 0 ] || fail "templog-plot: $(cat /tmp/plot)"
else
    # gnuplot is only recommended: the script says what to install.
    [ "$status" -eq 1 ] && grep -q 'gnuplot-nox' /tmp/plot || fail "templog-plot: $(cat /tmp/plot)"
    cat /tmp/plot
fi

step "systemctl enable templog@ttyUSB0"
systemctl enable templog@ttyUSB0 2>&1
[ -L /etc/systemd/system/dev-ttyUSB0.device.wants/templog@ttyUSB0.service ] || fail "not enabled"

step "dpkg -r templog"
dpkg -r templog >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r"; }
for f in /usr/bin/templog /usr/bin/templog-sim /usr/bin/templog-plot \
    /usr/libexec/templog/templog-service /usr/lib/systemd/system/templog@.service; do
    [ ! -e "$f" ] || fail "removed, but $f is still there"
done
[ -f /etc/default/templog ] || fail "the conffile went with remove"
[ -f "$log" ] || fail "the logs went with remove"

step "dpkg -P templog"
dpkg -P templog >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -P"; }
[ ! -e /etc/default/templog ] || fail "purged, but /etc/default/templog is there"
[ ! -e /var/log/templog ] || fail "purged, but /var/log/templog is there"
[ ! -e /etc/systemd/system/dev-ttyUSB0.device.wants ] || fail "purged, but the instance is enabled"
dpkg-query -W -f='${db:Status-Status}\n' templog 2>/dev/null | grep -q 'not-installed' ||
    [ -z "$(dpkg-query -W templog 2>/dev/null)" ] || fail "dpkg still knows templog"
rm -f /tmp/templog.deb /tmp/package-check-inside.sh
[ "$failures" -eq 0 ]
