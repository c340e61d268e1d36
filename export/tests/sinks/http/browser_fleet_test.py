#!/usr/bin/python3
"""templog-export's page over a folder of 1,000 devices, in a real headless Chromium.

    /usr/bin/python3 export/tests/sinks/http/browser_fleet_test.py --export build/export/templog-export \\
        --out DIR

The test writes the folder itself: 1,000 devices with an hour of readings at 5 s each, the
running ones appended to every 5 s under the lock templog holds (flock), one stalled (its lock
held, no reading for minutes), one ended on a communication error (templog's end notice), one
above its --limit. templog-export serves it on 127.0.0.1; Chromium (Debian's chromium and
chromium-driver through python3-selenium) opens the page, and what the page shows is read back
from it. Every check waits, with a generous bound, for the element it reads, then asserts. The
sizes (the JavaScript heap, from Chrome's Performance metrics, and the requests of the first
view, from the Resource Timing buffer) are asserted; times are not (bench/page_bench.py
measures them). A screenshot of the list is kept in DIR.
"""

import argparse
import fcntl
import os
import re
import resource
import shutil
import signal
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402  (the helpers of the page's own test)

HOST = "fleet-host"
PERIOD_S = 5
HOUR_S = 3600
# Bounds of the waits: generous for a busy 2-core machine (the exporter reads 1,000 logs at
# its start, Chromium draws a list of them); none stands in for a condition.
START_BOUND_S = 120
SHOW_BOUND_S = 60
# What the first view may cost.
HEAP_MAX_BYTES = 150 * 1024 * 1024
REQUESTS_MAX = 60
# Rows in view that open their charts by themselves at once, at most (the page's
# auto_open_max).
AUTO_OPEN_MAX = 3
# Installed before the page's own script: room for every request in the Resource Timing
# buffer (250 by default, which would hide a page making a thousand).
HOOK = "performance.setResourceTimingBufferSize(100000);"


def device_name(i):
    return f"dev{i:04d}"


def value(t, i, sensor):
    return (20 + i % 7 + 0.5 * ((t // 60 + i) % 9)) if sensor == 0 else 5 + (i % 3) * 0.25


class Fleet:
    """A followed folder of n devices: the logs of an hour, the running ones kept running (a
    reading every PERIOD_S under their held lock) until stop(); `stalled`, `ended` and `above`
    name the devices that need attention, and `limit` is the exporter's --limit for `above`."""

    def __init__(self, folder, n, now=None):
        self.folder = folder
        self.n = n
        self.now = int(now or time.time())
        self.stalled = device_name(n * 7 // 10) if n > 2 else None
        self.ended = device_name(n * 3 // 10) if n > 2 else None
        self.above = device_name(n * 9 // 10) if n > 2 else None
        self.limit = [f"{self.above}:0=..25"] if self.above else []
        self.fds = {}  # the running (and the stalled) logs, held as templog holds them
        self.stop_flag = threading.Event()
        self.thread = None
        self.write()

    def write(self):
        # One descriptor a held log, beside the test's own.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = self.n + 256
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, want)), hard))
        start = self.now - HOUR_S
        for i in range(self.n):
            name = device_name(i)
            path = os.path.join(self.folder, bt.run_name(name, start))
            end = self.now
            if name == self.stalled:
                end = self.now - 300
            elif name == self.ended:
                end = self.now - 600
            text = "".join(bt.line(t, 30.0 if name == self.above else value(t, i, 0),
                                   value(t, i, 1)) for t in range(start, end + 1, PERIOD_S))
            if name == self.ended:
                text += "Exit on communication error\n"
            with open(path, "w") as f:
                f.write(text)
            if name != self.ended:
                fd = os.open(path, os.O_WRONLY | os.O_APPEND)
                fcntl.flock(fd, fcntl.LOCK_EX)
                self.fds[name] = fd

    def start(self):
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    # Each device's reading comes at its own moment of the period, as loggers started one by
    # one would write them: a tenth of a second's share of the devices at a time.
    def run(self):
        slices = PERIOD_S * 10
        next_t = self.now + PERIOD_S
        k = 0
        while not self.stop_flag.wait(max(0, next_t + k / 10 - time.time())):
            t = int(time.time())
            for i in range(k, self.n, slices):
                name = device_name(i)
                if name in self.fds and name != self.stalled:
                    os.write(self.fds[name], bt.line(
                        t, 30.0 if name == self.above else value(t, i, 0),
                        value(t, i, 1)).encode())
            k += 1
            if k == slices:
                k = 0
                next_t += PERIOD_S

    def stop(self):
        self.stop_flag.set()
        if self.thread:
            self.thread.join(30)
        for fd in self.fds.values():
            os.close(fd)
        self.fds = {}


def start_exporter(programs, fleet, tag="export", extra=()):
    """templog-export over the fleet's folder; waits until it lists every device with a
    reading."""
    argv = [programs.args.export, "--listen", f"127.0.0.1:{programs.port}", "--host", HOST,
            "--chartjs", programs.args.chartjs] + \
        [a for l in fleet.limit for a in ("--limit", l)] + list(extra) + [programs.logs]
    child = programs.start_one(argv, tag, programs.base)

    def all_read():
        body = bt.get_json(programs.base + "/api/v1/devices")
        return len([d for d in body["devices"] if d["last"]]) == fleet.n
    bt.wait_for(f"templog-export reading all {fleet.n} logs", START_BOUND_S, all_read)
    return child


# What a screen reader reads of the summary line: its text without what is hidden from it.
SPOKEN = """
const line = arguments[0] || document.getElementById('summary');
if (!line || line.hidden) return null;
const copy = line.cloneNode(true);
copy.querySelectorAll('[aria-hidden="true"]').forEach((e) => e.remove());
return copy.textContent;
"""
# The page's status elements (which a screen reader says whole when they change): each one's
# spoken text.
STATUSES = "return [...document.querySelectorAll('[role=status]')].map((e) => " \
    "(" + "function() {" + SPOKEN.replace("arguments[0]", "e") + "})())"
# The rows whose chart, table and CSV are open, and the charts' readings asked for so far.
OPENED = """
return {open: [...document.querySelectorAll('#list tbody tr.detail')].map(
            (tr) => tr.previousElementSibling.dataset.device),
        charts: [...document.querySelectorAll('#list tr.detail canvas')].filter(
            (c) => Chart.getChart(c) && Chart.getChart(c).data.datasets[0].data.length).length,
        readings: performance.getEntriesByType('resource').filter(
            (e) => e.name.includes('/api/v1/readings')).length};
"""

ROWS = """
return [...document.querySelectorAll('#list tbody tr[data-device]')].map((r) => ({
    name: r.dataset.device,
    state: r.querySelector('.state').dataset.state,
    values: [...r.querySelectorAll('.value-cell')].map((c) => c.innerText.replace(/\\s+/g, ' ')),
    spark: r.querySelectorAll('svg path').length,
}));
"""


def spoken_summary(driver):
    return driver.execute_script(SPOKEN)


def rows(driver):
    return driver.execute_script(ROWS)


def page_metrics(driver):
    driver.execute_cdp_cmd("Performance.enable", {})
    got = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
    return {m["name"]: m["value"] for m in got}


def requests_made(driver):
    """The requests of the page so far: its own document and every resource it fetched."""
    return driver.execute_script(
        "return [location.href].concat(performance.getEntriesByType('resource')"
        ".map((e) => e.name));")


def start_browser(args, work):
    driver = bt.start_browser(args, work)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": HOOK})
    return driver


class Run:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="templog-fleet-test.")
        self.programs = bt.Programs(args, self.work)
        self.driver = None
        self.fleet = None
        self.failures = []

    def case(self, name, body):
        started = time.monotonic()
        try:
            body()
            print(f"ok   {name} ({time.monotonic() - started:.1f} s)", flush=True)
        except Exception as e:
            self.failures.append(name)
            print(f"FAIL {name}: {e}", flush=True)
            if not isinstance(e, bt.Failure):
                traceback.print_exc()
            self.screenshot(f"fleet-failed-{len(self.failures)}.png")

    def screenshot(self, name):
        if self.driver:
            os.makedirs(self.args.out, exist_ok=True)
            self.driver.save_screenshot(os.path.join(self.args.out, name))

    # The summary line: the right counts, with the host, one sentence for a screen reader.
    def summary(self):
        want = f"{HOST}: 998 running, 1 stalled, 0 stopped, 1 ended."
        said = bt.wait_for("the summary line's counts", SHOW_BOUND_S,
                           lambda: (lambda s: s == want and s)(spoken_summary(self.driver)))
        bt.check(said == want, f"the summary reads {said!r}")
        links = self.driver.execute_script(
            "return [...document.querySelectorAll('#summary a')].map((a) => a.textContent)")
        bt.check(links == ["998 running", "1 stalled", "0 stopped", "1 ended"],
                 f"the summary's links are {links}")
        # One element, a status, holds the whole sentence.
        statuses = self.driver.execute_script(STATUSES)
        bt.check(want in statuses, f"the statuses read {statuses}")

    # The first view's cost: at most REQUESTS_MAX requests, a heap under HEAP_MAX_BYTES.
    def first_view_bounded(self):
        got = requests_made(self.driver)
        bt.check(len(got) <= REQUESTS_MAX,
                 f"{len(got)} requests for the first view: {got[:10]} ...")
        readings = [u for u in got if "/api/v1/readings" in u]
        bt.check(len(readings) <= AUTO_OPEN_MAX,
                 f"the list asked for {len(readings)} charts' readings")
        heap = page_metrics(self.driver)["JSHeapUsedSize"]
        bt.check(heap < HEAP_MAX_BYTES, f"JavaScript heap {heap / 1e6:.1f} MB")

    # The rows: a table with headers, those needing attention first, then name order.
    def attention_first(self):
        f = self.fleet
        want = [f.ended, f.stalled, f.above, "dev0000", "dev0001"]

        # The rows are drawn as the summary and the live readings come: waited for in order.
        def first_rows():
            r = rows(self.driver)
            names = [x["name"] for x in r[:5]]
            bt.check(names == want, f"the first rows are {names}")
            return r
        r = bt.wait_for("the list's rows in attention order", SHOW_BOUND_S, first_rows)
        bt.check([x["state"] for x in r[:3]] == ["ended", "stale", "running"],
                 f"their states are {[x['state'] for x in r[:3]]}")
        bt.check("above its limit" in r[2]["values"][0] and "Sensor 1" in r[2]["values"][1],
                 f"the row above its limit reads {r[2]['values']}")
        bt.check(all(x["spark"] == 2 for x in r[3:5]), f"the sparklines: {r[3:5]}")
        tree = bt.ax_tree(self.driver)
        heads = [bt.ax_name(n) for n in tree if bt.ax_role(n) == "columnheader"]
        bt.check(heads[:6] == ["Device", "State", "Newest reading", "First sensor",
                               "Second sensor", "Window"], f"the list's headers: {heads}")
        row_heads = [bt.ax_name(n) for n in tree if bt.ax_role(n) == "rowheader"]
        bt.check(row_heads[:2] == [f.ended, f.stalled], f"the rows' headers: {row_heads[:2]}")
        note = self.driver.execute_script("return document.getElementById('list-note').textContent")
        bt.check("shown as a list" in note, f"the list says {note!r}")

    # The filter box narrows the list by name and goes into the URL, which brings it back.
    def filter_by_name(self):
        box = self.driver.find_element("id", "filter")
        box.clear()
        box.send_keys("dev012")
        want = [f"dev012{k}" for k in range(10)]
        bt.wait_for("the filtered rows", SHOW_BOUND_S,
                    lambda: [x["name"] for x in rows(self.driver)] == want)
        url = self.driver.current_url
        bt.check("filter=dev012" in url, f"the URL is {url}")
        self.driver.find_element("css selector", "#order option[value=name]").click()
        bt.wait_for("the order in the URL", SHOW_BOUND_S,
                    lambda: "order=name" in self.driver.current_url)
        self.driver.get(self.driver.current_url)
        bt.wait_for("the filtered rows after a reload", SHOW_BOUND_S,
                    lambda: [x["name"] for x in rows(self.driver)] == want)
        kept = self.driver.execute_script(
            "return [document.getElementById('filter').value,"
            " document.getElementById('order').value]")
        bt.check(kept == ["dev012", "name"], f"after a reload the controls read {kept}")
        self.open("?window=1h")

    # A count of the summary is a link to those devices only.
    def state_link(self):
        bt.wait_for("the summary", SHOW_BOUND_S, lambda: spoken_summary(self.driver))
        self.driver.find_element("css selector", "#summary a[data-state=stale]").click()
        bt.wait_for("only the stalled device listed", SHOW_BOUND_S,
                    lambda: [x["name"] for x in rows(self.driver)] == [self.fleet.stalled])
        bt.check("state=stale" in self.driver.current_url, f"URL {self.driver.current_url}")
        self.open("?window=1h")

    # A row's name opens the device's chart (its readings from the API), table and CSV link.
    def chart_on_demand(self):
        bt.wait_for("dev0000's row", SHOW_BOUND_S,
                    lambda: any(x["name"] == "dev0000" for x in rows(self.driver)))
        self.driver.find_element(
            "css selector", '#list tr[data-device="dev0000"] button.open').click()
        points = bt.wait_for("dev0000's chart", SHOW_BOUND_S, lambda: (lambda c: c and len(
            c["sets"][0]) > 100 and c)(bt.chart(self.driver, "dev0000")))
        bt.check(points["sets"][0][-1][1] is not None, f"the chart ends in {points['sets'][0][-3:]}")
        csv = self.driver.execute_script(
            "return document.querySelector('#list .device[data-device=\"dev0000\"] a.csv').href")
        bt.check("device=dev0000" in csv and "format=csv" in csv, f"the CSV link is {csv}")
        expanded = self.driver.execute_script(
            "return document.querySelector('#list tr[data-device=\"dev0000\"] button.open')"
            ".getAttribute('aria-expanded')")
        bt.check(expanded == "true", f"aria-expanded is {expanded}")

    # Rows that stay in view open their charts by themselves, the highest first and a few at
    # once (a row that an opened chart pushes out of view closes again); scrolled away, they
    # close, and rows in view take their place.
    def charts_in_view(self):
        f = self.fleet
        got = bt.wait_for("the rows in view opened", SHOW_BOUND_S, lambda: (lambda o: o[
            "charts"] >= 2 and o)(self.driver.execute_script(OPENED)))
        bt.check(got["open"][:2] == [f.ended, f.stalled] and len(got["open"]) <= AUTO_OPEN_MAX,
                 f"the rows open: {got['open']}")
        bt.check(got["readings"] <= AUTO_OPEN_MAX, f"{got['readings']} charts' readings asked")
        self.driver.execute_script(
            "document.querySelector('#list tr[data-device=\"dev0150\"]')"
            ".scrollIntoView({block: 'start'})")
        got = bt.wait_for("rows further down opened instead", SHOW_BOUND_S, lambda: (lambda o: (
            o["charts"] >= 1 and f.ended not in o["open"] and f.stalled not in o["open"]) and o)(
            self.driver.execute_script(OPENED)))
        bt.check(len(got["open"]) <= AUTO_OPEN_MAX and all(n >= "dev0150" for n in got["open"]),
                 f"the rows open after scrolling: {got['open']}")
        bt.check(got["readings"] <= 2 * AUTO_OPEN_MAX, f"{got['readings']} charts' readings asked")
        self.screenshot("fleet-scrolled.png")
        self.driver.execute_script("window.scrollTo(0, 0)")

    # axe-core finds nothing in the list view, a row's chart open.
    def no_axe_violation(self):
        bt.wait_for("a chart open", SHOW_BOUND_S,
                    lambda: self.driver.execute_script(OPENED)["charts"])
        found = bt.axe_violations(self.driver)
        bt.check(found == [], f"axe-core: {found}")

    # Announcements one after the other are each left in the live region a while, not
    # replaced before a screen reader has said them.
    def announcements_queued(self):
        # The page's own announce(), from its module: the same one the page runs (a module is
        # one instance per address), imported into the test's script.
        failed = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__said = [];"
            "new MutationObserver(() => window.__said.push([performance.now(),"
            " document.getElementById('announce').textContent]))"
            ".observe(document.getElementById('announce'), {childList: true,"
            " characterData: true, subtree: true});"
            "import('/static/words.js').then((m) => {"
            " m.announce('first of two'); m.announce('second of two'); done(null); },"
            " (e) => done(String(e)));")
        bt.check(failed is None, f"the page's words.js: {failed}")
        said = bt.wait_for("both announcements", SHOW_BOUND_S, lambda: (lambda s: len(
            [x for x in s if x[1] == "second of two"]) and s)(
            self.driver.execute_script("return window.__said")))
        texts = [x[1] for x in said]
        bt.check(texts[:2] == ["first of two", "second of two"], f"the live region said {texts}")
        bt.check(said[1][0] - said[0][0] >= 1000,
                 f"the first stayed {said[1][0] - said[0][0]:.0f} ms only")

    # The stalled device reads again: the summary and the list follow without a reload.
    def summary_live(self):
        f = self.fleet
        self.open("?window=1h")
        bt.wait_for("the summary", SHOW_BOUND_S, lambda: spoken_summary(self.driver))
        name = f.stalled
        os.write(f.fds[name], bt.line(int(time.time()), 21.0, 5.0).encode())
        f.stalled = None  # the fleet's thread writes its readings from here on
        want = f"{HOST}: 999 running, 0 stalled, 0 stopped, 1 ended."
        said = bt.wait_for("the summary's new counts", SHOW_BOUND_S,
                           lambda: (lambda s: s == want and s)(spoken_summary(self.driver)))
        bt.check(said == want, f"the summary reads {said!r}")
        first = bt.wait_for("the list's new order", SHOW_BOUND_S, lambda: (lambda r: [
            x["name"] for x in r[:3]] == [f.ended, f.above, "dev0000"] and r)(rows(self.driver)))
        bt.check(first[0]["state"] == "ended", f"the first row is {first[0]}")

    # On a phone-sized screen the list scrolls sideways within itself, not the page.
    def phone(self):
        self.driver.set_window_size(360, 800)
        try:
            def fits():
                wide, screen = self.driver.execute_script(
                    "return [document.documentElement.scrollWidth, innerWidth]")
                bt.check(screen <= 360 and wide <= screen,
                         f"the page is {wide} px wide on a {screen} px screen")
                return True
            bt.wait_for("the list fitting 360 px", SHOW_BOUND_S, fits)
            self.screenshot("fleet-phone.png")
        finally:
            self.driver.set_window_size(1280, 1000)

    def open(self, query):
        self.driver.get(f"{self.programs.base}/{query}")

    def run(self):
        os.makedirs(self.args.out, exist_ok=True)
        try:
            self.fleet = Fleet(self.programs.logs, 1000)
            self.fleet.start()
            start_exporter(self.programs, self.fleet)
            self.driver = start_browser(self.args, self.work)
            self.open("?window=1h")
        except Exception as e:
            print(f"FAIL start: {e}", flush=True)
            traceback.print_exc()
            self.dump()
            return 1
        self.case("the summary line: counts, host, one sentence", self.summary)
        self.case("the list: a table, attention first", self.attention_first)
        self.case("the first view: requests and heap bounded", self.first_view_bounded)
        self.screenshot("fleet-list.png")
        self.case("rows in view open their charts, a few at once", self.charts_in_view)
        self.case("axe-core: no violation in the list view", self.no_axe_violation)
        self.case("the filter box, kept in the URL", self.filter_by_name)
        self.case("a count links to its devices", self.state_link)
        self.case("a device's chart on demand", self.chart_on_demand)
        self.case("announcements queued, each heard", self.announcements_queued)
        self.case("a phone-sized screen", self.phone)
        self.case("the summary follows a change live", self.summary_live)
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
        if self.fleet:
            self.fleet.stop()
        self.programs.stop_all()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--export", required=True)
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
