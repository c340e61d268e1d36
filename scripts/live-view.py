#!/usr/bin/python3
"""Makes docs/live-view.png, the live page shown in README.md (run by scripts/live-view.sh).

Two controllers simulated by templog-sim, logged by templog, followed and served by
templog-export on 127.0.0.1, shown in headless Chromium: ttyUSB0 (a lab bench and a cold room,
swinging faster than real rooms do, with a silent poll now and then) keeps running; ttyACM0 (a
freezer and a fridge) stops answering after a few polls, so its run ends on a communication
error. The day before, which the simulator cannot fast-forward, is an earlier run of each device
that this script writes in templog's line format: a daily swing with a slow random walk, and
twenty minutes without a reading on ttyUSB0 (a gap in its line).
"""

import argparse
import math
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "export",
                                "tests"))
import browser_test as bt  # noqa: E402  (the test's process and browser helpers)

PERIOD_S = 5
LIVE_S = 45


def earlier_run(path, start, end, means, swings, seed, outage=None):
    rnd = random.Random(seed)
    walk = [0.0, 0.0]
    lines = []
    for t in range(start, end, PERIOD_S):
        if outage and outage[0] <= t < outage[1]:
            continue
        phase = 2 * math.pi * (t % bt.DAY_S) / bt.DAY_S
        values = []
        for i in (0, 1):
            walk[i] = 0.999 * walk[i] + rnd.gauss(0, 0.004)
            values.append(means[i] + swings[i] * math.sin(phase - 2.0) + walk[i])
        lines.append(bt.line(t, *values))
    with open(path, "w") as f:
        f.write("".join(lines))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build")
    p.add_argument("--out", default="docs/live-view.png")
    a = p.parse_args()
    args = argparse.Namespace(
        export=os.path.join(a.build, "export", "templog-export"),
        templog=os.path.join(a.build, "templog"), sim=os.path.join(a.build, "templog-sim"),
        web_root=None, chartjs="/usr/share/javascript/chart.js/chart.min.js",
        chromium=None, chromedriver=None)
    work = tempfile.mkdtemp(prefix="templog-live-view.")
    programs = bt.Programs(args, work)
    driver = None
    try:
        now = int(time.time())
        day_before = now - bt.DAY_S
        earlier_run(os.path.join(programs.logs, bt.run_name("ttyUSB0", day_before)),
                    day_before, now - 120, (21.5, 4.0), (1.2, 0.6), 1,
                    outage=(now - 9 * 3600, now - 9 * 3600 + 1200))
        earlier_run(os.path.join(programs.logs, bt.run_name("ttyACM0", day_before)),
                    day_before, now - 120, (-18.0, 6.0), (0.8, 0.5), 2)
        programs.start_logger("ttyUSB0", ["--swing", "1.5", "--swing-period", "60",
                                          "--noise", "0.02", "--silent-every", "25"])
        ended, _ = programs.start_logger("ttyACM0", ["--temp0", "-18", "--temp1", "6",
                                                     "--polls", "15"])
        programs.start_exporter()
        ended.wait(60)
        # Some live readings on ttyUSB0, then the page as a laptop shows it, in this machine's
        # own time zone.
        time.sleep(LIVE_S)
        driver = bt.start_browser(args, work, tz=None)
        # The viewport itself, without the window's frame that set_window_size counts.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 1280, "height": 510, "deviceScaleFactor": 1, "mobile": False})
        driver.get(programs.base + "/?window=24h")
        bt.wait_for("the page's first load", bt.SHOW_BOUND_S,
                    lambda: driver.execute_script("return document.body.dataset.loaded"))
        bt.wait_for("a live reading", bt.SHOW_BOUND_S,
                    lambda: bt.card(driver, "ttyUSB0")["age"].endswith(" 0 s ago"))
        driver.save_screenshot(a.out)
        print(f"wrote {a.out}")
    finally:
        if driver:
            driver.quit()
        programs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
