#!/usr/bin/python3
"""templog-export's live page in a real headless Chromium, the way a person sees it.

    /usr/bin/python3 export/tests/sinks/http/browser_test.py --export build/export/templog-export \\
        --templog build/templog --sim build/templog-sim --out DIR

templog runs against templog-sim into a followed folder beside log files the test writes itself
(a 30-day earlier run, a current run it appends to, a file with a hostile name); templog-export
serves them on 127.0.0.1; Chromium (Debian's chromium and chromium-driver, driven by
python3-selenium, which only /usr/bin/python3 sees) opens the page. What the page shows is read
back from the page: the values' text, the chart's data through Chart.getChart. Every wait is
bounded; the screenshots (desktop and phone width) are saved in DIR. Nothing but 127.0.0.1 is
contacted: Chromium's own background traffic is switched off and its host resolver refuses
every name. The page is the one built into templog-export, unless --web-root names another.
"""

import argparse
import csv
import fcntl
import glob
import io
import inspect
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError:
    sys.exit("browser_test: python3-selenium is missing for " + sys.executable +
             " (sh scripts/install-deps.sh browser; run with /usr/bin/python3)")

HOSTILE = "<img src=x onerror=alert(1)>"
HOST = "lab-pc"
NO_READING = "no reading"
# The page's script: app.js and the modules it imports, each a file the exporter serves.
SCRIPT_MODULES = ("app", "page", "words", "plot", "cards", "api", "fleet")
WEB_SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "sinks", "http", "web")
PERIOD_S = 5
DAY_S = 86400
# Bounds of the waits, generous for a busy 2-core machine; none is a fixed sleep.
START_BOUND_S = 30
SHOW_BOUND_S = 20
RECONNECT_BOUND_S = 40
# The browser's time zone: half an hour off UTC, so that ticks at round UTC hours, or times
# shown in UTC, are seen; it has no summer time. The test's own English names the ticks.
BROWSER_TZ = "Asia/Kolkata"
BROWSER_TZ_OFFSET_S = 5 * 3600 + 1800
# The browser's state checked by the test, installed before any script of the page runs: the
# page's CSP violations and any alert() (which a script smuggled in through a name would call).
HOOK = """
window.__violations = [];
window.__alerts = [];
document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
});
window.alert = (what) => { window.__alerts.push(String(what)); };
"""


# axe-core, the accessibility checker, is not packaged in Debian: scripts/install-deps.sh
# browser fetches a pinned release into the user's cache. A run of it over a page of many rows
# on a busy machine takes seconds: its bound is generous.
AXE_JS = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                      "templog", "axe-core", "axe.min.js")
AXE_BOUND_S = 120
AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document).then(
    (r) => done(r.violations.map((v) => ({id: v.id, impact: v.impact, help: v.help,
                                          nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' '))}))),
    (e) => done([{id: 'axe-core failed', help: String(e)}]));
"""


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(what, bound_s, probe):
    """Calls probe() until it returns something true; returns that, or fails after bound_s."""
    deadline = time.monotonic() + bound_s
    last_error = None
    while True:
        try:
            result = probe()
            if result:
                return result
        except Failure as e:
            last_error = e
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not within {bound_s} s" +
                          (f" ({last_error})" if last_error else ""))
        time.sleep(0.1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def line(t, v0, v1):
    return f"{t}\t{v0:.4f}\t{v1:.4f}\n"


def run_name(device, start):
    return f"{device}-{time.strftime('%Y%m%d-%H%M%S', time.gmtime(start))}.log"


# The 30-day earlier run: a daily swing, with three single readings the reduction must keep
# (the highest inside the last day, the lowest of sensor 1 inside it, and a higher one outside).
def month_value(t, sensor, now):
    if sensor == 0 and t == now - 12 * 3600:
        return 35.1234
    if sensor == 1 and t == now - 20 * 3600:
        return -5.4321
    if sensor == 0 and t == now - 2 * DAY_S:
        return 50.5
    phase = 2 * math.pi * t / DAY_S
    return 20 + 2 * math.sin(phase) if sensor == 0 else 5 + math.cos(phase)


class Programs:
    """templog + templog-sim + templog-export in a scratch folder, all stopped at the end."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.logs = os.path.join(work, "logs")
        os.mkdir(self.logs)
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.extra = {}  # further exporters by tag: their process and address
        self.children = []
        self.exporter = None
        self.exports = 0

    def spawn(self, argv, tag, **kw):
        out = open(os.path.join(self.work, tag + ".out"), "wb")
        err = open(os.path.join(self.work, tag + ".err"), "wb")
        child = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL, **kw)
        out.close()
        err.close()
        self.children.append(child)
        return child

    def start_logger(self, device, sim_args, period_s=1):
        """templog -t period_s against templog-sim with sim_args, into a run file of `device`
        in the followed folder; returns templog's process and the log's path."""
        tty = os.path.join(self.work, device + ".tty")
        self.spawn([self.args.sim, "--link", tty, "--quiet"] + sim_args, device + ".sim")
        wait_for("templog-sim's pseudo-terminal", START_BOUND_S, lambda: os.path.exists(tty))
        log = os.path.join(self.logs, run_name(device, int(time.time())))
        logger = self.spawn([self.args.templog, "-i", tty, "-t", str(period_s), "-o", log],
                            device + ".templog")
        return logger, log

    def start_exporter(self):
        self.exports += 1
        argv = [self.args.export, "--listen", f"127.0.0.1:{self.port}", "--host", HOST,
                "--chartjs", self.args.chartjs, self.logs]
        if self.args.web_root:
            argv[1:1] = ["--web-root", self.args.web_root]
        self.exporter = self.start_one(argv, f"export{self.exports}", self.base)

    def start_other_exporter(self, tag, options):
        """Another exporter of the same folder on a port of its own, with only these options
        beside --listen; returns its address."""
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        child = self.start_one([self.args.export, "--listen", f"127.0.0.1:{port}"] + options +
                               [self.logs], tag, base)
        self.extra[tag] = (child, base)
        return base

    def start_one(self, argv, tag, base):
        env = dict(os.environ, no_proxy="*", NO_PROXY="*")
        child = self.spawn(argv, tag, env=env)

        def answers():
            if child.poll() is not None:
                raise Failure(f"templog-export ended with status {child.returncode}: " +
                              self.read(f"{tag}.err"))
            try:
                return get_json(base + "/api/v1/devices")
            except OSError:
                return None
        wait_for("templog-export answering", START_BOUND_S, answers)
        return child

    def stop_exporter(self):
        self.exporter.send_signal(signal.SIGTERM)
        started = time.monotonic()
        try:
            self.exporter.wait(20)
        except subprocess.TimeoutExpired:
            where = self.process_state(self.exporter.pid)
            self.exporter.kill()
            self.exporter.wait()
            raise Failure(f"templog-export did not end on SIGTERM within 20 s ({where})")

    @staticmethod
    def process_state(pid):
        """What a process that does not end is doing, from /proc."""
        found = []
        for name in ("status", "wchan", "syscall"):
            try:
                with open(f"/proc/{pid}/{name}") as f:
                    text = f.read()
            except OSError as e:
                text = str(e)
            if name == "status":
                text = " ".join(l for l in text.splitlines() if l.startswith(("State", "Sig")))
            found.append(f"{name}: {text.strip()}")
        return "; ".join(found)

    def read(self, name):
        with open(os.path.join(self.work, name), errors="replace") as f:
            return f.read()

    def stop_all(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
        # Killed processes end at once, unless the kernel stalls their exit (see new_run):
        # such a one is left to end by itself, reaped by init once this test has gone.
        deadline = time.monotonic() + 10
        for child in self.children:
            try:
                child.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                print(f"note: {child.args[0]} still ending ({self.process_state(child.pid)})")


_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def get_json(url):
    with _direct.open(url, timeout=10) as reply:
        return json.load(reply)


def get(url):
    """The status, the headers and the body of a GET."""
    try:
        with _direct.open(url, timeout=30) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def metric(base, name, device):
    """The value of a device's sample on /metrics, None when there is none."""
    _, _, body = get(base + "/metrics")
    prefix = f'{name}{{device="{device}"}} '
    for l in body.decode().splitlines():
        if l.startswith(prefix):
            return l[len(prefix):]
    return None


def wait_metric(base, name, device, value):
    """Waits until /metrics holds the device's sample of `name` with this value."""
    def holds():
        got = metric(base, name, device)
        if got == value:
            return True
        raise Failure(f"it reads {got}")
    wait_for(f"{name} of {device} at {value} on /metrics", SHOW_BOUND_S, holds)


def ax_tree(driver):
    """Chromium's accessibility tree of the page: its nodes that are not ignored."""
    driver.execute_cdp_cmd("Accessibility.enable", {})
    nodes = driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
    return [n for n in nodes if not n.get("ignored")]


def ax_role(node):
    return node.get("role", {}).get("value")


def ax_name(node):
    return node.get("name", {}).get("value", "")


def ax_property(node, name):
    for p in node.get("properties", []):
        if p["name"] == name:
            return p["value"].get("value")
    return None


def axe_violations(driver):
    """axe-core's violations on the page as it is now (the rules of WCAG 2 A and AA, and its
    best practices, as axe.run checks by default)."""
    check(os.path.exists(AXE_JS), f"{AXE_JS} not found: sh scripts/install-deps.sh browser")
    if not driver.execute_script("return typeof axe === 'object'"):
        with open(AXE_JS) as f:
            source = f.read()
        # Evaluated as the debugger does, not as a script of the page: the page's
        # Content-Security-Policy stays as it is, and the test's hook sees no violation.
        driver.execute_cdp_cmd("Runtime.evaluate", {"expression": source})
    driver.set_script_timeout(AXE_BOUND_S)
    try:
        return driver.execute_async_script(AXE_RUN)
    finally:
        driver.set_script_timeout(30)


def start_browser(args, work, tz=BROWSER_TZ):
    chromium = args.chromium or os.environ.get("CHROMIUM") or shutil.which("chromium") or \
        shutil.which("chromium-browser")
    driver_bin = args.chromedriver or os.environ.get("CHROMEDRIVER") or \
        shutil.which("chromedriver")
    check(chromium and driver_bin, "chromium or chromedriver not found on PATH (or in CHROMIUM, "
          "CHROMEDRIVER): sh scripts/install-deps.sh browser")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-proxy-server", "--disable-dev-shm-usage",
                 # No name resolves: nothing but the loopback address can be reached.
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                 "--window-size=1280,1000", "--lang=en-US",
                 "--user-data-dir=" + os.path.join(work, "chromium-profile")]:
        options.add_argument(flag)
    # Chromium's sandbox refuses to start as root; anyone else keeps it.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    browser_env = dict(os.environ, TZ=tz) if tz else None
    # Selenium 4.11 renamed the driver's log argument; Debian 12 has 4.8.
    log = os.path.join(work, "chromedriver.log")
    if "log_output" in inspect.signature(Service).parameters:
        service = Service(driver_bin, log_output=log, env=browser_env)
    else:
        service = Service(driver_bin, log_path=log, env=browser_env)
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(30)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": HOOK})
    return driver


# What a card shows, read from the page: name, values' text, state, newest time, link state.
CARD = """
const card = [...document.querySelectorAll('.device')].find((e) => e.dataset.device === arguments[0]);
if (!card) return null;
return {
    name: card.querySelector('.name').textContent,
    values: [...card.querySelectorAll('.value')].map((e) => e.textContent),
    state: card.querySelector('.state').dataset.state,
    state_text: card.querySelector('.state').textContent,
    // What is rendered of each reading (hidden elements left out, as a screen reader does).
    readings: [...card.querySelectorAll('.reading')].map((e) => e.innerText.replace(/\\s+/g, ' ').trim()),
    age: card.querySelector('.age').textContent,
    time: card.dataset.time === undefined ? null : Number(card.dataset.time),
    link: document.getElementById('link').dataset.link,
};
"""

# The chart's data of a card, as Chart.js holds it.
CHART = """
const card = [...document.querySelectorAll('.device')].find((e) => e.dataset.device === arguments[0]);
const chart = card && Chart.getChart(card.querySelector('canvas'));
if (!chart) return null;
return {sets: chart.data.datasets.map((d) => d.data.map((p) => [p.x, p.y])),
        // The pieces of line Chart.js draws, as first and last index into the points.
        drawn: chart.data.datasets.map((d, i) =>
            chart.getDatasetMeta(i).dataset.segments.map((s) => [s.start, s.end])),
        min: chart.options.scales.x.min, max: chart.options.scales.x.max};
"""


def card(driver, device):
    return driver.execute_script(CARD, device)


def chart(driver, device):
    return driver.execute_script(CHART, device)


def wait_shown(driver, device, t, values, bound_s=SHOW_BOUND_S):
    """Waits until the card of `device` shows the reading of time t with these value texts."""
    def shown():
        c = card(driver, device)
        if c and c["time"] == t and c["values"] == values:
            return c
        raise Failure(f"the page shows {c}")
    return wait_for(f"{device}'s reading {t} {values} on the page", bound_s, shown)


def last_data_line(path):
    with open(path) as f:
        lines = [l.split("\t") for l in f.read().splitlines()]
    data = [l for l in lines if len(l) == 3]
    check(data, f"no data line in {path}")
    return int(data[-1][0]), data[-1][1:]


def shown_text(logged):
    """The page's text for a value as the log has it: the same four decimals, "no reading" for
    none."""
    return NO_READING if logged == "-300.0000" else logged


def gap_between(points, before_ms, after_ms):
    """Whether the points hold a null strictly between the readings at before_ms and after_ms."""
    xs = [x for x, _ in points]
    check(before_ms in xs and after_ms in xs,
          f"readings {before_ms} and {after_ms} not both in the chart: ... {points[-6:]}")
    return any(before_ms < x < after_ms and y is None for x, y in points)


def drawn_across(points, drawn, before_ms, after_ms):
    """Whether one drawn piece of line joins the readings at before_ms and after_ms."""
    xs = [x for x, _ in points]
    first, last = xs.index(before_ms), xs.index(after_ms)
    return any(start <= first and last <= end for start, end in drawn)


class Run:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="templog-browser-test.")
        self.programs = Programs(args, self.work)
        self.driver = None
        self.now = int(time.time())
        self.room_log = None
        self.failures = []

    # The logs in the followed folder before the exporter starts.
    def write_logs(self):
        now = self.now
        self.month_end = now - 600
        self.month_start = now - 30 * DAY_S
        month = os.path.join(self.programs.logs, run_name("room", self.month_start))
        with open(month, "w") as f:
            f.write("".join(line(t, month_value(t, 0, now), month_value(t, 1, now))
                            for t in range(self.month_start, self.month_end + 1, PERIOD_S)))
        # The current run of the same device: half a minute of readings, a minute ago.
        self.room_log = os.path.join(self.programs.logs, run_name("room", now - 60))
        self.room_times = list(range(now - 60, now - 29, PERIOD_S))
        with open(self.room_log, "w") as f:
            f.write("".join(line(t, 21.25, 6.5) for t in self.room_times))
        self.hostile_log = os.path.join(self.programs.logs, HOSTILE + "-20261220-101500.log")
        with open(self.hostile_log, "w") as f:
            f.write("".join(line(t, 12.3456, -300) for t in range(now - 100, now - 49, PERIOD_S)))

    def append_room(self, t, v0, v1):
        with open(self.room_log, "a") as f:
            f.write(line(t, v0, v1))
        self.room_times.append(t)

    def case(self, name, body):
        started = time.monotonic()
        try:
            body()
            print(f"ok   {name} ({time.monotonic() - started:.1f} s)", flush=True)
        except Exception as e:
            self.failures.append(name)
            print(f"FAIL {name}: {e}", flush=True)
            if not isinstance(e, Failure):
                traceback.print_exc()
            self.screenshot(f"failed-{len(self.failures)}.png")

    def screenshot(self, name):
        if self.driver:
            os.makedirs(self.args.out, exist_ok=True)
            self.driver.save_screenshot(os.path.join(self.args.out, name))

    def open_page(self, window):
        self.driver.get(f"{self.programs.base}/?window={window}")
        wait_for("the page's first load", SHOW_BOUND_S,
                 lambda: self.driver.execute_script("return document.body.dataset.loaded"))

    # The simulator's run has ended: the page shows the log's last line and the end.
    def last_line(self):
        code = self.logger.wait(START_BOUND_S)
        check(code == 9, f"templog against the simulator ended with status {code}, not 9")
        t, logged = last_data_line(self.sim_log)
        c = wait_shown(self.driver, "sim", t, [shown_text(v) for v in logged])
        wait_for("the simulator's run shown as ended", SHOW_BOUND_S,
                 lambda: card(self.driver, "sim")["state"] == "ended")
        check(c["name"] == "sim", f"the card's name is {c['name']!r}")
        wait_for("the age counting on without a reading", SHOW_BOUND_S,
                 lambda: card(self.driver, "sim")["age"] != c["age"])

    # A new run of the simulator's device, its first reading a second after the end of the last
    # one: the two runs' lines stay apart however close in time. (It runs after the restart:
    # once the exporter has moved from one run's file to the next, its exit can stall for
    # seconds in the kernel, in exit_group at __flush_work, which the restart would wait out.)
    def new_run(self):
        ended_at, _ = last_data_line(self.sim_log)
        t = ended_at + 1
        with open(os.path.join(self.programs.logs, run_name("sim", int(time.time()))), "w") as f:
            f.write(line(t, 19.5, 3.25))
        wait_shown(self.driver, "sim", t, ["19.5000", "3.2500"])
        # Running, already silent for three of its one-second periods, or stopped (no logger
        # holds the file this test wrote) once the exporter looked at its lock; no longer ended.
        wait_for("the new run shown as not ended", SHOW_BOUND_S,
                 lambda: card(self.driver, "sim")["state"] in ("running", "stale", "stopped"))
        data = chart(self.driver, "sim")
        for sensor in (0, 1):
            check(not drawn_across(data["sets"][sensor], data["drawn"][sensor], ended_at * 1000,
                                   t * 1000), f"sensor {sensor}: a line drawn across two runs")

    # New lines, the first with sensor 1 without a value: the page shows each without a
    # reload; sensor 1's line breaks at the missing value, sensor 0's goes on.
    def live_line(self):
        self.driver.execute_script("window.__same_page = true")
        before = self.room_times[-1]
        missing = before + PERIOD_S
        self.append_room(missing, 23.4567, -300)
        wait_shown(self.driver, "room", missing, ["23.4567", NO_READING])
        after = missing + PERIOD_S
        self.append_room(after, 23.4567, 6.5)
        wait_shown(self.driver, "room", after, ["23.4567", "6.5000"])
        check(self.driver.execute_script("return window.__same_page === true"),
              "the page was reloaded")
        data = chart(self.driver, "room")
        check([missing * 1000, None] in data["sets"][1],
              f"sensor 1's missing value is not a null point: {data['sets'][1][-4:]}")
        check(not drawn_across(data["sets"][1], data["drawn"][1], before * 1000, after * 1000),
              "sensor 1's line drawn across its missing value")
        check(drawn_across(data["sets"][0], data["drawn"][0], before * 1000, after * 1000),
              f"sensor 0's line broken: {data['sets'][0][-4:]}")

    # A device whose logs appear while the page is open, its current run and then an earlier
    # one: its card comes, and its chart holds the earlier run too, which only its files have.
    def late_device(self):
        start = int(time.time()) - 40
        earlier = list(range(start - 100, start - 79, PERIOD_S))
        current = list(range(start, start + 21, PERIOD_S))
        # Both runs are written first, then put in place one right after the other: the page
        # asks for the device's readings once, when it first hears of it, and a busy machine
        # could otherwise answer that between the two runs.
        made = []
        for times, v in ((current, 9.8765), (earlier, 8.5)):
            made.append((os.path.join(self.work, f"late-{times[0]}.log"), run_name("late", times[0])))
            with open(made[-1][0], "w") as f:
                f.write("".join(line(t, v, -300) for t in times))
        for path, name in made:
            os.rename(path, os.path.join(self.programs.logs, name))
        wait_shown(self.driver, "late", current[-1], ["9.8765", NO_READING])

        def charted():
            points = chart(self.driver, "late")["sets"][0]
            check([t * 1000 for t in earlier + current] == [x for x, y in points if y is not None],
                  f"the chart holds {points}")
            return True
        wait_for("the late device's readings in its chart", SHOW_BOUND_S, charted)

    # Half a minute without a reading, then one: the chart's lines break between the two.
    def gap_after_silence(self):
        before = self.room_times[-1]
        t = int(time.time())
        check(t - before > 1.5 * PERIOD_S, "no silence")
        self.append_room(t, 24.0001, 7.0001)
        wait_shown(self.driver, "room", t, ["24.0001", "7.0001"])
        data = chart(self.driver, "room")
        for sensor in (0, 1):
            check(gap_between(data["sets"][sensor], before * 1000, t * 1000),
                  f"sensor {sensor}: no gap between {before} and {t}: {data['sets'][sensor][-5:]}")
            check(not drawn_across(data["sets"][sensor], data["drawn"][sensor], before * 1000,
                                   t * 1000), f"sensor {sensor}: a line drawn across the gap")
        # Readings a period apart stay joined.
        prev = self.room_times[-3]
        check(not gap_between(data["sets"][0], prev * 1000, before * 1000) and
              drawn_across(data["sets"][0], data["drawn"][0], prev * 1000, before * 1000),
              f"readings one period apart not joined: {data['sets'][0][-6:]}")

    def day_of_month(self):
        data = chart(self.driver, "room")
        now_ms = self.now * 1000
        check(abs(data["max"] - data["min"] - DAY_S * 1000) < 5000,
              f"the x axis spans {data['min']}..{data['max']}, not 24 h")
        s0, s1 = data["sets"]
        xs = [x for x, y in s0 if y is not None]
        check(len(xs) > 200, f"only {len(xs)} points of sensor 0 in the 24 h window")
        check(len(s0) < 20000, f"{len(s0)} points: the window was not reduced")
        check(min(xs) >= now_ms - DAY_S * 1000 - 60000,
              f"a point from before the window: {min(xs)}")
        check(min(xs) <= now_ms - DAY_S * 1000 + 3600 * 1000,
              f"the window's first hour is missing: first point {min(xs)}")
        values0 = [y for _, y in s0 if y is not None]
        values1 = [y for _, y in s1 if y is not None]
        check(max(values0) == 35.1234, f"sensor 0's highest is {max(values0)}, not 35.1234")
        check(min(values1) == -5.4321, f"sensor 1's lowest is {min(values1)}, not -5.4321")
        # Between the earlier run and the current one, the line breaks.
        month_last = max(x for x, y in s0 if y is not None and x <= self.month_end * 1000)
        check(gap_between(s0, month_last, self.room_times[0] * 1000),
              "no gap between the earlier run and the current one")

    # The window is in the URL: a click changes it and the data, a bookmark opens it.
    def windows(self):
        self.driver.find_element("css selector", 'a[data-window="30d"]').click()
        wait_for("the URL with ?window=30d", SHOW_BOUND_S,
                 lambda: self.driver.current_url.endswith("?window=30d"))

        def month_loaded():
            data = chart(self.driver, "room")
            values = [y for _, y in data["sets"][0] if y is not None]
            return values and max(values) == 50.5 and data
        data = wait_for("the 30 d window's data", SHOW_BOUND_S, month_loaded)
        first = min(x for x, _ in data["sets"][0])
        check(first <= (self.month_start + DAY_S) * 1000, f"30 d window starts at {first}")
        self.open_page("1h")
        data = chart(self.driver, "room")
        check(abs(data["max"] - data["min"] - 3600 * 1000) < 5000, "?window=1h is not 1 h")
        check(all(x >= data["min"] - 60000 for x, _ in data["sets"][0]),
              "a point older than the 1 h window")
        self.open_page("24h")

    # The time axis counts in the browser's zone: 3 h ticks on round local hours, labelled with
    # the local time (the day at local midnight).
    def local_ticks(self):
        ticks = self.driver.execute_script("""
            const card = [...document.querySelectorAll('.device')].find((e) => e.dataset.device === 'room');
            return Chart.getChart(card.querySelector('canvas')).scales.x.ticks.map((t) => [t.value, t.label]);
        """)
        check(len(ticks) >= 3, f"only {len(ticks)} ticks: {ticks}")
        for value, label in ticks:
            local = time.gmtime(value // 1000 + BROWSER_TZ_OFFSET_S)
            check(value % 1000 == 0 and (local.tm_hour % 3, local.tm_min, local.tm_sec) == (0, 0, 0),
                  f"tick {value} ({label!r}) is not on a round 3 h of {BROWSER_TZ}")
            label = " ".join(label.replace("\u202f", " ").split())
            if local.tm_hour == 0:
                check(str(local.tm_mday) in label.split(), f"midnight tick {label!r} not the day")
            else:
                expected = f"{(local.tm_hour + 11) % 12 + 1:02d}:00 {'AM' if local.tm_hour < 12 else 'PM'}"
                check(label == expected, f"tick {value} labelled {label!r}, not {expected!r}")

    def hostile_name(self):
        c = card(self.driver, HOSTILE)
        check(c is not None, "no card for the hostile file name")
        check(c["name"] == HOSTILE, f"the name shows as {c['name']!r}")
        check(c["values"] == ["12.3456", NO_READING], f"its values show as {c['values']}")
        # Its name went through the address of its readings and back.
        points = chart(self.driver, HOSTILE)["sets"][0]
        check(len([y for _, y in points if y == 12.3456]) == 11, f"its chart holds {points}")
        check(self.driver.execute_script("return document.querySelectorAll('img').length") == 0,
              "an <img> element made it into the page")
        self.check_clean()

    def check_clean(self):
        alerts = self.driver.execute_script("return window.__alerts")
        check(alerts == [], f"alert() was called: {alerts}")
        violations = self.driver.execute_script("return window.__violations")
        check(violations == [], f"CSP violations: {violations}")
        log = [e["message"] for e in self.driver.get_log("browser")]
        csp = [m for m in log if "Content Security Policy" in m]
        check(not csp, f"CSP messages in the console: {csp}")
        # A script that failed (an import that does not resolve, an exception) says so there.
        thrown = [m for m in log if "Uncaught" in m]
        check(not thrown, f"script errors in the console: {thrown}")
        names = self.driver.execute_script(
            "return performance.getEntriesByType('resource').map((e) => e.name)")
        other = [n for n in names if not n.startswith(self.programs.base + "/")]
        check(not other, f"requests to other origins: {other}")

    # The exporter stops; a reading comes while it is away, another once it is back: the page
    # shows the first (loaded again on reconnecting) and the second (live).
    def restart(self):
        self.programs.stop_exporter()
        wait_for("the page noticing the lost exporter", RECONNECT_BOUND_S,
                 lambda: card(self.driver, "room")["link"] == "lost")
        away = max(int(time.time()), self.room_times[-1] + 1)
        self.append_room(away, 25.1111, 7.2222)
        self.programs.start_exporter()
        wait_shown(self.driver, "room", away, ["25.1111", "7.2222"], RECONNECT_BOUND_S)
        wait_for("the reading from the time away in the chart", SHOW_BOUND_S,
                 lambda: [away * 1000, 25.1111] in chart(self.driver, "room")["sets"][0])
        wait_for("the page live again", SHOW_BOUND_S,
                 lambda: card(self.driver, "room")["link"] == "live")
        back = self.room_times[-1] + 1
        self.append_room(back, 25.3333, 7.4444)
        wait_shown(self.driver, "room", back, ["25.3333", "7.4444"])
        # The window was loaded again from the new exporter: the earlier run is still there.
        values = [y for _, y in chart(self.driver, "room")["sets"][0] if y is not None]
        check(35.1234 in values, "the chart lost the earlier readings after the restart")

    # ---- What the page says, and how a screen reader hears it ----

    def js_chart(self, device, body):
        """Runs `body` (JavaScript) with `chart` set to the Chart of the device's card."""
        return self.driver.execute_script(
            "const card = [...document.querySelectorAll('.device')]"
            ".find((e) => e.dataset.device === arguments[0]);"
            "const chart = card && Chart.getChart(card.querySelector('canvas'));" + body, device)

    # The host's name (--host) in the title, beside the window, and in the header.
    def host_named(self):
        check(self.driver.title == f"templog · {HOST} · 24h", f"the title is {self.driver.title!r}")
        h1 = self.driver.execute_script("return document.querySelector('h1').textContent")
        check(h1 == f"templog · {HOST}", f"the header reads {h1!r}")

    # The axis names its zone: the browser's, with its offset from UTC; so does the table.
    def zone_named(self):
        # Chromium's zone database has the older name of the same zone.
        wants = [f"Time ({zone}, UTC+05:30)" for zone in (BROWSER_TZ, "Asia/Calcutta")]
        axis = self.js_chart("room", "const t = chart.options.scales.x.title;"
                             "return t.display ? t.text : null;")
        check(axis in wants, f"the time axis is titled {axis!r}, not {wants[0]!r}")
        head = self.driver.execute_script(
            "return document.querySelector('.device .time-head').textContent")
        check(head == axis, f"the table's time column is headed {head!r}")

    # A sensor without a value reads "no reading", with no unit after it, on the screen and in
    # the accessibility tree.
    def no_reading(self):
        c = card(self.driver, HOSTILE)
        check(c["readings"] == ["Sensor 0 12.3456 °C", f"Sensor 1 {NO_READING}"],
              f"the readings show as {c['readings']}")
        # What a screen reader reads, in order: the texts of the tree that are not ignored.
        # Chromium's accessibility tree follows the document a step behind.
        def heard_in_order():
            nodes = self.driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
            by_id = {n["nodeId"]: n for n in nodes}
            said = []

            def read(node):
                if ax_role(node) == "StaticText":
                    if not node.get("ignored"):
                        said.append(" ".join(ax_name(node).split()))
                    return
                for k in node.get("childIds", []):
                    if k in by_id:
                        read(by_id[k])
            read(nodes[0])
            after = [said[i + 1:i + 3] for i in range(len(said) - 1) if said[i] == "Sensor 1"]
            if [NO_READING] in [a[:1] for a in after]:
                return said
            raise Failure(f"a screen reader hears no 'Sensor 1, {NO_READING}': {after}")
        said = wait_for("the reading in the accessibility tree", SHOW_BOUND_S, heard_in_order)
        heard = [said[i + 1] if i + 1 < len(said) else "" for i, t in enumerate(said)
                 if t == NO_READING]
        check("°C" not in heard, f"a unit is read after {NO_READING!r}: {heard}")

    # A legend names both lines, and sensor 1's line (and its mark on the card) is dashed.
    def legend_and_dash(self):
        got = self.js_chart("room", """
            return {legend: chart.options.plugins.legend.display,
                    items: chart.legend.legendItems.map((i) => [i.text, i.lineDash || []]),
                    dashes: chart.data.datasets.map((d) => d.borderDash || []),
                    mark: getComputedStyle(card.querySelectorAll('.label')[1], '::before')
                        .borderTopStyle};""")
        check(got["legend"] is True, f"no legend: {got}")
        check([t for t, _ in got["items"]] == ["Sensor 0", "Sensor 1"], f"the legend: {got}")
        check(got["dashes"][0] == [] and got["dashes"][1], f"the lines' dashes: {got}")
        check(got["items"][1][1] == got["dashes"][1], f"the legend's dash is not the line's: {got}")
        check(got["mark"] == "dashed", f"sensor 1's mark on the card is {got['mark']!r}")

    # Without ?window, the smallest window that holds the current runs (all younger than an
    # hour here).
    def default_window(self):
        self.driver.get(self.programs.base + "/")
        wait_for("the page's first load", SHOW_BOUND_S,
                 lambda: self.driver.execute_script("return document.body.dataset.loaded"))
        current = self.driver.execute_script(
            "return document.querySelector('#windows a[aria-current=\"true\"]').dataset.window")
        check(current == "1h", f"the window chosen is {current}, not 1h")
        span = self.js_chart("room", "return chart.options.scales.x.max - chart.options.scales.x.min;")
        check(abs(span - 3600 * 1000) < 5000, f"the axis spans {span} ms, not 1 h")
        check(self.driver.title.endswith("· 1h"), f"the title is {self.driver.title!r}")
        self.open_page("24h")

    def open_table(self, device):
        """Opens the device's table view from the keyboard: its summary focused, Enter."""
        from selenium.webdriver.common.keys import Keys
        summary = self.driver.execute_script(
            "const card = [...document.querySelectorAll('.device')]"
            ".find((e) => e.dataset.device === arguments[0]);"
            "const s = card.querySelector('summary'); s.focus(); return s;", device)
        check(self.driver.execute_script("return document.activeElement === arguments[0]",
                                         summary), "the table's summary takes no focus")
        if not self.driver.execute_script("return arguments[0].parentElement.open", summary):
            summary.send_keys(Keys.ENTER)
        wait_for("the table view open", SHOW_BOUND_S, lambda: self.driver.execute_script(
            "return arguments[0].parentElement.open", summary))

    def shown_table(self, device, decimal="."):
        """Waits until the open table view of `device` holds its rows (the page fills it in the
        toggle event after the open, a task later); then checks that they are the chart's
        points, read in the same instant as the rows."""
        def filled():
            got = self.js_chart(device, self.TABLE_AND_CHART)
            if got["rows"]:
                return got
            raise Failure(f"the table reads {got['rows']}")
        got = wait_for(f"{device}'s table filled", SHOW_BOUND_S, filled)
        want = self.chart_rows(got["sets"], decimal)
        check(got["rows"] == want, f"the table ({len(got['rows'])} rows) is not the chart's "
              f"points ({len(want)}): first {got['rows'][:3]} vs {want[:3]}")
        return want

    TABLE_AND_CHART = """
        const rows = [...card.querySelectorAll('tbody tr')].map((r) =>
            [Number(r.dataset.time), ...[...r.cells].slice(1).map((c) => c.textContent)]);
        return {rows, sets: chart.data.datasets.map((d) => d.data.map((p) => [p.x, p.y]))};
    """

    @staticmethod
    def chart_rows(sets, decimal="."):
        """The rows a table of the chart's points holds: each time with a value, both values."""
        rows = {}
        for i, points in enumerate(sets):
            for x, y in points:
                if y is not None:
                    rows.setdefault(x, [NO_READING, NO_READING])[i] = f"{y:.4f}".replace(".", decimal)
        return [[x] + rows[x] for x in sorted(rows)]

    # The table view, the chart's text alternative: the same points and values, reached from
    # the keyboard; in the accessibility tree a table with its caption.
    def table_view(self):
        self.open_table("room")
        want = self.shown_table("room")
        check(len(want) > 200, f"only {len(want)} rows expected")
        # Chromium's accessibility tree follows the document a step behind.
        caption = "Readings of room in the chosen window"

        def in_tree():
            tables = [ax_name(n) for n in ax_tree(self.driver) if ax_role(n) == "table"]
            if caption in tables:
                return True
            raise Failure(f"tables in the tree: {tables}")
        wait_for("the table in the accessibility tree", SHOW_BOUND_S, in_tree)

    # "download CSV": the window's log lines, every one, time as ISO 8601 and Unix, an empty
    # cell for a missing value.
    def csv_download(self):
        link = self.driver.execute_script(
            "const a = [...document.querySelectorAll('.device')]"
            ".find((e) => e.dataset.device === 'room').querySelector('a.csv');"
            "return [a.textContent, a.href];")
        check(link[0] == "download CSV", f"the link reads {link[0]!r}")
        status, headers, body = get(link[1])
        check(status == 200, f"{link[1]}: {status}")
        check(headers["Content-Type"].startswith("text/csv"), f"type {headers['Content-Type']}")
        check("attachment" in (headers["Content-Disposition"] or ""), "not a download")
        query = urllib.parse.parse_qs(urllib.parse.urlparse(link[1]).query)
        since, until = int(query["since"][0]), int(query["until"][0])
        check(abs(until - since - DAY_S) <= 2, f"the link's window is {since}..{until}")
        want = [["time", "unix_time", "sensor_0", "sensor_1"]]
        for path in sorted(glob.glob(os.path.join(self.programs.logs, "room-*.log"))):
            with open(path) as f:
                for l in f.read().splitlines():
                    t, v0, v1 = l.split("\t")
                    if since <= int(t) <= until:
                        want.append([time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(t))), t] +
                                    ["" if v == "-300.0000" else v for v in (v0, v1)])
        rows = list(csv.reader(io.StringIO(body.decode())))
        check(len(want) > 1000, f"only {len(want)} lines of the log in the window")
        check(rows == want, f"the CSV ({len(rows)} rows) is not the log's {len(want)} lines: "
              f"{rows[:3]} ... {rows[-2:]} vs {want[:3]} ... {want[-2:]}")

    # In de-DE, the cards, the axis, the tooltips and the table use the same decimal comma.
    def german_numbers(self):
        self.driver.execute_cdp_cmd("Emulation.setLocaleOverride", {"locale": "de-DE"})
        try:
            self.open_page("24h")
            c = card(self.driver, HOSTILE)
            check(c["values"] == ["12,3456", NO_READING], f"the card shows {c['values']}")
            got = self.js_chart(HOSTILE, """
                return {ticks: chart.scales.y.ticks.map((t) => t.label),
                        tip: chart.options.plugins.tooltip.callbacks.label(
                            {dataset: {label: 'Sensor 0'}, parsed: {y: 12.3456}})};""")
            check(any("," in t for t in got["ticks"]) and not any("." in t for t in got["ticks"]),
                  f"the axis ticks read {got['ticks']}")
            check(got["tip"] == "Sensor 0: 12,3456 °C", f"the tooltip reads {got['tip']!r}")
            self.open_table(HOSTILE)
            self.shown_table(HOSTILE, ",")
        finally:
            self.driver.execute_cdp_cmd("Emulation.setLocaleOverride", {})
            self.open_page("24h")

    def favicon(self):
        status, headers, body = get(self.programs.base + "/favicon.ico")
        check(status == 200 and headers["Content-Type"] == "image/svg+xml" and b"<svg" in body,
              f"/favicon.ico: {status} {headers['Content-Type']}")
        icon = self.driver.execute_script(
            "const l = document.querySelector('link[rel=icon]'); return l && l.href;")
        check(icon and get(icon)[0] == 200, f"the page's icon: {icon}")

    def announced(self):
        return self.driver.execute_script("return document.getElementById('announce').textContent")

    # axe-core finds nothing in the card view, a table open.
    def no_axe_violation(self):
        wait_for("sim's card", SHOW_BOUND_S, lambda: card(self.driver, "sim"))
        self.open_table("sim")
        found = axe_violations(self.driver)
        check(found == [], f"axe-core: {found}")

    # ---- Stopped, stalled, cut off ----

    # The exporter goes away while a logger runs on: the page says "connection lost", greys
    # the values, and leaves every device's state as it was, for longer than three periods.
    def unreachable(self):
        wait_for("lab running on the page", SHOW_BOUND_S,
                 lambda: card(self.driver, "lab")["state"] == "running")
        before = self.driver.execute_script(
            "return [...document.querySelectorAll('.device')].map((e) => "
            "[e.dataset.device, e.querySelector('.state').dataset.state]);")
        last = card(self.driver, "lab")["time"]
        # Every announcement from here on: a device's own may follow the connection's.
        self.driver.execute_script(
            "window.announced = [];"
            "new MutationObserver(() => window.announced.push("
            "document.getElementById('announce').textContent))"
            ".observe(document.getElementById('announce'), {childList: true, characterData: true,"
            " subtree: true});")
        self.programs.stop_exporter()
        wait_for("the page noticing the lost exporter", RECONNECT_BOUND_S,
                 lambda: card(self.driver, "lab")["link"] == "lost")
        link = self.driver.execute_script("return document.getElementById('link').textContent")
        check(link.startswith("connection lost"), f"the page says {link!r}")
        # lab's period is 1 s: five without a reading.
        wait_for("five seconds without a reading", RECONNECT_BOUND_S,
                 lambda: time.time() - last > 5)
        after = self.driver.execute_script(
            "return [...document.querySelectorAll('.device')].map((e) => "
            "[e.dataset.device, e.querySelector('.state').dataset.state]);")
        check(after == before, f"states changed while the exporter was away: {before} -> {after}")
        opacity = self.driver.execute_script(
            "return Number(getComputedStyle(document.querySelector('.values')).opacity)")
        check(opacity < 1, f"the values are not greyed (opacity {opacity})")
        said = self.driver.execute_script("return window.announced")
        check(any("lost" in t for t in said), f"the live region said {said!r}")
        self.programs.start_exporter()
        wait_for("the page live again", RECONNECT_BOUND_S,
                 lambda: card(self.driver, "lab")["link"] == "live")
        wait_for("lab's readings again", SHOW_BOUND_S,
                 lambda: card(self.driver, "lab")["time"] > last)
        said = self.driver.execute_script("return window.announced")
        check(any("back" in t for t in said), f"the live region said {said!r}")

    # A log held (flock) as templog holds it, with no reading for three periods: stalled.
    # Its lock let go without an end notice: stopped, on the page and on /metrics.
    def stalled_then_stopped(self):
        now = int(time.time())
        path = os.path.join(self.programs.logs, run_name("held", now - 2))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            for t in (now - 2, now - 1, now):
                os.write(fd, line(t, 10.5, 2.25).encode())
            wait_shown(self.driver, "held", now, ["10.5000", "2.2500"])
            c = wait_for("held shown as stalled", SHOW_BOUND_S, lambda: (lambda c: c["state"] ==
                         "stale" and c)(card(self.driver, "held")))
            check(c["state_text"] == "stalled: no reading for three periods",
                  f"stalled reads {c['state_text']!r}")
            wait_metric(self.programs.base, "templog_run_stopped", "held", "0")
        finally:
            os.close(fd)
        c = wait_for("held shown as stopped", SHOW_BOUND_S, lambda: (lambda c: c["state"] ==
                     "stopped" and c)(card(self.driver, "held")))
        check(c["state_text"] == "stopped", f"stopped reads {c['state_text']!r}")
        wait_metric(self.programs.base, "templog_run_stopped", "held", "1")

    # templog itself stopped (SIGTERM, as systemctl stop does): stopped, not stalled nor
    # ended, and the live region says so.
    def logger_stopped(self):
        wait_for("lab running", SHOW_BOUND_S,
                 lambda: card(self.driver, "lab")["state"] == "running")
        self.lab.send_signal(signal.SIGTERM)
        self.lab.wait(START_BOUND_S)
        c = wait_for("lab shown as stopped", SHOW_BOUND_S, lambda: (lambda c: c["state"] ==
                     "stopped" and c)(card(self.driver, "lab")))
        check(c["state_text"] == "stopped", f"stopped reads {c['state_text']!r}")
        wait_for("the live region saying so", SHOW_BOUND_S,
                 lambda: self.announced() == "lab: stopped")
        status = [n for n in ax_tree(self.driver) if ax_role(n) == "status"]
        check(status and ax_property(status[0], "live") == "polite",
              f"no polite live region in the tree: {status}")
        wait_metric(self.programs.base, "templog_run_stopped", "lab", "1")
        check(metric(self.programs.base, "templog_run_ended", "lab") == "0",
              "/metrics: templog_run_ended of a stopped logger is not 0")

    # ---- The page's files ----

    # From the build tree with nothing but --listen and a folder: the files built in, the
    # page live. A --web-root folder serves its own files in their place.
    def built_in(self):
        base = self.programs.start_other_exporter("builtin", [])
        for url, name in [("/", "index.html"), ("/static/style.css", "style.css")] + [
                (f"/static/{m}.js", f"{m}.js") for m in SCRIPT_MODULES]:
            status, _, body = get(base + url)
            with open(os.path.join(WEB_SOURCES, name), "rb") as f:
                check(status == 200 and body == f.read(), f"{url}: {status}, not {name}")
        self.driver.get(base + "/?window=24h")
        wait_for("the built-in page's first load", SHOW_BOUND_S,
                 lambda: self.driver.execute_script("return document.body.dataset.loaded"))
        t, logged = last_data_line(self.room_log)
        wait_shown(self.driver, "room", t, [shown_text(v) for v in logged])
        root = os.path.join(self.work, "root")
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write("<!DOCTYPE html><title>its own</title>\n")
        other = self.programs.start_other_exporter("webroot", ["--web-root", root])
        check(get(other + "/")[2] == b"<!DOCTYPE html><title>its own</title>\n",
              "--web-root's index.html is not served")
        self.open_page("24h")

    # A sensor named with --sensor-name: the name on its card, in its legend and in the table's
    # head, the other sensor keeping its number.
    def named_sensor(self):
        base = self.programs.start_other_exporter(
            "named", ["--sensor-name", "room:1=Freezer", "--chartjs", self.args.chartjs])
        self.driver.get(base + "/?window=24h")
        wait_for("the named page's first load", SHOW_BOUND_S,
                 lambda: self.driver.execute_script("return document.body.dataset.loaded"))
        t, logged = last_data_line(self.room_log)
        wait_shown(self.driver, "room", t, [shown_text(v) for v in logged])
        c = card(self.driver, "room")
        check([r.split(" ")[0] for r in c["readings"]] == ["Sensor", "Freezer"],
              f"the readings show as {c['readings']}")
        legend = self.js_chart("room", "return chart.data.datasets.map((d) => d.label);")
        check(legend == ["Sensor 0", "Freezer"], f"the legend reads {legend}")
        head = self.driver.execute_script(
            "return [...document.querySelectorAll('.device .sensor-head')].map((e) => e.textContent)")
        check("Freezer (°C)" in head, f"the table's heads are {head}")
        self.open_page("24h")

    # Limits set with --limit: a band behind the sensor's line, and a reading outside them marked
    # on the card in words and on the chart as a dot of the alert colour; a sensor without limits
    # shows neither.
    def limits_shown(self):
        t, logged = last_data_line(self.room_log)
        high = float(logged[0]) - 1
        base = self.programs.start_other_exporter(
            "limits", ["--limit", f"room:0=..{high:.1f}", "--limit", "room:1=-100..100",
                       "--chartjs", self.args.chartjs])
        self.driver.get(base + "/?window=24h")
        wait_for("the page with limits", SHOW_BOUND_S,
                 lambda: self.driver.execute_script("return document.body.dataset.loaded"))
        wait_shown(self.driver, "room", t, [shown_text(v) for v in logged])
        words = self.driver.execute_script(
            "const card = [...document.querySelectorAll('.device')].find((e) => e.dataset.device === 'room');"
            "return [...card.querySelectorAll('.limit')].map((e) => e.hidden ? null : e.textContent);")
        check(words[0] is not None and words[0].startswith("above its limit of") and words[1] is None,
              f"the limits read {words}")
        marks = self.js_chart("room", """
            const ds = chart.getDatasetMeta(0).data;
            const last = ds.length - 1;
            return {limits: chart.$limits, radius: ds[last].options.radius,
                    colour: ds[last].options.backgroundColor,
                    other: chart.getDatasetMeta(1).data.map((p) => p.options.radius)
                        .filter((r) => r === 3).length};""")
        check(marks["limits"][0] == {"low": None, "high": round(high, 1)} and
              marks["limits"][1] == {"low": -100, "high": 100}, f"the chart's limits are {marks}")
        check(marks["radius"] == 3 and marks["colour"] == "#c92a2a" and marks["other"] == 0,
              f"the reading above the limit is not marked: {marks}")
        plain = card(self.driver, "sim")
        check(plain is None or all("limit" not in r for r in plain["readings"]),
              f"a device without limits shows one: {plain}")
        self.open_page("24h")

    # Without Chart.js: one warning at the start, and the page says what to install, its
    # cards still there.
    def without_chartjs(self):
        base = self.programs.start_other_exporter(
            "nochart", ["--chartjs", os.path.join(self.work, "no-chart.js")])
        self.driver.get(base + "/?window=24h")
        wait_for("the page's first load", SHOW_BOUND_S,
                 lambda: self.driver.execute_script("return document.body.dataset.loaded"))
        notice = self.driver.execute_script(
            "const n = document.getElementById('no-chart'); return n.hidden ? null : n.textContent")
        check(notice and "sudo apt-get install libjs-chart.js" in " ".join(notice.split()),
              f"the page's notice: {notice!r}")
        c = card(self.driver, HOSTILE)
        check(c and c["values"] == ["12.3456", NO_READING], f"the card without charts: {c}")
        warnings = [l for l in self.programs.read("nochart.err").splitlines() if "Chart.js" in l]
        check(len(warnings) == 1 and "libjs-chart.js" in warnings[0],
              f"the exporter's warnings about Chart.js: {warnings}")
        self.open_page("24h")

    def phone(self):
        self.driver.set_window_size(360, 800)

        # The charts follow the narrower screen a few frames later.
        def fits():
            wide, screen = self.driver.execute_script(
                "return [document.documentElement.scrollWidth, innerWidth]")
            check(screen <= 360 and wide <= screen,
                  f"the page is {wide} px wide on a {screen} px screen")
            return True
        wait_for("the page fitting 360 px", SHOW_BOUND_S, fits)
        self.screenshot("page-phone.png")
        self.driver.set_window_size(1280, 1000)

    # The hook sees a violation when one happens: an image from another port is refused.
    def hook_sees_violations(self):
        self.driver.execute_script(
            "const i = document.createElement('img'); i.src = arguments[0]; "
            "document.body.appendChild(i);", f"http://127.0.0.1:{free_port()}/x.png")
        wait_for("the CSP violation of the test's own image", SHOW_BOUND_S,
                 lambda: self.driver.execute_script("return window.__violations.length"))

    def run(self):
        os.makedirs(self.args.out, exist_ok=True)
        for old in glob.glob(os.path.join(self.args.out, "*.png")):
            os.remove(old)
        try:
            self.write_logs()
            self.logger, self.sim_log = self.programs.start_logger("sim", ["--polls", "6"])
            # A logger that runs on (a 1 s period) until the test stops it.
            self.lab, _ = self.programs.start_logger("lab", [])
            self.programs.start_exporter()
            self.driver = start_browser(self.args, self.work)
            self.open_page("24h")
        except Exception as e:
            print(f"FAIL start: {e}", flush=True)
            self.screenshot("failed-start.png")
            self.dump()
            return 1
        self.case("the log's last line, four decimals", self.last_line)
        self.case("a new line without a reload", self.live_line)
        self.case("a device that comes later", self.late_device)
        self.case("a gap after a silence", self.gap_after_silence)
        self.case("24 h of a 30-day log", self.day_of_month)
        self.case("windows in the URL", self.windows)
        self.case("the default window holds the run", self.default_window)
        self.case("time in the browser's zone", self.local_ticks)
        self.case("the axis names the zone", self.zone_named)
        self.case("the host in the title and header", self.host_named)
        self.case("a hostile file name is text", self.hostile_name)
        self.case("a missing value reads 'no reading'", self.no_reading)
        self.case("a legend, sensor 1 dashed", self.legend_and_dash)
        self.case("the table view is the chart's data", self.table_view)
        self.case("the CSV is the log's lines in the window", self.csv_download)
        self.case("de-DE: one number format", self.german_numbers)
        self.case("a favicon", self.favicon)
        self.case("axe-core: no violation in the card view", self.no_axe_violation)
        self.screenshot("page.png")
        self.case("the exporter unreachable: connection lost", self.unreachable)
        self.case("the exporter restarts", self.restart)
        self.case("a new run after the end", self.new_run)
        self.case("stalled while the lock is held, then stopped", self.stalled_then_stopped)
        self.case("templog stopped: stopped, announced", self.logger_stopped)
        self.screenshot("page-states.png")
        self.case("the built-in page, no --web-root", self.built_in)
        self.case("a named sensor", self.named_sensor)
        self.case("limits: a band, a reading above marked", self.limits_shown)
        self.case("without Chart.js: one warning, the page says so", self.without_chartjs)
        self.case("a phone-sized screen", self.phone)
        self.case("nothing ran, nothing left 127.0.0.1", self.check_clean)
        self.case("the test's CSP hook works", self.hook_sees_violations)
        if self.failures:
            self.dump()
        print(f"{len(self.failures)} failed; screenshots in {self.args.out}")
        return 1 if self.failures else 0

    def dump(self):
        for name in sorted(os.listdir(self.work)):
            if name.endswith(".err") or name == "chromedriver.log":
                text = self.programs.read(name)
                if text.strip():
                    print(f"--- {name} (end)\n{text[-3000:]}")

    def close(self):
        if self.driver:
            try:
                self.driver.quit()
            except Exception:
                pass
        self.programs.stop_all()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--export", required=True)
    p.add_argument("--templog", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--web-root", help="the page's files (default: those built in)")
    p.add_argument("--chartjs", default="/usr/share/javascript/chart.js/chart.min.js")
    p.add_argument("--out", required=True, help="folder for the screenshots")
    p.add_argument("--chromium")
    p.add_argument("--chromedriver")
    args = p.parse_args()
    run = Run(args)
    started = time.monotonic()
    try:
        status = run.run()
    finally:
        run.close()
    print(f"took {time.monotonic() - started:.1f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())
