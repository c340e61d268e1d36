#!/bin/sh
# The steps of make package-check inside the throwaway root (see package-check.sh): as root
# there, with /tmp/templog.deb and /tmp/templog-export.deb.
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

step "templog-retention as the unit runs it, over logs of various ages and a run in progress"
for unit in templog-retention.service templog-retention.timer templog-new-run.service \
    templog-new-run.timer; do
    [ -f "/usr/lib/systemd/system/$unit" ] || fail "not installed: $unit"
done
for timer in templog-retention.timer templog-new-run.timer; do
    [ -L "/etc/systemd/system/timers.target.wants/$timer" ] || fail "$timer is not enabled"
done
logs=/var/log/templog
# A templog of its own that polls once an hour: after its first data line its file does not
# change, so the time stamp the check gives it stays.
templog-sim --link /tmp/tty2 --quiet >/dev/null &
sim2=$!
i=0
while [ ! -e /tmp/tty2 ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
chmod 0666 "$(readlink /tmp/tty2)"
held=$logs/held-20250101-000000.log
(umask 0027 && exec setpriv --reuid templog --regid templog --init-groups \
    templog -i /tmp/tty2 -t 3600 -o "$held" >/tmp/held.out 2>&1) &
held_pid=$!
i=0
while ! grep -q "$(printf '\t')" "$held" 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
touch -d "500 days ago" "$held"
held_before=$(stat -c '%i %s %Y' "$held")$(md5sum <"$held")
# Run files as the service leaves them (templog:adm 0640), by their last change.
aged() {  # name days
    printf '1797700000\t21.5000\t4.0000\n' >"$logs/$1"
    chown templog:adm "$logs/$1"
    chmod 0640 "$logs/$1"
    touch -d "$2 days ago" "$logs/$1"
}
aged today-20261220-090000.log 0
aged days-20261217-090000.log 3
aged months-20260301-090000.log 300
aged ancient-20250101-090000.log 420
cp "$logs/days-20261217-090000.log" /tmp/days.log
# The unit's setting from the options file (commented out there: the default, 400 days).
grep -q '^#TEMPLOG_KEEP_DAYS=400$' /etc/default/templog || fail "no TEMPLOG_KEEP_DAYS in /etc/default/templog"
retain() {
    (set -a && . /etc/default/templog && umask 0027 &&
        exec setpriv --reuid templog --regid templog --init-groups /usr/libexec/templog/templog-retention "$logs")
}
retain >/tmp/retention.out 2>&1 || fail "templog-retention: status $?: $(cat /tmp/retention.out)"
cat /tmp/retention.out
ls -l "$logs"
[ -f "$logs/today-20261220-090000.log" ] || fail "today's file went"
[ ! -e "$logs/days-20261217-090000.log" ] && [ -f "$logs/days-20261217-090000.log.gz" ] ||
    fail "the 3-day-old file is not compressed"
gzip -dc "$logs/days-20261217-090000.log.gz" | cmp -s - /tmp/days.log || fail "compressed, but not the same"
[ "$(stat -c '%a %U %G' "$logs/days-20261217-090000.log.gz")" = "640 templog adm" ] ||
    fail ".gz: $(stat -c '%a %U %G' "$logs/days-20261217-090000.log.gz")"
[ -f "$logs/months-20260301-090000.log.gz" ] || fail "the 300-day-old file is not compressed"
[ ! -e "$logs/ancient-20250101-090000.log" ] && [ ! -e "$logs/ancient-20250101-090000.log.gz" ] ||
    fail "the 420-day-old file is still there"
[ "$(stat -c '%i %s %Y' "$held")$(md5sum <"$held")" = "$held_before" ] || fail "the file in use was touched"
[ ! -e "$held.gz" ] || fail "the file in use was compressed"
kill -0 "$held_pid" 2>/dev/null || fail "the run in progress ended: $(cat /tmp/held.out)"
# The compressed runs, plotted and exported (below) as plain ones.
if command -v gnuplot >/dev/null; then
    templog-plot -o /tmp/gz.png "$logs/days-20261217-090000.log.gz" >/dev/null 2>/tmp/plot ||
        fail "templog-plot of a .log.gz: $(cat /tmp/plot)"
fi
templog-plot -o /tmp/gz.txt "$logs/days-20261217-090000.log.gz" >/dev/null 2>/tmp/plot ||
    fail "templog-plot of a .log.gz: $(cat /tmp/plot)"
grep -q '21.5000' /tmp/gz.txt || fail "templog-plot of a .log.gz: $(cat /tmp/gz.txt)"
kill -TERM "$held_pid"
wait "$held_pid" || true
kill -TERM "$sim2" 2>/dev/null || true
wait "$sim2" || true

step "dpkg -i templog-export.deb"
dpkg -i /tmp/templog-export.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; exit 1; }
templog-export --help >/tmp/help 2>&1 || fail "templog-export --help: status $?"
grep -q '^Usage: templog-export' /tmp/help || fail "templog-export --help: $(cat /tmp/help)"
templog-export --version
dpkg-query -W -f='${Conffiles}\n' templog-export | grep -q '/etc/default/templog-export' ||
    fail "/etc/default/templog-export is no conffile"
# It may hold an InfluxDB password or token.
[ "$(stat -c '%a %U %G' /etc/default/templog-export)" = "640 root root" ] ||
    fail "/etc/default/templog-export: $(stat -c '%a %U %G' /etc/default/templog-export)"
[ -f /usr/share/templog/prometheus/templog.rules.yml ] || fail "no alert rules"

step "the exporter's wrapper with the unit's rights, over the templog run's log"
# node_exporter's textfile folder as Debian makes it (root's, 0755); node_exporter itself is
# only recommended.
textfiles=/var/lib/prometheus/node-exporter
made=""
for folder in /var/lib/prometheus $textfiles; do
    [ -d "$folder" ] || { mkdir -m 0755 "$folder" && made="$folder $made"; }
done
name=$(echo "${device#/dev/}" | tr / _)
# As the unit runs it: root's user ID with no capability at all, the group adm beside root's,
# umask 0022; the options file's textfile folder, read once.
as_unit() {
    (umask 0022 && TEMPLOG_EXPORT_OPTIONS="--once --textfile $textfiles" \
        setpriv --reuid 0 --regid 0 "$@" --inh-caps=-all --ambient-caps=-all \
        --bounding-set=-all --no-new-privs /usr/libexec/templog/templog-export-service \
        "${device#/dev/}")
}
prom=$textfiles/templog-$name.prom
# Without adm the logs are closed to it, whatever its user ID.
status=0
as_unit --clear-groups >/tmp/export.log 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q 'Permission denied' /tmp/export.log && [ ! -e "$prom" ] ||
    fail "without the group adm: status $status: $(cat /tmp/export.log)"
as_unit --groups adm >/tmp/export.log 2>&1 || fail "exporter: status $?: $(cat /tmp/export.log)"
ls -l "$prom"
[ "$(stat -c '%a %U' "$prom")" = "644 root" ] || fail "$prom: $(stat -c '%a %U' "$prom")"
grep "^templog_temperature_celsius" "$prom" || fail "no temperature in $prom: $(cat "$prom")"
grep -q "^templog_run_ended{device=\"$name\"} 1" "$prom" || fail "run not ended: $(cat "$prom")"
# The compressed run files of the retention step, read back as plain ones.
templog-export --once --host lab1 --influx "$logs" >/tmp/export.out 2>/tmp/export.err ||
    fail "templog-export --once over the logs: $(cat /tmp/export.err)"
grep -q '^templog,device=days,host=lab1,sensor=0 temperature=21.5000 1797700000000000000$' \
    /tmp/export.out && grep -q '^templog,device=months,host=lab1,sensor=0 ' /tmp/export.out ||
    fail "templog-export --once: the compressed runs: $(cat /tmp/export.out) $(cat /tmp/export.err)"

step "systemctl enable templog-export@$name"
systemctl enable "templog-export@$name" 2>&1
# The logger's instance wants it: it starts and stops with its logger.
[ -L "/etc/systemd/system/templog@$name.service.wants/templog-export@$name.service" ] ||
    fail "templog-export@$name not enabled"

step "dpkg -r templog-export"
dpkg -r templog-export >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r templog-export"; }
for f in /usr/bin/templog-export /usr/libexec/templog/templog-export-service \
    /usr/lib/systemd/system/templog-export@.service /usr/share/templog; do
    [ ! -e "$f" ] || fail "removed, but $f is still there"
done
[ -f /etc/default/templog-export ] || fail "the conffile went with remove"
[ -x /usr/bin/templog ] || fail "templog went with templog-export"

step "dpkg -P templog-export"
dpkg -P templog-export >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -P templog-export"; }
[ ! -e /etc/default/templog-export ] || fail "purged, but /etc/default/templog-export is there"
[ ! -e "$prom" ] || fail "purged, but $prom is there"
[ ! -e "/etc/systemd/system/templog@$name.service.wants/templog-export@$name.service" ] ||
    fail "purged, but templog-export@$name is enabled"
[ -f "$log" ] || fail "the purge of templog-export took templog's logs"
for folder in $made; do rmdir "$folder"; done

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
rm -f /tmp/templog.deb /tmp/templog-export.deb /tmp/package-check-inside.sh
[ "$failures" -eq 0 ]
