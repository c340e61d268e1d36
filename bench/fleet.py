#!/usr/bin/python3
"""A fleet of loggers on one machine feeding one broker: what each part costs as N grows.

    /usr/bin/python3 bench/fleet.py [BUILD] [N...]  (part of make bench; N: 1 8 32 64 256 1000)

For each N: N templog-sim, each on its own pseudo-terminal, each logged by its own templog at
-t 1 (-t 5 from N = 256 on, so that the machine keeps up) into a per-run file in one folder
(sim07-20261220-101500.log, as the service names them); one templog-export follows the folder
into a textfile folder and into a mosquitto started on 127.0.0.1 on a free port (and serves
/metrics with --listen when it has that option). A live subscriber at QoS 1 (mosquitto_sub on
templog/#, whatever the topics below it) counts every publish. Once every logger has written
its first line, the figures are taken over WINDOW_S: readings logged, templog's CPU per poll,
the exporter's CPU per reading (against the smallest N's) and its resident memory (and what
each device beyond the smallest N's adds to it), the broker's CPU. Then the loggers stop, and
every logged line must have reached the subscriber, both sensors, in order, with the logged
values (a line that repeats a sensor's time and value is one message: the exporter never sends
a topic the payload it sent last). Prints a table; exits 1 when a reading was lost, and asserts nothing about speed.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleetlib import cpu_s, data_lines, fail, free_port, rss_kib, wait_for  # noqa: E402

WINDOW_S = float(os.environ.get("FLEET_WINDOW_S", "60"))


class Fleet:
    def __init__(self, build, n, work, listen):
        self.build, self.n, self.work, self.listen = build, n, work, listen
        self.poll_s = 1 if n < 256 else 5
        self.procs = []

    def start(self, args, name):
        with open(os.path.join(self.work, name + ".txt"), "wb") as out:
            p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def run(self):
        work, n = self.work, self.n
        port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        broker = self.start(["/usr/sbin/mosquitto", "-c", conf], "mosquitto")
        wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 10,
                 "mosquitto did not listen")
        received = os.path.join(work, "received.txt")
        # Line-buffered, so that what arrived is in the file when the counting is done.
        subscriber = subprocess.Popen(
            ["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1",
             "-v", "-t", "templog/#"], stdin=subprocess.DEVNULL, stdout=open(received, "wb"),
            stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(subscriber)
        logs = os.path.join(work, "logs")
        prom = os.path.join(work, "prom")
        os.mkdir(logs)
        os.mkdir(prom)
        export_args = [os.path.join(self.build, "export", "templog-export"), "--textfile", prom,
                       "--mqtt", f"127.0.0.1:{port}"]
        metrics_port = None
        if self.listen:
            metrics_port = free_port()
            export_args += ["--listen", f"127.0.0.1:{metrics_port}"]
            # The page's files from the source tree, where the installed ones may be missing.
            web = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "export", "web")
            if self.listen == "web-root" and os.path.isdir(web):
                export_args += ["--web-root", web]
        exporter = self.start(export_args + [logs], "export")
        time.sleep(0.5)
        stamp = time.strftime("%Y%m%d-%H%M%S")
        # Every simulator first, then every logger: a thousand of each start in about as many
        # seconds as one wait would take for each in turn.
        ttys = [os.path.join(work, f"tty{k}") for k in range(n)]
        for k, tty in enumerate(ttys):
            self.start([os.path.join(self.build, "templog-sim"), "--quiet", "--link", tty,
                        "--seed", str(k + 1)], f"sim{k}")
        wait_for(lambda: all(os.path.islink(t) for t in ttys), 10 + n / 10,
                 "not every templog-sim started")
        loggers, files = [], []
        for k, tty in enumerate(ttys):
            path = os.path.join(logs, f"sim{k:02d}-{stamp}.log")
            files.append(path)
            loggers.append(self.start([os.path.join(self.build, "templog"), "-i", tty,
                                       "-t", str(self.poll_s), "-o", path], f"templog{k}"))
        wait_for(lambda: all(data_lines(f) for f in files), 60 + n / 10,
                 "not every logger wrote a first line")
        for p in [broker, exporter] + loggers:
            if p.poll() is not None:
                fail(f"{p.args[0]} ended with status {p.returncode} (see {work})")

        def mark():
            return (time.monotonic(), sum(len(data_lines(f)) for f in files),
                    sum(cpu_s(p.pid) for p in loggers), cpu_s(exporter.pid), cpu_s(broker.pid))

        t0, lines0, tl0, ex0, br0 = mark()
        time.sleep(WINDOW_S)
        t1, lines1, tl1, ex1, br1 = mark()
        rss = rss_kib(exporter.pid)
        series = None
        if metrics_port:
            with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10) as r:
                series = sum(1 for l in r.read().decode().splitlines()
                             if l and not l.startswith("#"))
        for p in loggers:
            p.send_signal(signal.SIGINT)
        for p in loggers:
            p.wait(30)
        logged = {os.path.basename(f).split("-")[0]: data_lines(f) for f in files}
        total = sum(len(v) for v in logged.values())

        def arrived():
            got = {}
            with open(received, errors="replace") as f:
                for l in f:
                    m = re.match(r'templog/(?:.*/)?(sim\d+)/sensor([01]) '
                                 r'\{"time":(\d+),"temperature":(-?[\d.]+)\}', l)
                    if m:
                        got.setdefault((m.group(1), m.group(2)), []).append(
                            (m.group(3), f"{float(m.group(4)):.4f}"))
            return got

        # Each sensor's messages as they must arrive: the exporter never sends a topic the
        # payload it sent last, so a line that repeats a sensor's time and value (templog
        # polling twice within a second on a loaded machine) is one message for that sensor.
        def messages(lines, sensor):
            out = []
            for l in lines:
                m = (l[0], l[1 + int(sensor)])
                if not out or out[-1] != m:
                    out.append(m)
            return out

        want = {(d, sensor): messages(lines, sensor) for d, lines in logged.items()
                for sensor in "01"}
        deadline = time.monotonic() + 30
        while True:
            got = arrived()
            # The lines of a device that reached the broker: all but its sensors' missing
            # messages.
            reached = sum(len(lines) - max(max(len(want[(d, s)]) - len(got.get((d, s), [])), 0)
                                           for s in "01")
                          for d, lines in logged.items())
            if reached >= total or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        # Every logged line, in order, with its values, as both sensors' messages.
        damaged = sum(got.get(key, [])[:len(w)] != w for key, w in want.items())
        self.stop_all()
        window = t1 - t0
        polls = lines1 - lines0
        return {
            "n": n, "poll_s": self.poll_s, "logged": total, "reached": reached,
            "damaged": damaged,
            "window_readings": polls,
            "templog_ms_per_poll": 1000 * (tl1 - tl0) / polls,
            "export_ms_per_reading": 1000 * (ex1 - ex0) / polls,
            "export_cpu_pct": 100 * (ex1 - ex0) / window,
            "export_rss_kib": rss,
            "broker_cpu_pct": 100 * (br1 - br0) / window,
            "broker_ms_per_reading": 1000 * (br1 - br0) / polls,
            "series": series,
            "rate": polls / window,
        }


def main():
    args = sys.argv[1:]
    build = args[0] if args else "build"
    sizes = [int(a) for a in args[1:]] or [1, 8, 32, 64, 256, 1000]
    for tool in ("/usr/sbin/mosquitto", shutil.which("mosquitto_sub"), shutil.which("stdbuf")):
        if not tool or not os.access(tool, os.X_OK):
            fail("mosquitto, mosquitto_sub or stdbuf is missing; "
                 "run: sh scripts/install-deps.sh export")
    help_text = subprocess.run([os.path.join(build, "export", "templog-export"), "--help"],
                               capture_output=True, text=True).stdout
    listen = ("web-root" if "--web-root" in help_text else "listen") if "--listen" in help_text \
        else None
    print(f"fleet: N = {', '.join(map(str, sizes))} loggers at -t 1 (-t 5 from 256 on), "
          f"{WINDOW_S:.0f} s each, "
          f"templog-export to the textfile and MQTT{' and /metrics' if listen else ''}",
          flush=True)
    results = []
    lost = False
    for n in sizes:
        work = tempfile.mkdtemp(prefix=f"templog-fleet-{n}-")
        fleet = Fleet(build, n, work, listen)
        try:
            r = fleet.run()
        finally:
            fleet.stop_all()
        results.append(r)
        ok = r["reached"] == r["logged"] and not r["damaged"]
        lost |= not ok
        print(f"fleet: N={n}: {r['logged']} lines logged, {r['reached']} reached the broker"
              f"{'' if ok else ' LOST OR DAMAGED: kept in ' + work}", flush=True)
        if ok:
            shutil.rmtree(work, ignore_errors=True)
    heads = ["N", "-t", "readings/s", "lines logged", "reached broker", "templog CPU ms/poll",
             "exporter CPU ms/reading", "vs first N", "exporter CPU %", "exporter RSS KiB",
             "RSS KiB/device added",
             "broker CPU ms/reading", "broker CPU %"] + (["/metrics series"] if listen else [])
    print("| " + " | ".join(heads) + " |")
    print("|" + "---|" * len(heads))
    first = results[0]
    for r in results:
        added = (f"{(r['export_rss_kib'] - first['export_rss_kib']) / (r['n'] - first['n']):.1f}"
                 if r["n"] > first["n"] else "")
        cells = [r["n"], r["poll_s"], f"{r['rate']:.1f}", r["logged"], r["reached"],
                 f"{r['templog_ms_per_poll']:.3f}", f"{r['export_ms_per_reading']:.3f}",
                 f"{r['export_ms_per_reading'] / first['export_ms_per_reading']:.2f}",
                 f"{r['export_cpu_pct']:.2f}", r["export_rss_kib"], added,
                 f"{r['broker_ms_per_reading']:.3f}", f"{r['broker_cpu_pct']:.2f}"]
        if listen:
            cells.append(r["series"])
        print("| " + " | ".join(map(str, cells)) + " |")
    sys.exit(1 if lost else 0)


if __name__ == "__main__":
    main()
