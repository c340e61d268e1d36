#!/bin/sh
# Makes docs/live-view.png, the live page shown in README.md: templog against two simulated
# controllers, followed and served by templog-export, shown in headless Chromium (about a
# minute; scripts/live-view.py says what runs).
set -e
build=${1:-build}
sh scripts/install-deps.sh build export browser
if [ ! -x "$build/templog" ] || [ ! -x "$build/templog-sim" ] || [ ! -x "$build/export/templog-export" ]; then
    cmake -S . -B "$build" >/dev/null
    cmake --build "$build" -j "$(nproc)" --target templog templog-sim templog-export
fi
# Debian's python3-selenium belongs to /usr/bin/python3, whatever python3 comes first on PATH.
/usr/bin/python3 scripts/live-view.py --build "$build" --out docs/live-view.png
