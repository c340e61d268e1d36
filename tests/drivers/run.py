#!/usr/bin/env python3
"""templog on real Linux serial drivers, in a QEMU guest the test boots itself.

    python3 tests/drivers/run.py --guest build/drivers --sim build/templog-sim [--arch arm64]

The guest (tests/drivers/build-guest.sh) is a PC (amd64) or QEMU's virt board (arm64) with four
serial lines besides its console: /dev/ttyUSB1, QEMU's FT232 on an xHCI controller through
ftdi_sio, and a QEMU 16550 through the 8250 driver (/dev/ttyS1, the PC's second port; on the
virt board /dev/ttyS0, a PCI card), whose host side is a QEMU pty that the host's templog-sim
--device answers on; /dev/ttyACM0, cdc_acm bound to a CDC ACM gadget on one of the guest's own
dummy USB controllers, whose gadget end /dev/ttyGS0 a static templog-sim answers on inside the
guest; and
/dev/ttyUSB0, ch341 bound to a CH34x chip (ch341-gadget, through FunctionFS) on the other one,
whose UART side is a pseudo-terminal that a static templog-sim answers on inside the guest.
One table of scenarios runs on each line where it applies; the last line of output counts
them ("N passed, N failed"). The guest has no network, is bounded in time and is always killed.
"""

import argparse
import ctypes
import dataclasses
import json
import os
import platform
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty

# The simulator's temperatures, held still, and the data line values templog must print for them.
SIM_VALUES = ["--temp0", "-18.25", "--temp1", "36.6", "--swing", "0", "--noise", "0"]
VALUES = "-18.2500\t36.6000"
EXIT_NOTICE = "Exit on communication error"
# What templog puts on the port, as `stty -a` shows it (the input flags are kept as found).
APPLIED = ["speed 115200 baud", "min = 0", "time = 5", "-parenb", "-cstopb", "cs8", "-hupcl",
           "clocal", "cread", "-opost", "-isig", "-icanon", "-echo", "-iexten"]
# What the ch341 driver writes to the chip for them: divisor and prescaler, line control.
CHIP_APPLIED = "chip baud=0xcc83 lcr=0xc3 "
# The settings put on a port before a run, far from templog's in speed, size, parity and stop
# bits, and what they are at the CH34x chip (9600 baud, 7 bits, odd parity, 2 stop bits).
BEFORE = "sane 9600 cs7 parenb parodd cstopb"
CHIP_BEFORE = "chip baud=0xb282 lcr=0xce "
UNPLUG_BOUND_S = 1.5
KVM_PROBE_S = 10


@dataclasses.dataclass
class Machine:
    """What differs between the guests of the two architectures: QEMU and its machine, the
    console, where the 16550 sits and its device name, and the bounds (an emulated ARM processor
    is several times slower than an emulated PC's)."""
    qemu: str
    qemu_package: str
    host_machine: str  # platform.machine() where KVM can run this guest
    args: list
    cpu: str  # the processor under TCG (under KVM, the host's)
    console: str
    uart_args: list
    uart: str
    boot_timeout_s: int
    run_timeout_s: int


MACHINES = {
    "amd64": Machine("qemu-system-x86_64", "qemu-system-x86", "x86_64", ["-m", "256"], "",
                     "ttyS0", ["-serial", "chardev:uart"], "ttyS1", 90, 900),
    # The virt board has one PL011 UART (ttyAMA0), the console; the 16550 is QEMU's PCI serial
    # card, which the 8250 driver takes as the first ttyS port.
    "arm64": Machine("qemu-system-aarch64", "qemu-system-arm", "aarch64",
                     ["-M", "virt", "-m", "512"], "cortex-a57",
                     "ttyAMA0", ["-device", "pci-serial,chardev=uart"], "ttyS0", 300, 2400),
}


class Failure(Exception):
    pass


def die_with_parent():
    """In a child before exec: SIGKILL when the runner itself dies, however it dies."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def check(condition, what):
    if not condition:
        raise Failure(what)


class Guest:
    """One QEMU guest: console commands on ttyS0, QMP, and the host ptys of the two lines."""

    def __init__(self, machine, qemu, guest_dir, work, accel):
        self.work = work
        self.console_path = os.path.join(work, f"console-{accel}.sock")
        self.qmp_path = os.path.join(work, f"qmp-{accel}.sock")
        self.log_path = os.path.join(work, f"qemu-{accel}.log")
        self.transcript = open(os.path.join(work, f"console-{accel}.txt"), "wb")
        self.buffer = b""
        self.seq = 0
        self.resent = []
        self.console = self.qmp_sock = None
        self.ptys = {}
        self.keepers = {}
        args = [qemu, "-accel", accel, "-nodefaults", "-no-user-config", "-display", "none",
                *machine.args, "-smp", "1", "-nic", "none", "-no-reboot",
                "-kernel", os.path.join(guest_dir, "vmlinuz"),
                "-initrd", os.path.join(guest_dir, "initramfs.gz"),
                "-append", f"console={machine.console} panic=-1 quiet",
                "-chardev", f"socket,id=con,path={self.console_path},server=on,wait=on",
                "-serial", "chardev:con",
                "-chardev", "pty,id=uart", *machine.uart_args,
                "-chardev", "pty,id=usb",
                "-device", "qemu-xhci,id=xhci",
                "-device", "usb-serial,id=ftdi,bus=xhci.0,chardev=usb",
                "-qmp", f"unix:{self.qmp_path},server=on,wait=off"]
        cpu = "host" if accel == "kvm" else machine.cpu
        if cpu:
            args[3:3] = ["-cpu", cpu]
        self.log = open(self.log_path, "wb")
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

    def boot(self, timeout):
        self.console = self._connect(self.console_path, 20)
        self.qmp_sock = self._connect(self.qmp_path, 20)
        self.qmp_file = self.qmp_sock.makefile("rwb", buffering=0)
        self._qmp_reply()  # the greeting
        self.qmp("qmp_capabilities")
        for info in self.qmp("query-chardev"):
            if info["label"] in ("usb", "uart"):
                path = info["filename"].split(":", 1)[1]
                self.ptys[info["label"]] = path
                # Held open for the whole run, raw, never read: QEMU sees the line connected
                # while no simulator runs, and nothing is echoed back to the guest.
                fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                tty.setraw(fd)
                self.keepers[info["label"]] = fd
        lines = self._read_until(lambda l: l.startswith("@@READY") or l.startswith("@@FAIL"),
                                 timeout)
        if lines is None:
            self.transcript.flush()
            with open(self.transcript.name, "rb") as f:
                tail = f.read().decode(errors="replace").strip().splitlines()
            try:
                self.proc.wait(1)
                ended = f"QEMU ended with status {self.proc.returncode}"
            except subprocess.TimeoutExpired:
                ended = f"no shell within {timeout} s"
            panic = [l for l in tail if "Kernel panic" in l]
            tail = panic + tail[-5:]
            raise Failure(f"the guest did not boot: {ended}\n  the console ends with:\n    "
                          + "\n    ".join(tail or ["(nothing)"]))
        failed = [l for l in lines if l.startswith("@@FAIL")]
        if failed:
            raise Failure("guest: " + "; ".join(failed))

    def _read_until(self, done, timeout):
        """Console lines up to and including the first for which done() holds; None on time-out."""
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
            ready, _, _ = select.select([self.console], [], [], min(left, 0.5))
            if ready:
                data = self.console.recv(65536)
                if not data:
                    return None
                self.transcript.write(data)
                self.transcript.flush()
                self.buffer += data

    def sh(self, command, timeout=30):
        """Runs a shell command in the guest; returns (status, output lines)."""
        self.seq += 1
        marker = f"@@{self.seq} "
        for _ in range(3):
            self.console.sendall(f"{self.seq} {len(command)} {command}\n".encode())
            lines = self._read_until(lambda l: l.startswith(marker) or l.startswith("@@? "),
                                     timeout)
            if lines is None:
                raise Failure(f"guest command did not finish within {timeout} s: {command}")
            if lines[-1].startswith(marker):
                return int(lines[-1][len(marker):]), lines[:-1]
            # Bytes were lost on the console line; the guest ran nothing. Once seen: a line of
            # two dozen bytes arrived as its last three.
            self.resent.append(f"{command!r} arrived as {lines[-1][4:]!r}")
            time.sleep(0.2)
        raise Failure(f"the guest's console keeps losing bytes: {lines[-1]}")

    def out(self, command, timeout=30):
        """The output of a guest command that must succeed."""
        status, lines = self.sh(command, timeout)
        check(status == 0, f"guest command failed ({status}): {command}: {lines}")
        return lines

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

    def flush_line(self, label):
        termios.tcflush(self.keepers[label], termios.TCIOFLUSH)

    def stop(self):
        for fd in self.keepers.values():
            os.close(fd)
        self.keepers = {}
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.log.close()
        self.transcript.close()


class Line:
    """A serial line of the guest and its driver: a QEMU pty on the host behind it (label), or
    else the device inside the guest that the simulator answers on (gadget), with the guest's
    commands that unplug and plug the gadget. A gadget end that hangs up for good when unplugged
    needs a new simulator after it (hangs_up). A chip line reports the settings the driver wrote
    at chip level and can change the modem lines."""

    def __init__(self, name, driver, label=None, gadget=None, pluggable=True, unplug=None,
                 plug=None, hangs_up=False, chip=False):
        self.name, self.driver, self.label, self.gadget = name, driver, label, gadget
        self.pluggable, self.unplug, self.plug_command = pluggable, unplug, plug
        self.hangs_up, self.chip = hangs_up, chip
        self.dev = "/dev/" + name

    def chip_settings(self, guest):
        """The settings the driver last wrote to the chip, as ch341-gadget printed them."""
        lines = guest.out("ch341_settings")
        check(lines, "the chip was given no settings")
        return lines[-1] + " "

    def sim(self, binary, guest, options, work, name):
        if self.gadget:
            return GuestSim(guest, self, options, name)
        return Sim(binary, guest, self, options, work, name)

    def pull(self, guest, sim):
        """Unplugs the adapter 0.1 s after a reply went out, while templog waits out the line's
        quiet time: the reads then meet the hang-up, where a careless read loop would spin.
        Returns the uptime and templog's CPU ticks just before."""
        if self.gadget:
            # One guest command, so that no console round trip (slow under TCG) falls between
            # the reply and the unplug.
            mark = guest.out(f"wait_reply {sim.name} 10 && usleep 100000 && cpu_mark run && "
                             f"{self.unplug}")
            return mark[-1].split()
        replies = sim.traffic().count('send "T0=')
        deadline = time.monotonic() + 10
        while sim.traffic().count('send "T0=') == replies:
            check(time.monotonic() < deadline, "no reading requested within 10 s")
            time.sleep(0.01)
        time.sleep(0.1)
        mark = guest.out("cpu_mark run")[0].split()
        guest.qmp("device_del", id="ftdi")
        return mark

    def plug(self, guest):
        if self.gadget:
            guest.out(self.plug_command)
        else:
            guest.qmp("device_add", driver="usb-serial", id="ftdi", bus="xhci.0", chardev="usb")
        guest.out(f"for_dialout {self.dev}")


def machine_lines(machine):
    return [Line("ttyUSB1", "ftdi_sio", label="usb"),
            Line(machine.uart, "8250", label="uart", pluggable=False),
            Line("ttyACM0", "cdc_acm", gadget="/dev/ttyGS0", unplug="acm_unplug",
                 plug="acm_plug", hangs_up=True),
            Line("ttyUSB0", "ch341", gadget="/tmp/ch341-uart", unplug="ch341_unplug",
                 plug="ch341_plug", chip=True)]


class Sim:
    """templog-sim on the host side of one line, its traffic in a file."""

    def __init__(self, binary, guest, line, options, work, name):
        guest.flush_line(line.label)
        self.path = os.path.join(work, name + ".sim")
        self.file = open(self.path, "wb")
        self.proc = subprocess.Popen([binary, "--device", guest.ptys[line.label]] + SIM_VALUES
                                     + options, stdin=subprocess.DEVNULL, stdout=self.file,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not self.traffic():
            check(self.proc.poll() is None, f"templog-sim ended: {self.traffic()}")
            check(time.monotonic() < deadline, "templog-sim did not start within 10 s")
            time.sleep(0.02)

    def traffic(self):
        with open(self.path, "rb") as f:
            return f.read().decode(errors="replace")

    def restart(self):
        """A pty stays usable across the unplug: the same simulator answers again."""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.file.close()


class GuestSim:
    """templog-sim inside the guest, on the gadget end of a line, its traffic in /tmp/NAME/out.
    Where the gadget end hangs up for good when the gadget is unplugged, restart() starts a new
    one; a chip's pseudo-terminal outlives the unplug, and the same simulator answers again."""

    def __init__(self, guest, line, options, name):
        self.guest, self.line, self.options = guest, line, options
        self.name = "sim"
        self.saved = os.path.join(guest.work, name + ".sim")
        self._start()

    def _start(self):
        status, lines = self.guest.sh(f"sim_start {self.name} {self.line.gadget} "
                                      + " ".join(SIM_VALUES + self.options))
        check(status == 0, f"templog-sim did not start in the guest: {lines}")

    def traffic(self):
        return "\n".join(self.guest.sh(f"cat /tmp/{self.name}/out", 60)[1])

    def restart(self):
        if self.line.hangs_up:
            self.stop()
            self._start()

    def stop(self):
        """Ends the simulator; keeps its traffic beside the other logs."""
        self.guest.sh(f"sim_stop {self.name}")
        with open(self.saved, "a") as f:
            f.write(self.traffic() + "\n")


class Run:
    """One templog run in the guest, in folder /tmp/NAME, as the unprivileged user."""

    def __init__(self, guest, line, name):
        self.guest, self.line, self.name = guest, line, name
        self.dir = "/tmp/" + name
        self.guest.out(f"logger_start {name} -i {line.dev} -t 1 -o {self.dir}/log")

    def wait_lines(self, n, timeout=30):
        status, _ = self.guest.sh(f"wait_lines {self.name} {n} {timeout}", timeout + 10)
        if status != 0:
            raise Failure(f"fewer than {n} data lines within {timeout} s:\n{self.stderr_tail()}")

    def stderr_tail(self):
        return "\n".join(self.guest.sh(f"tail -n 8 {self.dir}/err")[1])

    def signal(self, name):
        self.guest.out(f"kill -{name} $(cat {self.dir}/pid)")

    def wait_end(self, timeout=30):
        status, lines = self.guest.sh(f"wait_end {self.name} {timeout}", timeout + 10)
        check(status == 0, f"templog did not end within {timeout} s")
        return int(lines[-1])

    def file(self, what):
        return self.guest.sh(f"cat {self.dir}/{what}")[1]

    def check_output(self, sim, notice=False):
        """Data lines byte for byte with the values the simulator sent, the same in the log."""
        values = implied_values(sim)
        data = self.guest.out(f"data_lines {self.dir}/out")
        check(data, "no data line on standard output")
        wrong = [l for l in data if not re.fullmatch(r"\d{10}\t" + re.escape(values), l)]
        check(not wrong, f"data lines other than TIME\\t{values!r}: {wrong[:3]}")
        log = self.file("log")
        if notice:
            check(log[-2:] == ["", EXIT_NOTICE], f"the log does not end with the notice: {log[-3:]}")
            log = log[:-2]
        check(log == data, f"log and standard output differ:\n{log}\n{data}")


def implied_values(sim):
    """The one pair of temperatures the simulator reports it sent, as templog must print them."""
    notes = re.findall(r"sensor ([01]): (-?\d+\.\d{4}) degrees", sim.traffic())
    values = [sorted({v for s, v in notes if s == sensor}) for sensor in "01"]
    check(all(len(v) == 1 for v in values), f"the simulator sent other values: {values}")
    pair = values[0][0] + "\t" + values[1][0]
    check(pair == VALUES, f"the simulator sent {pair!r}, not {VALUES!r}")
    return pair


def stty(guest, line):
    return guest.out(f"stty -a -F {line.dev}")


def settings_before(guest, line):
    """Puts ordinary settings on the port, far from templog's, and returns them (with those at
    the chip, on a chip line)."""
    guest.out(f"stty -F {line.dev} {BEFORE}")
    if line.chip:
        chip = line.chip_settings(guest)
        check(chip.startswith(CHIP_BEFORE), f"{BEFORE} arrived at the chip as {chip.strip()}")
        return stty(guest, line), chip
    return stty(guest, line), None


def settings_now(guest, line):
    return stty(guest, line), line.chip_settings(guest) if line.chip else None


def check_put_back(guest, line, before, when):
    tty, chip = settings_now(guest, line)
    check(tty == before[0], f"settings not put back {when}")
    if line.chip:
        check(chip == before[1], f"settings not put back at the chip {when}: {chip.strip()}, "
                                 f"before: {before[1].strip()}")


def check_applied(settings):
    text = " ".join(settings).replace(";", " ")
    words = set(text.split())
    missing = [w for w in APPLIED if (w not in text if " " in w else w not in words)]
    check(not missing, f"settings not applied: {missing} in {text}")


def plain_run(guest, line, sim, end_signal, status):
    """Data, the settings while it runs, and all of them put back after the signal."""
    before = settings_before(guest, line)
    run = Run(guest, line, "run")
    run.wait_lines(3)
    check_applied(stty(guest, line))
    if line.chip:
        chip = line.chip_settings(guest)
        check(chip.startswith(CHIP_APPLIED), f"115200 8N1 arrived at the chip as {chip.strip()}")
    run.signal(end_signal)
    check((got := run.wait_end()) == status, f"exit status {got} after SIG{end_signal}, not {status}")
    run.check_output(sim)
    check_put_back(guest, line, before, f"after SIG{end_signal}")


def silent_for_good(guest, line, sim):
    before = settings_before(guest, line)
    run = Run(guest, line, "run")
    check((got := run.wait_end(60)) == 9, f"exit status {got}, not 9")
    run.check_output(sim, notice=True)
    check_put_back(guest, line, before, "after status 9")


def silent_and_back(guest, line, sim):
    run = Run(guest, line, "run")
    # The 4th poll gets no answer: the controller is woken again and the lines go on.
    run.wait_lines(5, 60)
    run.signal("INT")
    check((got := run.wait_end()) == 2, f"exit status {got}, not 2")
    run.check_output(sim)
    wakes = sim.traffic().count('recv "I\\n"')
    check(wakes >= 2, f"the controller was not woken again:\n{sim.traffic()[-600:]}")


def exclusive(guest, line, sim):
    first = Run(guest, line, "first")
    first.wait_lines(2)
    second = Run(guest, line, "second")
    check((got := second.wait_end()) == 2, f"second instance: exit status {got}, not 2")
    check(not guest.out(f"data_lines /tmp/second/out"), "second instance wrote data lines")
    check(any("Device or resource busy" in l for l in second.file("err")),
          f"second instance refused for another reason: {second.file('err')}")
    first.wait_lines(4)
    first.signal("INT")
    check(first.wait_end() == 2, "first instance: exit status not 2")
    first.check_output(sim)
    third = Run(guest, line, "third")
    third.wait_lines(2)
    third.signal("INT")
    check(third.wait_end() == 2, "after the first ended: exit status not 2")
    third.check_output(sim)


def modem_lines(guest, line, sim):
    """The controller's modem lines drop mid-run and come back: templog, which ignores them
    (clocal), goes on. The port had -clocal before, so that a run that kept it would be hung up
    by the driver when the carrier goes."""
    guest.out(f"stty -F {line.dev} sane 9600 -clocal")
    run = Run(guest, line, "run")
    run.wait_lines(2)
    for sig, lines, n in (("USR1", "cts=0 dsr=0 dcd=0", 4), ("USR2", "cts=1 dsr=1 dcd=1", 6)):
        count = f"$(grep -c '^lines {lines} sent' /tmp/ch341.log)"
        sent = guest.out(f"echo {count}")[0]
        guest.out(f"kill -{sig} $(pidof ch341-gadget)")
        status, _ = guest.sh(f'wait_for "[ \\{count} -gt {sent} ]" 10', 40)
        check(status == 0, f"the chip's interrupt packet ({lines}) was not taken")
        run.wait_lines(n)
    run.signal("INT")
    check((got := run.wait_end()) == 2, f"exit status {got}, not 2")
    run.check_output(sim)
    guest.out(f"stty -F {line.dev} clocal")


def unplug(guest, line, sim):
    run = Run(guest, line, "run")
    run.wait_lines(2)
    guest.out(f"watch_gone {line.dev} gone")
    mark_time, mark_ticks = line.pull(guest, sim)
    check((got := run.wait_end(30)) == 9, f"exit status {got} after the unplug, not 9")
    gone = float(guest.out("wait_for '[ -s /tmp/gone ]' 10 && cat /tmp/gone")[0].split()[0])
    end = float(run.file("end")[0].split()[0])
    check(end - gone <= UNPLUG_BOUND_S, f"ended {end - gone:.2f} s after the unplug")
    run.check_output(sim, notice=True)
    # The shell's `times`: its own user and system time, then its children's (templog's).
    cpu = sum(float(m) * 60 + float(s)
              for m, s in re.findall(r"(\d+)m([\d.]+)s", run.file("times")[1]))
    window, window_cpu = end - float(mark_time), cpu - int(mark_ticks) / 100
    print(f"    unplug: ended {end - gone:.2f} s after the device went; "
          f"{window_cpu:.2f} s CPU in the last {window:.2f} s")
    # Waiting in select costs a few ticks (0.01 s each); a read loop that spins on the hang-up
    # takes a third of the time or more, even on an emulated processor.
    check(window_cpu <= 0.2 * window, f"{window_cpu:.2f} s CPU in {window:.2f} s: spinning")
    # A gadget end that hung up gets its new simulator before the plug: the simulator's own
    # close and open of the gadget end drop and raise the carrier, and a drop that the driver
    # hears only after templog opened the port again hangs templog's port up (EIO).
    sim.restart()
    line.plug(guest)
    again = Run(guest, line, "again")
    again.wait_lines(2)
    again.signal("INT")
    check(again.wait_end() == 2, "after plugging back: exit status not 2")
    again.check_output(sim)


def any_line(line):
    return True


# Scenario, simulator options, what it does, which lines it applies to. The unplug comes last:
# when it fails half-way, the adapter may stay out.
SCENARIOS = [
    ("data and settings, SIGINT", [], lambda g, l, s: plain_run(g, l, s, "INT", 2), any_line),
    ("data and settings, SIGTERM", [], lambda g, l, s: plain_run(g, l, s, "TERM", 15), any_line),
    ("controller silent for good: status 9", ["--silent-after", "3"], silent_for_good, any_line),
    ("controller silent one poll, then back", ["--silent-every", "4"], silent_and_back, any_line),
    ("exclusive use", [], exclusive, any_line),
    ("modem lines drop and come back", [], modem_lines, lambda line: line.chip),
    ("unplugged mid-run, plugged back", [], unplug, lambda line: line.pluggable),
]


def on_alarm(number, bound_s):
    raise Failure(f"stopped by {signal.Signals(number).name}: the run took too long "
                  f"(bound {bound_s} s)" if number == signal.SIGALRM else "stopped")


def start_guest(machine, qemu, guest_dir, work, accel, timeout):
    guest = Guest(machine, qemu, guest_dir, work, accel)
    try:
        guest.boot(timeout)
        return guest
    except BaseException:
        guest.stop()
        raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--guest", required=True, help="folder with vmlinuz and initramfs.gz")
    parser.add_argument("--sim", required=True, help="the host's templog-sim")
    parser.add_argument("--arch", choices=sorted(MACHINES), default="amd64",
                        help="the guest's architecture, as build-guest.sh built it")
    parser.add_argument("--accel", choices=["auto", "kvm", "tcg"], default="auto")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--only", default="", help="run the scenarios whose name has this")
    parser.add_argument("--line", default="",
                        help="run them on the lines whose name or driver has this")
    opts = parser.parse_args()

    machine = MACHINES[opts.arch]
    lines = machine_lines(machine)
    qemu = shutil.which(machine.qemu)
    if not qemu:
        sets = "drivers" if opts.arch == "amd64" else "drivers arm"
        sys.exit(f"run.py: {machine.qemu} is missing; run: sh scripts/install-deps.sh {sets}"
                 f" (or: sudo apt-get install {machine.qemu_package})")
    for f in ("vmlinuz", "initramfs.gz"):
        if not os.path.exists(os.path.join(opts.guest, f)):
            sys.exit(f"run.py: no {f} in {opts.guest}; build it with tests/drivers/build-guest.sh")
    if not os.access(opts.sim, os.X_OK):
        sys.exit(f"run.py: no simulator at {opts.sim}; run: make build")

    work = tempfile.mkdtemp(prefix="templog-drivers-")
    guest = accel = None
    signal.signal(signal.SIGALRM, lambda number, _: on_alarm(number, machine.run_timeout_s))
    signal.signal(signal.SIGTERM, lambda number, _: on_alarm(number, machine.run_timeout_s))
    signal.alarm(machine.run_timeout_s)
    passed = failed = 0
    started = time.monotonic()
    try:
        if (opts.accel in ("auto", "kvm") and platform.machine() == machine.host_machine
                and os.access("/dev/kvm", os.R_OK | os.W_OK)):
            # KVM only where a guest demonstrably boots with it: a short bounded try.
            try:
                guest = start_guest(machine, qemu, opts.guest, work, "kvm", KVM_PROBE_S)
                accel = "kvm"
            except Failure as e:
                print(f"KVM: {str(e).splitlines()[0]}; using TCG")
        if guest is None:
            if opts.accel == "kvm":
                raise Failure("KVM was asked for and does not work here")
            guest = start_guest(machine, qemu, opts.guest, work, "tcg", machine.boot_timeout_s)
            accel = "tcg"
        booted_s = time.monotonic() - started
        print(f"guest booted under {accel.upper()} in {booted_s:.1f} s: Linux "
              + guest.out("uname -r -m")[0])
        for line in lines:
            status, _ = guest.sh(f"for_dialout {line.dev}")
            check(status == 0, f"the guest has no {line.dev}")
        attached = guest.out(f"dmesg | grep -E 'now attached to ttyUSB|{machine.uart} at|"
                             "ttyACM0: USB'")
        print("    " + "\n    ".join(l.split("] ", 1)[-1] for l in attached))
        for name, sim_options, scenario, applies in SCENARIOS:
            if opts.only not in name:
                continue
            for line in lines:
                if not applies(line) or opts.line not in line.name + " " + line.driver:
                    continue
                t0 = time.monotonic()
                sim = line.sim(opts.sim, guest, sim_options, work,
                               line.name + "-" + re.sub(r"[^a-z0-9]+", "-", name.lower()))
                try:
                    scenario(guest, line, sim)
                    passed += 1
                    verdict = "ok"
                except Failure as e:
                    failed += 1
                    verdict = f"FAILED: {e}"
                finally:
                    sim.stop()
                    guest.sh("killall -KILL templog 2>/dev/null; sleep 0.2; rm -rf /tmp/run "
                             "/tmp/first /tmp/second /tmp/third /tmp/again /tmp/gone")
                print(f"{line.name:8} {line.driver:8} {name:40} {time.monotonic() - t0:5.1f} s  "
                      f"{verdict}", flush=True)
    except Failure as e:
        print(f"run.py: {e}", file=sys.stderr)
        failed += 1
    finally:
        if guest:
            # What the CH34x chip was told and did, beside the simulators' traffic.
            try:
                with open(os.path.join(work, "ch341-gadget.log"), "w") as f:
                    f.write("\n".join(guest.sh("cat /tmp/ch341.log", 10)[1]) + "\n")
            except Failure:
                pass
            for lost in guest.resent:
                print(f"console: sent again, bytes lost: {lost}")
            guest.stop()
        if failed or opts.keep:
            print(f"run.py: console, QEMU and simulator logs kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print(f"driver scenarios: {time.monotonic() - started:.0f} s under "
          f"{accel.upper() if accel else 'no guest'}")
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed or not passed else 0)


if __name__ == "__main__":
    main()
