#!/usr/bin/python3
"""A long run: templog against templog-sim at the shortest period, templog-export following.

    SOAK_POLLS=2000 /usr/bin/python3 scripts/soak.py [BUILD]      (make soak)
    /usr/bin/python3 scripts/soak.py --analyse WORK               (the checks again, on a run kept)

templog polls templog-sim on a pseudo-terminal at -t 0.5: every poll lasts at least the half
second of silence that ends a reply, so no shorter period can be kept. templog-export follows
the log into a textfile folder and into a mosquitto the script starts on 127.0.0.1 on a free
port. Every 100 polls it samples, from /proc, templog's and the exporter's resident memory,
open descriptors and CPU time, the period (from the simulator's time stamps of the requests)
and the log's size. At the end it checks every log line against the reading the simulator
reports it sent for that poll, and the exporter's last states (the retained MQTT messages, the
textfile) against the log's last line. It prints a table and fails (status 1) when a figure
grows with the number of polls, by the least-squares slope over the samples, beyond the
tolerances in TOLERANCES, or when a line is missing or damaged. Everything is kept in the
work folder it names (samples.csv, the log, the simulator's traffic).
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The helpers shared with the fleet benchmarks.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from fleetlib import LINE, cpu_s, fail, free_port, rss_kib, wait_for  # noqa: E402

PERIOD_S = 0.5
SAMPLE_EVERY = 100
# The fresh control instances start this many polls before the last 100.
CONTROL_LEAD = 20
# The first sample is taken after this many polls: start-up (libraries paged in, the broker's
# first messages, the log's first page) is not growth.
WARM_UP = 100

# How much a figure may grow over the run, by the fitted line from the first sample to the
# last, before the soak fails. Memory: less than a page's worth per 10,000 polls would be a leak
# too small to see through the allocator; 256 KiB is well above the noise of glibc's arenas
# and well below what a leak of a few bytes per poll gives over a long run. Descriptors: any
# growth at all. The period's error is noisy on a shared machine: 5 ms. Log bytes per poll: a
# line is 24 to 26 bytes, so half a byte. CPU per poll moves with the machine's load, which
# changes over a long run: its slope is shown but the test is against fresh instances over the
# last 100 polls (CONTROL_TOLERANCE: the soak's may cost a quarter more); a soak without them
# (one kept from before) falls back to the slope, a quarter of the mean.
TOLERANCES = {
    "templog_rss_kib": ("KiB", 256),
    "export_rss_kib": ("KiB", 256),
    "templog_fds": ("", 0.5),
    "export_fds": ("", 0.5),
    "templog_cpu_ms_per_poll": ("cpu", 0.25),
    "export_cpu_ms_per_poll": ("cpu", 0.25),
    "period_error_ms": ("ms", 5.0),
    "log_bytes_per_poll": ("B", 0.5),
}
CONTROL_TOLERANCE = 0.25
COLUMNS = ["polls", "templog_rss_kib", "export_rss_kib", "templog_fds", "export_fds",
           "templog_cpu_ms_per_poll", "export_cpu_ms_per_poll", "period_error_ms", "log_bytes",
           "log_bytes_per_poll"]


def proc_figures(pid):
    """Resident memory (KiB), open descriptors, CPU seconds of process pid."""
    return rss_kib(pid), len(os.listdir(f"/proc/{pid}/fd")), cpu_s(pid)


def count_lines(path):
    with open(path, "rb") as f:
        data = f.read()
    return data.count(b"\n"), len(data)


def request_times(traffic_path):
    """The simulator's time stamps of the reading requests, in seconds since it started."""
    with open(traffic_path, errors="replace") as f:
        return [float(m.group(1)) for m in re.finditer(r"\[\s*([\d.]+)\] recv \"T\\n\"", f.read())]


def run(build, polls, work):
    for tool in ("/usr/sbin/mosquitto", shutil.which("mosquitto_sub")):
        if not tool or not os.access(tool, os.X_OK):
            fail("mosquitto and mosquitto_sub are missing; run: sh scripts/install-deps.sh export")
    sim_bin = os.path.join(build, "templog-sim")
    templog_bin = os.path.join(build, "templog")
    export_bin = os.path.join(build, "export", "templog-export")
    for b in (sim_bin, templog_bin, export_bin):
        if not os.access(b, os.X_OK):
            fail(f"no {b}; run: make build")
    port = free_port()
    with open(os.path.join(work, "port"), "w") as f:
        f.write(f"{port}\n")
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
    procs = []

    def start(args, out):
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=open(out, "wb"),
                             stderr=subprocess.STDOUT, start_new_session=True)
        procs.append(p)
        return p

    try:
        broker = start(["/usr/sbin/mosquitto", "-c", conf], os.path.join(work, "mosquitto.txt"))
        wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 10,
                 "mosquitto did not listen")
        tty = os.path.join(work, "tty")
        traffic = os.path.join(work, "sim.txt")
        start([sim_bin, "--link", tty], traffic)
        wait_for(lambda: os.path.islink(tty), 10, "templog-sim did not start")
        log = os.path.join(work, "soak.log")
        templog = start([templog_bin, "-i", tty, "-t", str(PERIOD_S), "-o", log],
                        os.path.join(work, "templog.txt"))
        prom = os.path.join(work, "prom")
        os.mkdir(prom)
        wait_for(lambda: os.path.exists(log), 10, "templog made no log")
        exporter = start([export_bin, "--textfile", prom, "--mqtt", f"127.0.0.1:{port}", log],
                         os.path.join(work, "export.txt"))
        samples = open(os.path.join(work, "samples.csv"), "w")
        samples.write(",".join(["polls", "t", "templog_rss_kib", "templog_fds", "templog_cpu_s",
                                "export_rss_kib", "export_fds", "export_cpu_s", "log_bytes"])
                      + "\n")
        next_sample = WARM_UP
        control = None
        controls = open(os.path.join(work, "control.csv"), "w")
        controls.write("polls,control_polls,templog_cpu_s,export_cpu_s\n")
        started = time.monotonic()
        # The soak's own bound: twice the time the polls need, and the start.
        deadline = started + 2 * polls * PERIOD_S + 60
        while True:
            for p in (broker, templog, exporter):
                if p.poll() is not None:
                    fail(f"{p.args[0]} ended with status {p.returncode} after "
                         f"{count_lines(log)[0]} polls (see {work})")
            lines, size = count_lines(log)
            if control is None and lines >= polls - SAMPLE_EVERY - CONTROL_LEAD:
                control = start_control(start, sim_bin, templog_bin, export_bin, port, work)
            if lines >= next_sample:
                t = time.monotonic()
                row = [lines, f"{t:.3f}", *proc_figures(templog.pid), *proc_figures(exporter.pid),
                       size]
                samples.write(",".join(str(v) for v in row) + "\n")
                samples.flush()
                if control and count_lines(control[2])[0] > 0:
                    row = [lines, count_lines(control[2])[0], proc_figures(control[0].pid)[2],
                           proc_figures(control[1].pid)[2]]
                    controls.write(",".join(str(v) for v in row) + "\n")
                    controls.flush()
                print(f"soak: {lines} polls, {t - started:.0f} s", flush=True)
                next_sample += SAMPLE_EVERY
            if lines >= polls:
                break
            if time.monotonic() > deadline:
                fail(f"only {lines} of {polls} polls in {deadline - started:.0f} s")
            time.sleep(0.1)
        templog.send_signal(signal.SIGINT)
        templog.wait(10)
        # The exporter has handed on the last line once the textfile shows its time stamp.
        last = last_data_line(log)
        prom_file = os.path.join(prom, "templog-soak.prom")
        wait_for(lambda: os.path.exists(prom_file) and
                 re.search(r"templog_last_reading_timestamp_seconds\{.*\} %s\b" % last[0],
                           open(prom_file).read()), 30,
                 "the textfile did not reach the log's last line")
        retained = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-v",
                                   "-t", "templog/#", "-W", "3"], capture_output=True, text=True)
        with open(os.path.join(work, "retained.txt"), "w") as f:
            f.write(retained.stdout)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def start_control(start, sim_bin, templog_bin, export_bin, port, work):
    """A fresh simulator, templog and exporter beside the soak's, for its last 100 polls: the
    load of a shared machine changes over a long run and moves the CPU time of both alike, so
    what the soak's programs spend per poll at the end is judged against new ones."""
    tty = os.path.join(work, "control-tty")
    start([sim_bin, "--quiet", "--link", tty], os.path.join(work, "control-sim.txt"))
    wait_for(lambda: os.path.islink(tty), 10, "the control's templog-sim did not start")
    log = os.path.join(work, "control.log")
    templog = start([templog_bin, "-i", tty, "-t", str(PERIOD_S), "-o", log],
                    os.path.join(work, "control-templog.txt"))
    wait_for(lambda: os.path.exists(log), 10, "the control's templog made no log")
    prom = os.path.join(work, "control-prom")
    os.mkdir(prom)
    exporter = start([export_bin, "--textfile", prom, "--mqtt", f"127.0.0.1:{port}", log],
                     os.path.join(work, "control-export.txt"))
    return templog, exporter, log


def last_data_line(log):
    with open(log) as f:
        found = [LINE.fullmatch(l.rstrip("\n")) for l in f]
    found = [m.groups() for m in found if m]
    return found[-1]


def slope(xs, ys):
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0


def analyse(work):
    problems = []
    # The log: every line a data line, each the reading the simulator sent for that poll.
    log = os.path.join(work, "soak.log")
    with open(log) as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    data = [LINE.fullmatch(l) for l in lines]
    damaged = [l for l, m in zip(lines, data) if not m]
    if damaged:
        problems.append(f"{len(damaged)} damaged log lines, first {damaged[0]!r}")
    with open(os.path.join(work, "sim.txt"), errors="replace") as f:
        traffic = f.read()
    sent = re.findall(r"sensor 0: (-?\d+\.\d{4}) degrees.*\n.*sensor 1: (-?\d+\.\d{4}) degrees",
                      traffic)
    logged = [m.groups()[1:] for m in data if m]
    # templog ends after a request it has not logged yet, at most one.
    if not (0 <= len(sent) - len(logged) <= 1):
        problems.append(f"{len(sent)} readings sent, {len(logged)} logged")
    wrong = [(i, s, l) for i, (s, l) in enumerate(zip(sent, logged)) if s != l]
    if wrong:
        problems.append(f"{len(wrong)} lines differ from what was sent, first at poll "
                        f"{wrong[0][0] + 1}: sent {wrong[0][1]}, logged {wrong[0][2]}")
    # The exporter's last states against the log's last line.
    last = [m.groups() for m in data if m][-1]
    try:
        with open(os.path.join(work, "retained.txt")) as f:
            retained = dict(l.split(" ", 1) for l in f.read().splitlines() if " " in l)
    except FileNotFoundError:
        # A run still going (or one that ended early): the figures so far, and no end state.
        retained = {}
    for sensor in (0, 1):
        topic = next((t for t in retained if re.search(f"(^|/)soak/sensor{sensor}$", t)), None)
        state = json.loads(retained[topic]) if topic else {}
        if state.get("time") != int(last[0]) or f"{state.get('temperature'):.4f}" != last[1 + sensor]:
            problems.append(f"retained MQTT state of sensor {sensor} {state} is not the log's "
                            f"last line {last}")
    with open(os.path.join(work, "prom", "templog-soak.prom")) as f:
        prom = f.read()
    for sensor in (0, 1):
        m = re.search(r'templog_temperature_celsius\{[^}]*sensor="%d"[^}]*\} (\S+)' % sensor,
                      prom)
        if not m or f"{float(m.group(1)):.4f}" != last[1 + sensor]:
            problems.append(f"textfile sensor {sensor}: {m and m.group(1)}, not {last[1 + sensor]}")

    # The samples, and the period from the simulator's request times.
    with open(os.path.join(work, "samples.csv")) as f:
        header, *rows = [l.split(",") for l in f.read().split()]
    rows = [dict(zip(header, map(float, r))) for r in rows]
    requests = request_times(os.path.join(work, "sim.txt"))
    first_poll = len(requests) - len(sent)  # requests before the readings: none in practice
    table = []
    for prev, row in zip(rows, rows[1:]):
        polls = row["polls"] - prev["polls"]
        a, b = int(prev["polls"]) + first_poll, int(row["polls"]) + first_poll
        intervals = [y - x for x, y in zip(requests[a - 1:b - 1], requests[a:b])]
        table.append({
            "polls": int(row["polls"]),
            "templog_rss_kib": row["templog_rss_kib"],
            "export_rss_kib": row["export_rss_kib"],
            "templog_fds": row["templog_fds"],
            "export_fds": row["export_fds"],
            "templog_cpu_ms_per_poll": 1000 * (row["templog_cpu_s"] - prev["templog_cpu_s"]) / polls,
            "export_cpu_ms_per_poll": 1000 * (row["export_cpu_s"] - prev["export_cpu_s"]) / polls,
            "period_error_ms": 1000 * (sum(intervals) / len(intervals) - PERIOD_S)
            if intervals else 0.0,
            "log_bytes": int(row["log_bytes"]),
            "log_bytes_per_poll": row["log_bytes"] / row["polls"],
        })
    if len(table) < 3:
        problems.append(f"only {len(table)} samples: too few to see growth (SOAK_POLLS >= 400)")
        return table, {}, problems
    control = control_figures(work, rows)
    xs = [r["polls"] for r in table]
    span = xs[-1] - xs[0]
    growth = {}
    for name, (unit, bound) in TOLERANCES.items():
        ys = [r[name] for r in table]
        g = slope(xs, ys) * span
        mean = sum(ys) / len(ys)
        limit = bound * mean if unit == "cpu" else bound
        growth[name] = (g, None if unit == "cpu" and control else limit)
        if unit == "cpu" and control:
            fresh, last = control[name], table[-1][name]
            if last > (1 + CONTROL_TOLERANCE) * fresh:
                problems.append(f"{name}: {last:.3f} at the end, a fresh instance "
                                f"{fresh:.3f} (tolerance +{CONTROL_TOLERANCE:.0%})")
        elif g > limit:
            problems.append(f"{name} grows by {g:.3g} over {span} polls (tolerance {limit:.3g})")
    if control:
        table.append(control)
    return table, growth, problems


def control_figures(work, rows):
    """What the fresh instances spent per poll over the soak's last sampling window."""
    try:
        with open(os.path.join(work, "control.csv")) as f:
            header, *lines = [l.split(",") for l in f.read().split()]
    except FileNotFoundError:
        return None
    marks = {int(float(r[0])): dict(zip(header, map(float, r))) for r in lines}
    a, b = int(rows[-2]["polls"]), int(rows[-1]["polls"])
    if a not in marks or b not in marks:
        return None
    polls = marks[b]["control_polls"] - marks[a]["control_polls"]
    return {"polls": f"fresh, {int(polls)} polls", "templog_cpu_ms_per_poll":
            1000 * (marks[b]["templog_cpu_s"] - marks[a]["templog_cpu_s"]) / polls,
            "export_cpu_ms_per_poll":
            1000 * (marks[b]["export_cpu_s"] - marks[a]["export_cpu_s"]) / polls}


def print_table(table, growth, out=sys.stdout):
    heads = ["polls", "templog RSS KiB", "export RSS KiB", "templog fds", "export fds",
             "templog CPU ms/poll", "export CPU ms/poll", "period error ms", "log bytes",
             "log bytes/poll"]
    keys = COLUMNS
    extra = [r for r in table if isinstance(r["polls"], str)]
    table = [r for r in table if not isinstance(r["polls"], str)]
    step = max(1, len(table) // 20)
    shown = table[::step]
    if table and shown[-1] is not table[-1]:
        shown.append(table[-1])
    shown += extra
    print("| " + " | ".join(heads) + " |", file=out)
    print("|" + "---|" * len(heads), file=out)
    for r in shown:
        print("| " + " | ".join(fmt(k, r.get(k)) for k in keys) + " |", file=out)
    if growth:
        print("| growth over the run (fitted) | " + " | ".join(
            (f"{growth[k][0]:+.3g}" + (f" (max {growth[k][1]:.3g})" if growth[k][1] is not None
                                       else "")) if k in growth else ""
            for k in keys[1:]) + " |", file=out)


def fmt(key, value):
    if value is None or isinstance(value, str):
        return value or ""
    if key in ("polls", "log_bytes", "templog_rss_kib", "export_rss_kib", "templog_fds",
               "export_fds"):
        return str(int(value))
    if key == "log_bytes_per_poll":
        return f"{value:.2f}"
    return f"{value:.3f}"


def main():
    args = sys.argv[1:]
    if args[:1] == ["--analyse"] and len(args) == 2:
        work = args[1]
    else:
        build = args[0] if args else "build"
        polls = int(os.environ.get("SOAK_POLLS", "2000"))
        if polls < WARM_UP + 3 * SAMPLE_EVERY:
            fail(f"SOAK_POLLS={polls}: at least {WARM_UP + 3 * SAMPLE_EVERY} polls")
        work = tempfile.mkdtemp(prefix="templog-soak-")
        print(f"soak: {polls} polls at -t {PERIOD_S}, about {polls * PERIOD_S / 60:.0f} min; "
              f"work folder {work}", flush=True)
        run(build, polls, work)
    table, growth, problems = analyse(work)
    print_table(table, growth)
    for p in problems:
        print(f"soak: FAILED: {p}", file=sys.stderr)
    print(f"soak: {'FAILED' if problems else 'flat, every line as sent'}; kept in {work}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
