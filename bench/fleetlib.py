"""What the fleet benchmarks share: a process's CPU time and memory, a logger's data lines, a
free port, and a bounded wait. Imported by bench/fleet.py (one machine, N loggers) and
bench/fleet_hosts.py (many hosts in network namespaces)."""

import os
import re
import socket
import sys
import time

LINE = re.compile(r"(\d+)\t(-?\d+\.\d{4})\t(-?\d+\.\d{4})")
PROG = os.path.splitext(os.path.basename(sys.argv[0]))[0]


def fail(message):
    print(f"{PROG}: {message}", file=sys.stderr)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_s(pid):
    """CPU time of process pid in seconds: the scheduler's nanoseconds on a CPU (its threads'
    included), where /proc/PID/stat counts in ticks of 10 ms, too coarse for a reading's share.
    A process that has ended counts 0."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return total / 1e9


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    except (FileNotFoundError, ProcessLookupError, StopIteration):
        return 0


def data_lines(path):
    """The data lines of a log, each as (time, sensor 0, sensor 1) strings."""
    try:
        with open(path) as f:
            return [m.groups() for m in map(LINE.fullmatch, f.read().split("\n")) if m]
    except FileNotFoundError:
        return []


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            fail(f"{what} within {timeout:.0f} s")
        time.sleep(0.1)
