#!/usr/bin/python3
"""One log followed into MQTT: templog-export against the shell pipeline that does the least.

    /usr/bin/python3 bench/pipeline.py [BUILD]   (part of make bench; about a minute)

A mosquitto started on 127.0.0.1 on a free port takes, side by side in one run and in turns
(each round starting with the next one), from

  - templog-export --mqtt following the log (QoS 1, retained, both sensors' states), and
  - tail -F LOG | mosquitto_pub -l -q 1 -r: one PUBLISH per line, both sensors' values in it
    (the line as it is), the least a shell can do, and
  - the same pipeline twice, one per sensor's topic: two PUBLISH messages per line, as many
    as the exporter sends,

LINES lines appended to a log of their own, one every GAP_MS (a logger writes one line per
poll: each line is a wake-up of its own, nothing is batched). Each contestant gets a warm-up
of 20 lines first; then the figures are taken from the first line fed until the broker holds
the last one for both sensors: CPU time per line of every process of the contestant (the
scheduler's nanoseconds, threads included), and in a round of its own (not timed), the system
calls per line by name (strace -f -c attached after the warm-up). Prints a table; exits 1 when
a line did not arrive, and asserts nothing about speed.

PIPELINE_LINES (1000), PIPELINE_ROUNDS (3) and PIPELINE_GAP_MS (10) change the run;
PIPELINE_BASELINE=PATH adds another templog-export (an earlier build) as a fourth contestant.
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleetlib import cpu_s, fail, free_port, wait_for  # noqa: E402

LINES = int(os.environ.get("PIPELINE_LINES", "1000"))
ROUNDS = int(os.environ.get("PIPELINE_ROUNDS", "3"))
GAP_S = float(os.environ.get("PIPELINE_GAP_MS", "10")) / 1000
EXPORTER = "templog-export"
BASELINE = "templog-export, baseline"
PIPELINE = "tail -F &#124; mosquitto_pub -l"
TWO_PIPELINES = "2 &times; (tail -F &#124; mosquitto_pub -l)"
WARM_UP = 20
FIRST_TIME = 1797700000


class Contestant:
    """One way of getting the log's lines to the broker: its processes and its two topics."""

    def __init__(self, kind, work, port, tag):
        self.kind, self.port = kind, port
        self.log = os.path.join(work, f"{tag}.log")
        open(self.log, "w").close()
        self.next_time = FIRST_TIME
        self.procs = []
        if kind in (EXPORTER, BASELINE):
            self.topics = [f"templog/{tag}/{tag}/sensor{s}" for s in (0, 1)]
        elif kind == PIPELINE:
            self.topics = [f"bench/{tag}/line"]
        else:
            self.topics = [f"bench/{tag}/sensor{s}" for s in (0, 1)]

    def start(self, build):
        quiet = subprocess.DEVNULL
        if self.kind in (EXPORTER, BASELINE):
            exe = os.path.join(build, "export", "templog-export")
            if self.kind == BASELINE:
                exe = os.environ["PIPELINE_BASELINE"]
            host = self.topics[0].split("/")[1]
            self.procs.append(subprocess.Popen(
                [exe, "--mqtt", f"127.0.0.1:{self.port}", "--host", host, self.log],
                stdout=quiet, stderr=quiet))
            return
        for topic in self.topics:
            tail = subprocess.Popen(["tail", "-F", "-n", "+1", self.log], stdout=subprocess.PIPE,
                                    stderr=quiet)
            pub = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port),
                                    "-q", "1", "-r", "-l", "-t", topic],
                                   stdin=tail.stdout, stdout=quiet, stderr=quiet)
            tail.stdout.close()
            self.procs += [tail, pub]

    def cpu(self):
        return sum(cpu_s(p.pid) for p in self.procs)

    def feed(self, n, gap_s):
        """Appends n lines, one write each, gap_s apart; returns the last line's time."""
        fd = os.open(self.log, os.O_WRONLY | os.O_APPEND)
        try:
            due = time.monotonic()
            for _ in range(n):
                t = self.next_time
                self.next_time += 1
                os.write(fd, f"{t}\t{t % 40}.{t % 10000:04d}\t-{t % 7}.5000\n".encode())
                due += gap_s
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
        finally:
            os.close(fd)
        return self.next_time - 1

    def holds(self, t):
        """Whether the broker holds the line of time t for both sensors."""
        for topic in self.topics:
            out = subprocess.run(
                ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-t", topic,
                 "--retained-only", "-C", "1", "-W", "2"],
                capture_output=True, text=True).stdout
            if self.kind in (EXPORTER, BASELINE):
                if f'"time":{t},' not in out:
                    return False
            elif not out.startswith(f"{t}\t"):
                return False
        return True

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def run_one(kind, build, work, port, tag, strace=False):
    """CPU seconds per line, or with strace, system calls per line by name."""
    c = Contestant(kind, work, port, tag)
    c.start(build)
    try:
        last = c.feed(WARM_UP, GAP_S)
        wait_for(lambda: c.holds(last), 30, f"{kind} did not deliver its warm-up")
        tracer, counts = None, os.path.join(work, f"{tag}.strace")
        if strace:
            args = ["strace", "-f", "-c", "-o", counts]
            for p in c.procs:
                args += ["-p", str(p.pid)]
            tracer = subprocess.Popen(args, stderr=subprocess.DEVNULL)
            time.sleep(1)  # strace attaches to every thread before the first line
        cpu0 = c.cpu()
        last = c.feed(LINES, GAP_S)
        wait_for(lambda: c.holds(last), 60, f"{kind} did not deliver line {last}")
        cpu1 = c.cpu()
        if tracer:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(30)
            return syscalls(counts)
        return (cpu1 - cpu0) / LINES
    finally:
        c.stop()


def syscalls(path):
    """strace -c's summary as {name: calls}."""
    calls = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
            if m and m.group(2) != "total":
                calls[m.group(2)] = calls.get(m.group(2), 0) + int(m.group(1))
    return calls


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    exe = os.path.join(build, "export", "templog-export")
    if not os.access(exe, os.X_OK):
        fail(f"no {exe}: build first")
    for tool in ("/usr/sbin/mosquitto", shutil.which("mosquitto_pub"),
                 shutil.which("mosquitto_sub"), shutil.which("tail")):
        if not tool or not os.access(tool, os.X_OK):
            fail("mosquitto, mosquitto_pub, mosquitto_sub or tail is missing; "
                 "sh scripts/install-deps.sh test")
    kinds = [EXPORTER, PIPELINE, TWO_PIPELINES]
    if os.environ.get("PIPELINE_BASELINE"):
        kinds.append(BASELINE)
    with tempfile.TemporaryDirectory(prefix="templog-pipeline-") as work:
        port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: subprocess.run(
                ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", "up", "-n"],
                capture_output=True).returncode == 0, 30, "mosquitto did not listen")
            cpu = {k: [] for k in kinds}
            for r in range(ROUNDS):
                order = kinds[r % len(kinds):] + kinds[:r % len(kinds)]
                for k in order:
                    cpu[k].append(run_one(k, build, work, port, f"r{r}{kinds.index(k)}"))
            calls = {k: run_one(k, build, work, port, f"s{kinds.index(k)}", strace=True)
                     if shutil.which("strace") else {} for k in kinds}
        finally:
            broker.terminate()
            broker.wait(10)

    print(f"{LINES} lines, one every {GAP_S * 1000:g} ms, {ROUNDS} rounds in turns "
          "(each starting with the next contestant), QoS 1, both sensors")
    print()
    print("| | " + " | ".join(kinds) + " |")
    print("|---|" + "---:|" * len(kinds))
    for r in range(ROUNDS):
        print(f"| CPU per line, round {r + 1} | " +
              " | ".join(f"{cpu[k][r] * 1e3:.3f} ms" for k in kinds) + " |")
    print("| CPU per line, median | " +
          " | ".join(f"{statistics.median(cpu[k]) * 1e3:.3f} ms" for k in kinds) + " |")
    print("| system calls per line | " +
          " | ".join(f"{sum(calls[k].values()) / LINES:.1f}" if calls[k] else "(no strace)"
                     for k in kinds) + " |")
    names = sorted({n for k in kinds for n in calls[k]},
                   key=lambda n: -max(calls[k].get(n, 0) for k in kinds))
    for n in names:
        per = [calls[k].get(n, 0) / LINES for k in kinds]
        if max(per) >= 0.05:
            print(f"| &nbsp; {n} | " + " | ".join(f"{v:.2f}" for v in per) + " |")


if __name__ == "__main__":
    main()
