#!/usr/bin/python3
"""The page over a folder of N devices: what its first view costs, in the browser and in the
exporter.

    /usr/bin/python3 bench/page_bench.py [BUILD] [N...]  (N: 1 100 1000 by default)

For each N, a folder of N devices with an hour of readings at 5 s each, kept running (a reading
every 5 s under the lock templog holds), one stalled, one ended on a communication error and
one above its --limit (from N = 3 on), as browser_fleet_test.py writes it; one templog-export
serves it on 127.0.0.1, and a headless Chromium (Debian's, through python3-selenium) opens the
page. Taken: the time from the start of the navigation to the summary line shown (the page's
own clock, performance.now()), the JavaScript heap 10 s later (Chrome's Performance metrics),
the requests and bytes of the first view (the Resource Timing buffer, raised first), the
exporter's CPU time over those 10 s and the first view, and the time of one
/api/v1/summary?window=1h asked by itself. Prints a table; asserts nothing.
"""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "export", "tests", "sinks", "http"))
import browser_fleet_test as ft  # noqa: E402
import browser_test as bt  # noqa: E402

SETTLE_S = 10
MARK = """
const mark = setInterval(() => {
    const e = document.getElementById('summary');
    if (e && !e.hidden && e.textContent) {
        window.__summary_ms = performance.now();
        clearInterval(mark);
    }
}, 10);
"""


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Args:
    def __init__(self, build):
        self.export = os.path.join(build, "export", "templog-export")
        self.chartjs = "/usr/share/javascript/chart.js/chart.min.js"
        self.chromium = None
        self.chromedriver = None
        self.web_root = None


def one(args, n):
    work = tempfile.mkdtemp(prefix="templog-page-bench.")
    programs = bt.Programs(args, work)
    fleet = None
    driver = None
    try:
        fleet = ft.Fleet(programs.logs, n)
        fleet.start()
        exporter = ft.start_exporter(programs, fleet)
        asked = time.monotonic()
        status, _, body = bt.get(programs.base + "/api/v1/summary?window=1h")
        summary_s = time.monotonic() - asked
        driver = ft.start_browser(args, work)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": MARK})
        before = cpu_s(exporter.pid)
        driver.get(f"{programs.base}/?window=1h")
        shown = bt.wait_for("the summary line", 300, lambda: driver.execute_script(
            "return window.__summary_ms"))
        time.sleep(SETTLE_S)  # the page left running, live, before its heap is read
        cpu = cpu_s(exporter.pid) - before
        heap = ft.page_metrics(driver)["JSHeapUsedSize"]
        entries = driver.execute_script(
            "return performance.getEntriesByType('navigation').concat("
            "performance.getEntriesByType('resource')).map((e) => e.transferSize)")
        paths = driver.execute_script(
            "return performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname)")
        asked_for = {}
        for path in paths:
            asked_for[path] = asked_for.get(path, 0) + 1
        view = driver.execute_script("return document.body.dataset.view")
        note = driver.execute_script(
            "return document.getElementById('list').hidden ? '' :"
            " document.getElementById('list-note').textContent")
        return {"n": n, "summary_ms": shown, "heap_mb": heap / 1e6, "requests": len(entries),
                "kb": sum(entries) / 1e3, "cpu_s": cpu, "api_s": summary_s, "api_kb":
                len(body) / 1e3 if status == 200 else 0, "view": view, "note": note,
                "asked_for": asked_for}
    finally:
        if driver:
            driver.quit()
        if fleet:
            fleet.stop()
        programs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


def main():
    argv = sys.argv[1:]
    build = argv.pop(0) if argv and not argv[0].isdigit() else "build"
    sizes = [int(a) for a in argv] or [1, 100, 1000]
    args = Args(build)
    print("| N | view | summary shown | JS heap | requests | bytes | exporter CPU | "
          "/api/v1/summary alone |")
    print("|---|---|---|---|---|---|---|---|")
    for n in sizes:
        r = one(args, n)
        print(f"| {r['n']:,} | {r['view']} | {r['summary_ms']:.0f} ms | {r['heap_mb']:.1f} MB | "
              f"{r['requests']} | {r['kb']:.0f} kB | {r['cpu_s']:.2f} s | "
              f"{r['api_s'] * 1000:.0f} ms, {r['api_kb']:.0f} kB |", flush=True)
        print(f"  ({r['note'] or r['view']}; asked for: " +
              ", ".join(f"{p} {k}" for p, k in sorted(r["asked_for"].items())) + ")", flush=True)


if __name__ == "__main__":
    main()
