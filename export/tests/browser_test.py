#!/usr/bin/python3
"""templog-export's live page in a real headless Chromium, the way a person sees it.

    /usr/bin/python3 export/tests/browser_test.py --export build/export/templog-export \\
        --templog build/templog --sim build/templog-sim --web-root export/web --out DIR

templog runs against templog-sim into a followed folder beside log files the test writes itself
(a 30-day earlier run, a current run it appends to, a file with a hostile name); templog-export
serves them on 127.0.0.1; Chromium (Debian's chromium and chromium-driver, driven by
python3-selenium, which only /usr/bin/python3 sees) opens the page. What the page shows is read
back from the page: the values' text, the chart's data through Chart.getChart. Every wait is
bounded; the screenshots (desktop and phone width) are saved in DIR. Nothing but 127.0.0.1 is
contacted: Chromium's own background traffic is switched off and its host resolver refuses
every name.
"""

import argparse
import glob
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
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError:
    sys.exit("browser_test: python3-selenium is missing for " + sys.executable +
             " (sh scripts/install-deps.sh browser; run with /usr/bin/python3)")

HOSTILE = "<img src=x onerror=alert(1)>"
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
        argv = [self.args.export, "--listen", f"127.0.0.1:{self.port}",
                "--web-root", self.args.web_root, "--chartjs", self.args.chartjs, self.logs]
        env = dict(os.environ, no_proxy="*", NO_PROXY="*")
        self.exporter = self.spawn(argv, f"export{self.exports}", env=env)

        def answers():
            if self.exporter.poll() is not None:
                raise Failure(f"templog-export ended with status {self.exporter.returncode}: " +
                              self.read(f"export{self.exports}.err"))
            try:
                return get_json(self.base + "/api/v1/devices")
            except OSError:
                return None
        wait_for("templog-export answering", START_BOUND_S, answers)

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
    """The page's text for a value as the log has it: the same four decimals, '–' for none."""
    return "–" if logged == "-300.0000" else logged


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
        # Running, or already silent for three of its one-second periods; no longer ended.
        wait_for("the new run shown as not ended", SHOW_BOUND_S,
                 lambda: card(self.driver, "sim")["state"] in ("running", "stale"))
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
        wait_shown(self.driver, "room", missing, ["23.4567", "–"])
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
        for times, v in ((current, 9.8765), (earlier, 8.5)):
            made = os.path.join(self.work, "late.log")
            with open(made, "w") as f:
                f.write("".join(line(t, v, -300) for t in times))
            os.rename(made, os.path.join(self.programs.logs, run_name("late", times[0])))
        wait_shown(self.driver, "late", current[-1], ["9.8765", "–"])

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
        check(c["values"] == ["12.3456", "–"], f"its values show as {c['values']}")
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
        self.case("time in the browser's zone", self.local_ticks)
        self.case("a hostile file name is text", self.hostile_name)
        self.screenshot("page.png")
        self.case("the exporter restarts", self.restart)
        self.case("a new run after the end", self.new_run)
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
    p.add_argument("--web-root", required=True)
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
