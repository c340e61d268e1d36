#!/usr/bin/env python3
"""The Debian packages under a real systemd: a QEMU guest the test boots itself.

    python3 tests/systemd/run.py --guest build/systemd --debs build/deb --sim build/templog-sim

The guest (tests/systemd/build-guest.sh) is a minimal Debian with systemd as PID 1, udev,
Debian's kernel and mosquitto, and no network but the loopback. Its /dev/ttyUSB0 is QEMU's FT232
on an xHCI controller (ftdi_sio), whose host side is a QEMU pty that the host's templog-sim
answers on; QMP's device_del and device_add pull and plug it. A disk of the test's own brings the
two packages, which are installed with apt inside the booted guest, and the agent
(tests/systemd/agent) that runs the test's commands there as root.

Each check is bounded in time and prints one line; the last line counts them. The guest boots
from a throwaway overlay of the cached image, is bounded in time and is always killed.
"""

import argparse
import base64
import ctypes
import glob
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty

SIM_VALUES = ["--temp0", "-18.25", "--temp1", "36.6", "--swing", "0", "--noise", "0"]
DATA = re.compile(r"\d{10}\t-18\.2500\t36\.6000")
EXIT_NOTICE = "Exit on communication error"
UNIT = "templog@ttyUSB0.service"
EXPORT_UNIT = "templog-export@ttyUSB0.service"
LOGS = "/var/log/templog"
TEXTFILES = "/var/lib/prometheus/node-exporter"
STATE = "/var/lib/templog-export"
# The poll period of the guest's logger (TEMPLOG_OPTIONS), short so that the checks are quick.
PERIOD_S = 1
# The restart of a run costs the handshake and the calibration, about 2 s on real hardware; an
# emulated processor on a busy machine stretches it (on two busy cores under TCG, past 35 s
# once, with a handshake tried again).
RESTART_ALLOWANCE_S = 45
BOOT_TIMEOUT_S = {"kvm": 120, "tcg": 300}
KVM_PROBE_S = 15
RUN_TIMEOUT_S = 900
RESTART_SEC = 2  # the drop-in's RestartSec


class Failure(Exception):
    pass


def die_with_parent():
    """In a child before exec: SIGKILL when the runner itself dies, however it dies."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def check(condition, what):
    if not condition:
        raise Failure(what)


class Guest:
    """The QEMU guest: the agent on a virtio serial port, QMP, the host pty of the adapter."""

    def __init__(self, qemu, image, work, accel, test_disk):
        self.work = work
        self.agent_path = os.path.join(work, "agent.sock")
        self.qmp_path = os.path.join(work, "qmp.sock")
        self.log_path = os.path.join(work, "qemu.log")
        self.console_path = os.path.join(work, "console.txt")
        self.transcript = open(os.path.join(work, "agent.txt"), "wb")
        self.buffer = b""
        self.seq = 0
        self.agent = self.qmp_sock = None
        self.pty = self.keeper = None
        overlay = os.path.join(work, "root.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        os.path.join(image, "root.img"), overlay], check=True)
        args = [qemu, "-accel", accel, "-nodefaults", "-no-user-config", "-display", "none",
                "-m", "1024", "-smp", "2", "-nic", "none", "-no-reboot",
                "-kernel", os.path.join(image, "vmlinuz"),
                "-initrd", os.path.join(image, "initrd.img"),
                "-append", "root=/dev/vda rw console=ttyS0 panic=-1 loglevel=4",
                "-drive", f"file={overlay},if=virtio,format=qcow2",
                "-drive", f"file={test_disk},if=virtio,format=raw,readonly=on",
                "-serial", f"file:{self.console_path}",
                "-device", "virtio-serial-pci",
                "-chardev", f"socket,id=agent,path={self.agent_path},server=on,wait=on",
                "-device", "virtserialport,chardev=agent,name=agent",
                "-chardev", "pty,id=usb",
                "-device", "qemu-xhci,id=xhci",
                "-device", "usb-serial,id=ftdi,bus=xhci.0,chardev=usb",
                "-qmp", f"unix:{self.qmp_path},server=on,wait=off"]
        if accel == "kvm":
            args[3:3] = ["-cpu", "host"]
        self.log = open(self.log_path, "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=die_with_parent)

    def _connect(self, path, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise Failure(f"QEMU ended with status {self.proc.returncode}: "
                              + self.qemu_log())
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise Failure(f"QEMU opened no socket {path} within {timeout} s")
                time.sleep(0.05)

    def qemu_log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace").strip()

    def console_tail(self, n=8):
        try:
            with open(self.console_path, "rb") as f:
                lines = f.read().decode(errors="replace").splitlines()
        except OSError:
            return "(no console)"
        return "\n    ".join(lines[-n:])

    def boot(self, timeout, probe=None):
        self.agent = self._connect(self.agent_path, 20)
        if probe:
            # The kernel's first messages come at once where the accelerator works.
            deadline = time.monotonic() + probe
            while not (os.path.exists(self.console_path) and os.path.getsize(self.console_path)):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise Failure(f"no kernel message within {probe} s")
                time.sleep(0.1)
        self.qmp_sock = self._connect(self.qmp_path, 20)
        self.qmp_file = self.qmp_sock.makefile("rwb", buffering=0)
        self._qmp_reply()  # the greeting
        self.qmp("qmp_capabilities")
        for info in self.qmp("query-chardev"):
            if info["label"] == "usb":
                self.pty = info["filename"].split(":", 1)[1]
                # Held open for the whole run, raw, never read: QEMU sees the line connected
                # while no simulator runs, and nothing is echoed back to the guest.
                self.keeper = os.open(self.pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                tty.setraw(self.keeper)
        lines = self._read_until(lambda l: l.startswith("@@READY"), timeout)
        if lines is None:
            raise Failure(f"the guest's agent did not answer within {timeout} s; the console "
                          f"ends with:\n    {self.console_tail()}")
        self.boot_s = time.monotonic() - self.started
        return lines[-1].split()[1]

    def _read_until(self, done, timeout):
        deadline = time.monotonic() + timeout
        lines = []
        while True:
            while b"\n" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\n", 1)
                line = raw.decode(errors="replace").rstrip("\r")
                lines.append(line)
                if done(line):
                    return lines
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                return None
            ready, _, _ = select.select([self.agent], [], [], min(left, 0.5))
            if ready:
                data = self.agent.recv(65536)
                if not data:
                    return None
                self.transcript.write(data)
                self.transcript.flush()
                self.buffer += data

    def sh(self, command, timeout=30):
        """Runs a bash command in the guest as root; returns (status, output lines)."""
        self.seq += 1
        marker = f"@@{self.seq} "
        encoded = base64.b64encode(command.encode()).decode()
        self.transcript.write(f"\n### {command}\n".encode())
        self.agent.sendall(f"{self.seq} {encoded}\n".encode())
        lines = self._read_until(lambda l: l.startswith(marker), timeout)
        if lines is None:
            raise Failure(f"guest command did not finish within {timeout} s: {command}")
        return int(lines[-1][len(marker):]), lines[:-1]

    def out(self, command, timeout=30):
        """The output of a guest command that must succeed."""
        status, lines = self.sh(command, timeout)
        check(status == 0, f"guest command failed ({status}): {command}: {lines[-10:]}")
        return lines

    def ok(self, command, timeout=30):
        return self.sh(command, timeout)[0] == 0

    def _qmp_reply(self):
        ready, _, _ = select.select([self.qmp_sock], [], [], 10)
        if not ready:
            raise Failure("QMP did not answer within 10 s")
        while True:
            message = json.loads(self.qmp_file.readline())
            if "event" not in message:
                return message

    def qmp(self, command, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self.qmp_file.write(json.dumps(request).encode() + b"\n")
        reply = self._qmp_reply()
        if "error" in reply:
            raise Failure(f"QMP {command}: {reply['error']}")
        return reply["return"]

    def stop(self):
        if self.keeper is not None:
            os.close(self.keeper)
            self.keeper = None
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.log.close()
        self.transcript.close()


class Sim:
    """templog-sim on the host side of the adapter, its traffic in a file of its own."""

    def __init__(self, binary, guest, options, path):
        termios_flush(guest.keeper)
        self.path = path
        self.file = open(path, "wb")
        self.proc = subprocess.Popen([binary, "--device", guest.pty] + SIM_VALUES + options,
                                     stdin=subprocess.DEVNULL, stdout=self.file,
                                     stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        deadline = time.monotonic() + 10
        while not self.traffic():
            check(self.proc.poll() is None, f"templog-sim ended: {self.traffic()}")
            check(time.monotonic() < deadline, "templog-sim did not start within 10 s")
            time.sleep(0.02)

    def traffic(self):
        with open(self.path, "rb") as f:
            return f.read().decode(errors="replace")

    def sent(self):
        return self.traffic().count('send "T0=')

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.file.close()


def termios_flush(fd):
    import termios
    termios.tcflush(fd, termios.TCIOFLUSH)


class Test:
    def __init__(self, guest, sim_binary, work):
        self.g = guest
        self.sim_binary = sim_binary
        self.work = work
        self.sim = None
        self.sims = 0
        self.passed = self.failed = 0
        self.results = []
        self.notes = []
        self.run1 = None

    # -- helpers over the agent ---------------------------------------------------------------

    def start_sim(self, options=()):
        if self.sim:
            self.sim.stop()
        self.sims += 1
        self.sim = Sim(self.sim_binary, self.g, list(options),
                       os.path.join(self.work, f"sim-{self.sims}.txt"))

    def prop(self, unit, name):
        return self.g.out(f"systemctl show -P {name} {unit}")[0].strip()

    def main_pid(self, unit):
        pid = self.prop(unit, "MainPID")
        check(pid != "0", f"{unit} has no main process: {self.state(unit)}; "
                          + self.unit_tail(unit))
        return pid

    def state(self, unit):
        return self.g.out(f"systemctl show -P ActiveState {unit}; "
                          f"systemctl show -P SubState {unit}")

    def wait_state(self, unit, states, timeout):
        """Waits at most timeout seconds for the unit's ActiveState to be one of states."""
        pattern = "|".join(states)
        ok = self.g.ok(f"wait_for '[[ $(systemctl show -P ActiveState {unit}) =~ ^({pattern})$ ]]'"
                       f" {timeout}", timeout + 30)
        return ok, self.state(unit)

    def runs(self):
        return self.g.out("runs ttyUSB0 || true")

    def lines(self, path):
        return self.g.out(f"cat {path}")

    def data_count(self, path):
        return int(self.g.out(f"data_lines {path} | wc -l")[0])

    def wait_new_run(self, before, lines, timeout):
        """Waits for a run file not in before with at least lines data lines; returns it."""
        known = " ".join(before)
        ok = self.g.ok(f"""wait_for 'for f in $(runs ttyUSB0); do
            case " {known} " in *" $f "*) continue ;; esac
            [ $(data_lines $f | wc -l) -ge {lines} ] && echo $f >/run/new-run && break
          done; [ -s /run/new-run ]' {timeout}""", timeout + 30)
        path = self.g.out("cat /run/new-run 2>/dev/null; rm -f /run/new-run")
        check(ok and path, f"no new run file with {lines} data lines within {timeout} s "
                           f"(runs: {self.runs()}; {self.unit_tail()})")
        return path[0]

    def unit_tail(self, unit=UNIT, n=8):
        return "journal: " + " | ".join(self.g.out(f"journalctl -q -n {n} -u {unit} "
                                                   "-o cat --no-pager || true"))

    def check_run_file(self, path, notice_ok=True):
        """Every line a data line with the simulator's values, but the end notice."""
        content = self.lines(path)
        body = content
        if notice_ok and content[-2:] == ["", EXIT_NOTICE]:
            body = content[:-2]
        wrong = [l for l in body if not DATA.fullmatch(l)]
        check(body and not wrong, f"{path}: lines other than data lines: {wrong[:3]} "
                                  f"({len(body)} lines)")
        return content

    def run(self, name, fn):
        t0 = time.monotonic()
        try:
            fn()
            self.passed += 1
            verdict = "ok"
        except (Failure, ValueError, IndexError, AttributeError) as e:
            # A step that failed half-way may leave the next without what it expects (a run
            # file, a main process): each fails for itself, none stops the others.
            self.failed += 1
            verdict = f"FAILED: {e}"
        print(f"{name:58} {time.monotonic() - t0:5.1f} s  {verdict}", flush=True)

    # -- the checks ---------------------------------------------------------------------------

    def first_boot(self):
        status, lines = self.g.sh("timeout 120 systemctl is-system-running --wait", 130)
        state = lines[-1] if lines else "?"
        failed = self.g.out("systemctl list-units --failed --plain --no-legend | "
                            "awk '{print $1}'")
        check(state in ("running", "degraded"), f"is-system-running: {state}")
        check(state == "running" or not [u for u in failed if "templog" in u],
              f"degraded by the package's units: {failed}")
        self.notes.append(f"is-system-running before the installation: {state}"
                          + (f" ({', '.join(failed)})" if failed else ""))
        for line in self.g.out("systemd-analyze time | head -1"):
            self.notes.append("systemd-analyze: " + line.strip())

    def install(self):
        # Both packages with apt from the test's disk; their dependencies are in the image,
        # and the guest has no network to fetch anything else.
        self.g.out("cp /srv/test/*.deb /root/ && DEBIAN_FRONTEND=noninteractive "
                   "apt-get install -y -q --no-install-recommends "
                   "/root/templog_*.deb /root/templog-export_*.deb >/root/apt.log 2>&1 || "
                   "{ tail -20 /root/apt.log; false; }", 300)
        passwd = self.g.out("getent passwd templog")[0].split(":")
        check(int(passwd[2]) < 1000, f"templog is no system user: {passwd}")
        check(passwd[4] == "templog temperature logger", f"not the sysusers entry: {passwd}")
        check("dialout" in self.g.out("id -nG templog")[0].split(), "templog is not in dialout")
        mode = self.g.out(f"stat -c '%a %U %G' {LOGS}")[0]
        check(mode == "2750 templog adm", f"{LOGS}: {mode}")
        # What tmpfiles would make is what is there: a second run changes nothing.
        self.g.out(f"touch -d @1 {LOGS} && systemd-tmpfiles --create templog.conf && "
                   f"[ \"$(stat -c '%a %U %G' {LOGS})\" = '2750 templog adm' ]")
        for timer in ("templog-new-run.timer", "templog-retention.timer"):
            state = self.state(timer)
            check(state[0] == "active", f"{timer} not started by the installation: {state}")

    def start_logger(self):
        self.g.out(f"echo 'TEMPLOG_OPTIONS=\"-t {PERIOD_S}\"' >>/etc/default/templog")
        # A reading request left unanswered now and then: the run goes on, with a warning.
        self.start_sim(["--silent-every", "4"])
        # As the documentation says: enabled for the device, and started now.
        self.g.out(f"systemctl enable --now {UNIT} 2>&1")
        check(self.g.ok("[ -L /etc/systemd/system/dev-ttyUSB0.device.wants/"
                        "templog@ttyUSB0.service ]"), "not enabled for dev-ttyUSB0.device")
        self.run1 = self.wait_new_run([], 6, 60)
        self.check_run_file(self.run1)
        mode = self.g.out(f"stat -c '%a %U %G' {self.run1}")[0]
        check(mode == "640 templog adm", f"{self.run1}: {mode}")

    def journal(self):
        entries = [json.loads(l) for l in self.g.out(
            f"journalctl -u {UNIT} -o json --output-fields=PRIORITY,MESSAGE --no-pager")]
        messages = []
        for e in entries:
            text = e.get("MESSAGE", "")
            if isinstance(text, list):
                text = bytes(text).decode(errors="replace")
            if "_PID" in e or True:
                messages.append((int(e.get("PRIORITY", 6)), text))
        # systemd's own lines (Started, Stopped) come from PID 1; the unit's are templog's.
        ours = [(p, t) for p, t in messages if not re.match(
            r"(Started|Stopping|Stopped|Starting|templog@ttyUSB0.service: )", t)]
        check(any(p == 6 and t.startswith("Connected to") for p, t in ours),
              f"no progress message at info: {ours[:5]}")
        warnings = [t for p, t in ours if p == 4]
        check(warnings, f"no warning at priority warning: {ours[:10]}")
        data = [t for p, t in messages if re.search(r"\t-?\d+\.\d{4}", t)]
        check(not data, f"data lines in the journal: {data[:3]}")
        debug = [t for p, t in ours if p == 7]
        check(not debug, f"trace lines in the journal without LogLevelMax=debug: {debug[:3]}")
        self.notes.append(f"journal of {UNIT}: " + ", ".join(
            f"{sum(1 for p, _ in ours if p == level)} at {name}"
            for level, name in ((6, "info"), (4, "warning"), (3, "err"))) +
            f"; a warning: {warnings[0]!r}")

    def unplug(self):
        before = self.runs()
        old = self.run1 if self.run1 in before else before[-1]
        self.g.qmp("device_del", id="ftdi")
        # Stopped by systemd (inactive), or ended by templog on the hang-up just before (status
        # 9): then the restart it earned, RestartSec (30 s) later, fails on the missing device
        # (BindsTo). An unbound unit would start again and again on a missing device instead.
        bound = 30 + 20
        ok, state = self.wait_state(UNIT, ["inactive", "failed"], bound)
        check(ok, f"still {state} {bound} s after the unplug: not stopped (BindsTo)")
        time.sleep(3)
        state = self.state(UNIT)
        check(state in (["inactive", "dead"], ["failed", "failed"]), f"after the unplug: {state}")
        self.notes.append(f"unplug: {UNIT} {state[0]}")
        content = self.check_run_file(old)
        ended = "the end notice" if content[-1] == EXIT_NOTICE else "no notice (stopped first)"
        self.notes.append(f"unplug: the run file ends with {ended}")
        self.g.qmp("device_add", driver="usb-serial", id="ftdi", bus="xhci.0", chardev="usb")
        ok, state = self.wait_state(UNIT, ["active"], 30)
        check(ok, f"not started again after the plug: {state}")
        self.run2 = self.wait_new_run(before, 3, 60)
        self.check_run_file(self.run2)

    def restart_after_kill(self):
        self.g.out(f"mkdir -p /etc/systemd/system/{UNIT}.d && printf '[Service]\\n"
                   f"RestartSec={RESTART_SEC}\\n' >/etc/systemd/system/{UNIT}.d/test.conf && "
                   "systemctl daemon-reload")
        pid = self.main_pid(UNIT)
        restarts = int(self.prop(UNIT, "NRestarts"))
        before = self.runs()
        killed = float(self.g.out(f"read up _ </proc/uptime; kill -KILL {pid}; echo $up")[0])
        ok, state = self.wait_state(UNIT, ["activating"], 10)
        check(ok and state[1] == "auto-restart", f"after SIGKILL: {state}")
        ok, state = self.wait_state(UNIT, ["active"], RESTART_SEC + 20)
        check(ok, f"not restarted: {state}")
        check(int(self.prop(UNIT, "NRestarts")) == restarts + 1, "NRestarts did not grow")
        # Between the end and the new start: RestartSec, as the journal's time stamps show.
        started = int(self.prop(UNIT, "ExecMainStartTimestampMonotonic")) / 1e6
        gap = started - killed
        check(RESTART_SEC <= gap < RESTART_SEC + 10, f"restarted {gap:.2f} s after the kill")
        self.notes.append(f"SIGKILL: restarted {gap:.2f} s later (RestartSec={RESTART_SEC})")
        self.run3 = self.wait_new_run(before, 2, 60)

    def start_limit(self):
        # The controller answers one reading, then never again: each start ends at once.
        self.start_sim(["--silent-after", "1"])
        try:
            self._start_limit()
        finally:
            self.start_sim()
            self.g.out(f"systemctl reset-failed {UNIT}; systemctl start {UNIT}")

    def _start_limit(self):
        ok, state = self.wait_state(UNIT, ["failed"], 240)
        check(ok, f"not failed after its start limit: {state}")
        # systemd 252 keeps the last run's result (exit-code) and says why it gave up.
        check(self.g.ok(f"journalctl -q -u {UNIT} -o cat | grep -q 'Start request repeated too "
                        "quickly'"), "failed, but not by the start limit: " + self.unit_tail())
        time.sleep(RESTART_SEC + 3)
        state = self.state(UNIT)
        check(state[0] == "failed", f"did not stay failed: {state}")
        self.notes.append(f"start limit: failed (start-limit-hit) after "
                          f"{self.prop(UNIT, 'NRestarts')} restarts")

    def bad_options(self):
        # A bad option for the one device, in a drop-in that replaces the common file.
        self.g.out(f"printf '[Service]\\nEnvironmentFile=\\nEnvironment=\"TEMPLOG_OPTIONS="
                   f"--no-such-option\"\\n' >/etc/systemd/system/{UNIT}.d/options.conf && "
                   f"systemctl daemon-reload && systemctl reset-failed {UNIT} 2>/dev/null; "
                   f"systemctl restart {UNIT}; true")
        try:
            self._bad_options()
        finally:
            self.g.out(f"rm -f /etc/systemd/system/{UNIT}.d/options.conf && "
                       f"systemctl daemon-reload && systemctl reset-failed {UNIT}; "
                       f"systemctl start {UNIT}")
        before = self.runs()
        self.run4 = self.wait_new_run(before, 2, 60)

    def _bad_options(self):
        ok, state = self.wait_state(UNIT, ["failed"], 30)
        check(ok, f"not failed with a bad option: {state}")
        status = self.prop(UNIT, "ExecMainStatus")
        check(status == "255", f"exit status {status}, not 255")
        restarts = self.prop(UNIT, "NRestarts")
        time.sleep(RESTART_SEC + 3)
        state = self.state(UNIT)
        check(state[0] == "failed" and self.prop(UNIT, "NRestarts") == restarts,
              f"restarted after status 255: {state}")

    def sandbox_logger(self):
        pid = self.main_pid(UNIT)
        # In the unit's own mount namespace, as its user: the log folder is writable...
        enter = (f"nsenter -t {pid} -m setpriv --reuid templog --regid templog --init-groups "
                 "--inh-caps=-all")
        self.g.out(f"{enter} sh -c ': >{LOGS}/probe && rm {LOGS}/probe'")
        # ...the rest is not, whatever the file's own rights say: a folder open to all is
        # read-only in the unit's view.
        self.g.out("mkdir -p -m 1777 /var/lib/templog-probe")
        for target, errors in (("/var/lib/templog-probe/x", ("Read-only file system",)),
                               (f"/etc/probe", ("Read-only file system", "Permission denied")),
                               (f"/home/probe", ("Read-only file system", "Permission denied",
                                                 "No such file"))):
            status, out = self.g.sh(f"{enter} sh -c ': >{target}' 2>&1")
            check(status != 0 and any(e in " ".join(out) for e in errors),
                  f"templog's unit may write {target}: {status} {out}")
        self.notes.append("forbidden write from templog's namespace: " +
                          self.g.sh(f"{enter} sh -c ': >/var/lib/templog-probe/x' 2>&1")[1][0])
        self.g.out("rm -rf /var/lib/templog-probe")

    def retention(self):
        old = f"{LOGS}/ttyUSB9-20261201-000000.log"
        running = self.runs()[-1]
        self.g.out(f"printf '1797700000\\t21.5000\\t4.0000\\n' >{old} && "
                   f"chown templog:adm {old} && chmod 0640 {old} && touch -d '2 days ago' {old}")
        size = self.g.out(f"stat -c '%i' {running}")[0]
        self.g.out("systemctl start templog-retention.service", 60)
        result = self.prop("templog-retention.service", "Result")
        check(result == "success", f"templog-retention.service: {result}: "
                                   + self.unit_tail("templog-retention.service"))
        check(self.g.ok(f"[ ! -e {old} ] && [ -f {old}.gz ]"),
              f"the day-old file is not compressed: {self.g.out(f'ls -l {LOGS}')}")
        mode = self.g.out(f"stat -c '%a %U %G' {old}.gz")[0]
        check(mode == "640 templog adm", f"{old}.gz: {mode}")
        check(self.g.ok(f"[ -f {running} ] && [ ! -e {running}.gz ] && "
                        f"[ $(stat -c %i {running}) = {size} ]"), "the running file was touched")
        self.g.out(f"rm {old}.gz")

    def exposure(self):
        figures = {}
        for unit in (UNIT, EXPORT_UNIT, "templog-retention.service", "templog-new-run.service"):
            lines = self.g.out(f"systemd-analyze security --no-pager {unit} | tail -1")
            m = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\S+)", lines[-1])
            check(m, f"systemd-analyze security {unit}: {lines}")
            figures[unit] = f"{m.group(1)} {m.group(2)}"
        self.notes.append("exposure: " + ", ".join(f"{u} {f}" for u, f in figures.items()))

    def exporter(self):
        self.g.out(f"mkdir -p {TEXTFILES} && mkdir -p /etc/systemd/system/templog-export@.service.d"
                   " && cp /usr/share/templog/templog-export-listen.conf "
                   "/etc/systemd/system/templog-export@.service.d/listen.conf && "
                   "echo 'TEMPLOG_EXPORT_OPTIONS=\"--textfile " + TEXTFILES +
                   " --mqtt 127.0.0.1 --host guest --listen 127.0.0.1:19720\"' "
                   ">>/etc/default/templog-export && systemctl daemon-reload && "
                   "systemctl is-active mosquitto")
        self.g.out(f"systemctl enable --now {EXPORT_UNIT} 2>&1")
        check(self.g.ok(f"[ -L /etc/systemd/system/{UNIT}.wants/{EXPORT_UNIT} ]"),
              "the exporter is not wanted by its logger")
        prom = f"{TEXTFILES}/templog-ttyUSB0.prom"
        check(self.g.ok(f"wait_for 'grep -q \"^templog_temperature_celsius.*-18.25\" {prom}' 30",
                        60), f"no temperature in {prom}; " + self.unit_tail(EXPORT_UNIT))
        mode = self.g.out(f"stat -c '%a %U' {prom}")[0]
        check(mode == "644 root", f"{prom}: {mode}")
        topic = "templog/guest/ttyUSB0"
        got = self.g.out(f"timeout 20 mosquitto_sub -h 127.0.0.1 -C 2 -W 15 -v "
                         f"-t {topic}/sensor0 -t {topic}/availability || true", 40)
        check(any(l.startswith(f"{topic}/availability online") for l in got) and
              any(l.startswith(f"{topic}/sensor0 ") and '"temperature":-18.25' in l
                  for l in got), f"MQTT: {got}; " + self.unit_tail(EXPORT_UNIT))
        check(self.g.ok("wait_for '(exec 5<>/dev/tcp/127.0.0.1/19720) 2>/dev/null' 20", 40),
              "nothing listens on 127.0.0.1:19720: " + self.unit_tail(EXPORT_UNIT))
        # The page and /metrics on the loopback, through the unit's IP address filter.
        page = self.http_get("/")
        check(page[0].startswith("HTTP/1.1 200") and any("<html" in l.lower() for l in page),
              f"GET /: {page[:3]}")
        metrics = self.http_get("/metrics")
        check(any(l.startswith("templog_temperature_celsius") for l in metrics),
              f"GET /metrics: {metrics[:5]}")
        # Its sandbox: the textfile folder is written, the logs only read.
        pid = self.main_pid(EXPORT_UNIT)
        enter = (f"nsenter -t {pid} -m setpriv --reuid 0 --regid 0 --groups adm "
                 "--inh-caps=-all --bounding-set=-all")
        self.g.out(f"{enter} sh -c ': >{TEXTFILES}/.probe && rm {TEXTFILES}/.probe'")
        # Its state folder (StateDirectory, for InfluxDB's positions), made by systemd and
        # writable in its view.
        mode = self.g.out(f"stat -c '%a %U' {STATE}")[0]
        check(mode == "755 root", f"{STATE}: {mode}")
        self.g.out(f"{enter} sh -c ': >{STATE}/.probe && rm {STATE}/.probe'")
        status, out = self.g.sh(f"{enter} sh -c ': >{LOGS}/probe' 2>&1")
        check(status != 0 and "Read-only file system" in " ".join(out),
              f"the exporter may write {LOGS}: {out}")
        self.notes.append(f"forbidden write from the exporter's namespace: {out[0]}")
        status, out = self.g.sh(f"{enter} sh -c 'ls /var/log' 2>&1")
        check(out == ["templog"], f"the exporter sees more of /var/log: {out}")

    def ready_and_watchdog(self):
        # Type=notify: `systemctl restart` returns once the exporter said READY, and by then
        # its page is served (a unit that counted as started at exec would often not be).
        self.g.out(f"systemctl restart {EXPORT_UNIT}", 60)
        check(self.g.ok("(exec 5<>/dev/tcp/127.0.0.1/19720) 2>/dev/null"),
              "active, but nothing listens yet: " + self.unit_tail(EXPORT_UNIT))
        status = self.prop(EXPORT_UNIT, "StatusText")
        check(status.startswith("following"), f"no status from the exporter: {status!r}")
        check(self.prop(EXPORT_UNIT, "Type") == "notify", "not Type=notify")
        # The watchdog, made short by a drop-in (the exporter pings at half of it), as
        # RestartSec for the logger: a stopped exporter misses its pings and is restarted.
        self.g.out(f"mkdir -p /etc/systemd/system/{EXPORT_UNIT}.d && printf '[Service]\\n"
                   f"WatchdogSec=6s\\nRestartSec=1\\n' >/etc/systemd/system/{EXPORT_UNIT}.d/"
                   f"test.conf && systemctl daemon-reload && systemctl restart {EXPORT_UNIT}", 60)
        # Pinging on time: still the same process after two watchdog periods.
        pid = self.main_pid(EXPORT_UNIT)
        time.sleep(12)
        check(self.prop(EXPORT_UNIT, "MainPID") == pid,
              f"restarted while it ran: " + self.unit_tail(EXPORT_UNIT))
        stopped = float(self.g.out(f"read up _ </proc/uptime; kill -STOP {pid}; echo $up")[0])
        check(self.g.ok(f"wait_for '[ \"$(systemctl show -P MainPID {EXPORT_UNIT})\" != {pid} ] && "
                        f"[ $(systemctl show -P ActiveState {EXPORT_UNIT}) = active ]' 60", 90),
              f"not restarted after SIGSTOP: {self.state(EXPORT_UNIT)}; "
              + self.unit_tail(EXPORT_UNIT))
        check(self.g.ok(f"journalctl -q -u {EXPORT_UNIT} -o cat | grep -q 'Watchdog timeout'"),
              "restarted, but not by the watchdog: " + self.unit_tail(EXPORT_UNIT))
        started = int(self.prop(EXPORT_UNIT, "ExecMainStartTimestampMonotonic")) / 1e6
        self.notes.append(f"watchdog: the stopped exporter restarted {started - stopped:.1f} s "
                          "after SIGSTOP (WatchdogSec=6s, RestartSec=1)")
        self.g.out(f"rm -r /etc/systemd/system/{EXPORT_UNIT}.d && systemctl daemon-reload && "
                   f"systemctl restart {EXPORT_UNIT}", 60)

    def http_get(self, path):
        return self.g.out(f"exec 5<>/dev/tcp/127.0.0.1/19720 && printf 'GET {path} HTTP/1.1\\r\\n"
                          "Host: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n' >&5 && "
                          "timeout 10 cat <&5 | tr -d '\\r'; exec 5<&-", 30)

    def timers(self):
        listed = " ".join(self.g.out("systemctl list-timers --all --no-pager"))
        for timer in ("templog-new-run.timer", "templog-retention.timer"):
            check(timer in listed, f"list-timers does not show {timer}: {listed}")
        # From a stopped logger, so that the simulator's count and the logs' are exact.
        self.g.out(f"systemctl stop {UNIT}")
        mark = len(self.sim.traffic())
        before = self.runs()
        # Ten seconds before midnight at the end of this month, without crossing the 1st.
        self.g.out("date -s \"$(date -d \"$(date +%Y-%m-01) +1 month -1 day\" +%F) 23:59:50\"")
        self.g.out(f"systemctl start {UNIT}")
        old = self.wait_new_run(before, 1, 30)
        new = self.wait_new_run(before + [old], 3, 20 + RESTART_ALLOWANCE_S)
        check(self.g.ok(f"[ $(date +%d) = 01 ]"), "the new run came before midnight")
        started = self.g.out("systemctl show -P ExecMainStartTimestamp "
                             "templog-new-run.service")[0]
        check(" 00:00:0" in started, f"templog-new-run.service ran at {started!r}")
        old_lines = self.check_run_file(old, notice_ok=False)
        new_lines = self.check_run_file(new)
        last_old = int(old_lines[-1].split("\t")[0])
        first_new = int(new_lines[0].split("\t")[0])
        midnight = int(self.g.out("date -d 00:00 +%s")[0])
        check(last_old >= midnight - PERIOD_S - 1, f"the old run's last line {midnight - last_old}"
                                                   " s before midnight")
        check(first_new - midnight <= PERIOD_S + RESTART_ALLOWANCE_S,
              f"the new run's first line {first_new - midnight} s after midnight")
        self.g.out(f"systemctl stop {UNIT}")
        # The readings the simulator sent to each run: a run begins with the handshake ("I").
        sent = [0]
        for line in self.sim.traffic()[mark:].splitlines():
            if 'recv "I\\n"' in line and sent[-1]:
                sent.append(0)
            elif 'send "T0=' in line:
                sent[-1] += 1
        written = [self.data_count(old), self.data_count(new)]
        check(len(sent) == 2, f"not two runs in the simulator's traffic: {sent}")
        # Each run logs every reading sent to it but, at most, the one whose reply was still
        # arriving when SIGTERM came (templog ends at once and takes a reply as complete only
        # after the line's quiet time).
        check(all(s - 1 <= w <= s for s, w in zip(sent, written)),
              f"readings sent to the old and new run: {sent}, lines logged: {written}")
        self.notes.append(f"new run at midnight: the old run's last line at midnight"
                          f"{last_old - midnight:+d} s, the new run's first at midnight"
                          f"{first_new - midnight:+d} s; readings "
                          f"sent to the two runs {sent}, logged {written}")
        self.g.out(f"systemctl start {UNIT}")
        self.run5 = self.wait_new_run(self.runs(), 2, 30)
        # A day on: the retention's daily run compresses the old runs, now a day old, and leaves
        # the running one alone. systemd draws the timer's random delay (up to an hour) anew at
        # each change of the clock, so that a clock set just before it never meets it: a
        # drop-in for the test takes the delay away, and the clock goes to the end of the next
        # day, where the timer has a day to catch up (Persistent=) or its midnight comes.
        timer = "templog-retention.timer"
        self.g.out(f"mkdir -p /etc/systemd/system/{timer}.d && printf '[Timer]\\n"
                   f"RandomizedDelaySec=0\\nAccuracySec=1s\\n' >/etc/systemd/system/{timer}.d/"
                   f"test.conf && systemctl daemon-reload && systemctl restart {timer}")
        self.g.out("date -s \"$(date -d '+1 day' +%F) 23:59:57\"")
        check(self.g.ok(f"wait_for '[ -f {old}.gz ] && [ -f {new}.gz ]' 40", 60),
              f"the retention timer compressed nothing: "
              f"{self.g.out(f'ls -l {LOGS}')}; " + self.unit_tail("templog-retention.service"))
        ran = self.g.out(f"journalctl -q -u templog-retention.service -o short-iso --no-pager | "
                         f"grep -F 'compressed {old}' | cut -d' ' -f1")
        self.notes.append(f"retention timer: compressed the old run at {ran}")
        check(self.g.ok(f"[ -f {self.run5} ] && [ ! -e {self.run5}.gz ]"),
              "the running file was compressed")
        check(self.g.ok(f"gzip -dc {old}.gz | grep -c . >/dev/null"), "the .gz does not unpack")

    def offline(self):
        self.g.out(f"systemctl is-active {EXPORT_UNIT}")
        self.g.out(f"systemctl stop {UNIT}")
        ok, state = self.wait_state(EXPORT_UNIT, ["inactive"], 20)
        check(ok, f"the exporter did not stop with its logger: {state}")
        got = self.g.out("timeout 20 mosquitto_sub -h 127.0.0.1 -C 1 -W 10 -t "
                         "templog/guest/ttyUSB0/availability || true", 30)
        check(got == ["offline"], f"availability after the stop: {got}")
        self.g.out(f"systemctl start {UNIT}")
        ok, state = self.wait_state(EXPORT_UNIT, ["active"], 30)
        check(ok, f"the exporter did not start with its logger: {state}")

    def purge(self):
        # The administrator's own drop-ins are not the package's: gone first.
        self.g.out(f"rm -rf /etc/systemd/system/{UNIT}.d "
                   "/etc/systemd/system/templog-export@.service.d "
                   "/etc/systemd/system/templog-retention.timer.d "
                   f"/etc/systemd/system/{EXPORT_UNIT}.d")
        self.g.out("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q templog templog-export "
                   ">/root/purge.log 2>&1 || { tail -20 /root/purge.log; false; }", 120)
        left = self.g.out("ls /usr/lib/systemd/system /etc/systemd/system "
                          "/etc/systemd/system/*.wants 2>/dev/null | grep templog | "
                          "grep -v templog-test-agent || true")
        check(not left, f"units left: {left}")
        units = self.g.out("systemctl list-units --all --plain --no-legend 'templog*' | "
                           "grep -v templog-test-agent || true")
        check(not units, f"units still loaded: {units}")
        timers = self.g.out("systemctl list-timers --all --no-pager | grep templog || true")
        check(not timers, f"timers left: {timers}")
        procs = self.g.out("pgrep -a -u templog; pgrep -a -x templog; pgrep -a -f templog-export;"
                           " true")
        check(not procs, f"processes left: {procs}")
        files = self.g.out("find / -xdev -user templog 2>/dev/null | head")
        check(not files, f"files of the user templog left: {files}")
        left = self.g.out(f"ls -d {LOGS} {STATE} {TEXTFILES}/templog-* /etc/default/templog* "
                          "2>/dev/null"
                          " || true")
        check(not left, f"files left: {left}")


def make_test_disk(work, debs, here):
    tree = os.path.join(work, "disk")
    os.mkdir(tree)
    for deb in debs:
        shutil.copy(deb, tree)
    shutil.copy(os.path.join(here, "agent"), tree)
    image = os.path.join(work, "test.img")
    subprocess.run(["mke2fs", "-q", "-t", "ext4", "-d", tree, image, "64M"], check=True,
                   stdout=subprocess.DEVNULL)
    return image


def on_alarm(number, frame):
    raise Failure(f"stopped by {signal.Signals(number).name}: the run took too long "
                  f"(bound {RUN_TIMEOUT_S} s)" if number == signal.SIGALRM else "stopped")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--guest", required=True, help="folder with the guest-KEY image")
    parser.add_argument("--debs", required=True, help="folder with the two packages")
    parser.add_argument("--sim", required=True, help="the host's templog-sim")
    parser.add_argument("--accel", choices=["auto", "kvm", "tcg"], default="auto")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    opts = parser.parse_args()

    qemu = shutil.which("qemu-system-x86_64")
    if not qemu or not shutil.which("qemu-img"):
        print("test-systemd: SKIPPED: qemu-system-x86_64 is missing (sh scripts/install-deps.sh "
              "systemd)")
        return 0
    images = [os.path.abspath(d) for d in glob.glob(os.path.join(opts.guest, "guest-*"))
              if os.path.exists(os.path.join(d, "ready"))]
    if not images:
        sys.exit(f"run.py: no guest image in {opts.guest}; build it with "
                 "tests/systemd/build-guest.sh")
    debs = sorted(glob.glob(os.path.join(opts.debs, "templog_*.deb")) +
                  glob.glob(os.path.join(opts.debs, "templog-export_*.deb")))
    if len(debs) != 2:
        sys.exit(f"run.py: not the two packages in {opts.debs}: {debs}; run: make package")
    if not os.access(opts.sim, os.X_OK):
        sys.exit(f"run.py: no simulator at {opts.sim}; run: make build")

    here = os.path.dirname(os.path.abspath(__file__))
    work = tempfile.mkdtemp(prefix="templog-systemd-")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, on_alarm)
    signal.alarm(RUN_TIMEOUT_S)
    started = time.monotonic()
    guest = test = None
    accel = "tcg"
    if opts.accel in ("auto", "kvm") and os.access("/dev/kvm", os.R_OK | os.W_OK):
        accel = "kvm"
    failed = 0
    try:
        test_disk = make_test_disk(work, debs, here)
        try:
            guest = Guest(qemu, images[0], work, accel, test_disk)
            kernel = guest.boot(BOOT_TIMEOUT_S[accel], KVM_PROBE_S if accel == "kvm" else None)
        except Failure as e:
            if accel != "kvm" or opts.accel == "kvm":
                raise
            print(f"KVM: {str(e).splitlines()[0]}; using TCG")
            guest.stop()
            os.unlink(os.path.join(work, "root.qcow2"))
            accel = "tcg"
            guest = Guest(qemu, images[0], work, accel, test_disk)
            kernel = guest.boot(BOOT_TIMEOUT_S[accel])
        print(f"guest ({kernel}) booted under {accel.upper()}: agent ready {guest.boot_s:.1f} s "
              "after QEMU started", flush=True)
        test = Test(guest, opts.sim, work)
        steps = [
            ("first boot: is-system-running", test.first_boot),
            ("install with apt: sysusers, tmpfiles, timers", test.install),
            ("enable --now templog@ttyUSB0: data lines", test.start_logger),
            ("journal: info, warning, no data lines", test.journal),
            ("unplug (BindsTo), plug back: a new run", test.unplug),
            ("SIGKILL: restarted after RestartSec", test.restart_after_kill),
            ("silent controller: failed after the start limit", test.start_limit),
            ("bad TEMPLOG_OPTIONS: status 255, not restarted", test.bad_options),
            ("sandbox: templog writes its log and nothing else", test.sandbox_logger),
            ("retention as templog: day-old file, running one kept", test.retention),
            ("exporter: textfile, MQTT, page on loopback, sandbox", test.exporter),
            ("exporter: active after READY, restarted by the watchdog", test.ready_and_watchdog),
            ("systemd-analyze security", test.exposure),
            ("timers: new run at midnight, retention a day on", test.timers),
            ("stopping templog marks the device offline", test.offline),
            ("purge: no unit, timer, file or process left", test.purge),
        ]
        for name, step in steps:
            test.run(name, step)
        for note in test.notes:
            print("    " + note)
    except Failure as e:
        print(f"run.py: {e}", file=sys.stderr)
        failed += 1
    finally:
        if test and test.sim:
            test.sim.stop()
        if guest:
            guest.stop()
    if test:
        failed += test.failed
    if failed or opts.keep:
        print(f"run.py: console, agent, QEMU and simulator logs kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    print(f"systemd checks: {time.monotonic() - started:.0f} s under {accel.upper()}")
    print(f"{test.passed if test else 0} passed, {failed} failed")
    return 1 if failed or not test or not test.passed else 0


if __name__ == "__main__":
    sys.exit(main())
