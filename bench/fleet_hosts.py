#!/usr/bin/python3
"""Many hosts of loggers, each in its own network namespace, feeding one broker, one Prometheus
and one InfluxDB over a bridge, with faults on the wire; then a check that nothing was lost.

    /usr/bin/python3 bench/fleet_hosts.py [--small] [BUILD]     (make fleet-hosts; as root)

FLEET_HOSTS hosts (default 10), each running FLEET_PER_HOST simulators (default 10), each
logged by its own templog at -t FLEET_PERIOD (default 5) through the service's wrapper, into
that host's own log folder, and one templog-export following the folder as the service would:
MQTT over TLS with the host's own login, Home Assistant discovery, InfluxDB with a password,
the textfile, and --listen for Prometheus (behind a --web-config login with TLS when the
exporter has that option). Each host is a network namespace on one bridge, with a UTS
namespace of its own so that its name (h001, h002, ...) is the exporter's default --host.

The servers share a namespace of their own: mosquitto (persistence on, TLS, a password per
host, the ACL "pattern write templog/%u/#"), Prometheus scraping every host through a
file_sd list, and influxd with authentication. Nothing leaves these namespaces: the bridge
lives in a namespace of its own too, and no namespace has a route anywhere else.

The faults, one after the other, each timed from its end until every sink has caught up
(every sink holds a reading at least as new as the newest line logged when the fault ended):
  1. a partition: FLEET_PARTITIONED hosts (default a tenth) cut off from the servers
     (nftables, both ways) for FLEET_PARTITION_S (60 s);
  2. delay and jitter: FLEET_DELAYED other hosts (a tenth) behind 200 +- 50 ms both ways
     for the whole run (vde_switch --hub and wirefilter between two tap devices per host);
  3. the broker restarted once;
  4. InfluxDB stopped for FLEET_INFLUX_DOWN_S (120 s);
  5. FLEET_KILLED hosts' exporters (default 3) SIGKILLed and started again.
Then the loggers stop, and the checks: InfluxDB holds every logged line exactly once (per
device and sensor, the log's lines against the distinct points); the broker's retained state
of every device is its log's last line; the Home Assistant configs have distinct unique ids,
two per device; Prometheus has up == 1 for every host and one temperature series per sensor.
Prints the costs per process kind and the catch-up times as a table; exits 1 on a loss.

--small is the variant that `make test` runs: 3 hosts of 2 devices at -t 1, one 20 s
partition of one host, one host behind the delay, and one broker restart, with the same
checks. Without the rights to
make namespaces it says so and exits 77 (skipped).

Every namespace, process and temporary folder goes at the end, after Ctrl-C or a failure too;
a second run starts clean (it also removes what a run that was killed outright left behind).
"""

import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleetlib import cpu_s, data_lines, rss_kib  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = "10.77.0.1"
NS_PREFIX = "tlfleet"
SKIP = 77


class Failure(Exception):
    pass


def env_int(name, default):
    return int(os.environ.get(name, default))


def host_name(i):
    return f"h{i:03d}"


def host_addr(i):
    return f"10.77.{1 + (i - 1) // 250}.{1 + (i - 1) % 250}"


def run(args, check=True, **kw):
    """A short command; its output, or Failure with its message."""
    if "input" not in kw:
        kw["stdin"] = subprocess.DEVNULL
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise Failure(f"{' '.join(args)}: status {r.returncode}: {(r.stderr or r.stdout).strip()}")
    return r.stdout


def say(message):
    print(f"fleet-hosts: {message}", flush=True)


def wait_until(condition, timeout, what, step=0.2):
    """Polls condition until it holds; the seconds it took, or Failure after the bound."""
    start = time.monotonic()
    while not condition():
        if time.monotonic() - start > timeout:
            raise Failure(f"{what} within {timeout:.0f} s")
        time.sleep(step)
    return time.monotonic() - start


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def stale_namespaces():
    """The namespaces of earlier runs whose process has gone (a run killed outright)."""
    try:
        names = os.listdir("/run/netns")
    except FileNotFoundError:
        return []
    stale = []
    for n in names:
        m = re.fullmatch(NS_PREFIX + r"(\d+)-.*", n)
        if m and not alive(int(m.group(1))):
            stale.append(n)
    return stale


def can_make_namespaces():
    """None when network and UTS namespaces can be made here, else why not."""
    if os.geteuid() != 0:
        return "needs root (network namespaces)"
    for tool in ("ip", "unshare", "nft", "openssl", "mosquitto_passwd", "mosquitto_sub", "curl"):
        if not shutil.which(tool):
            return f"{tool} is missing (sh scripts/install-deps.sh fleet)"
    for tool in ("/usr/sbin/mosquitto", "/usr/bin/prometheus", "/usr/bin/influxd"):
        if not os.access(tool, os.X_OK):
            return f"{tool} is missing (sh scripts/install-deps.sh export)"
    probe = f"{NS_PREFIX}{os.getpid()}-probe"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        return f"ip netns add: {r.stderr.strip()}"
    try:
        r = subprocess.run(["ip", "netns", "exec", probe, "unshare", "--uts", "hostname", "x"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return f"unshare --uts: {r.stderr.strip()}"
    finally:
        subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def sysctl(name):
    with open("/proc/sys/" + name.replace(".", "/")) as f:
        return f.read().split()


def check_limits(hosts, devices):
    """Checks the kernel's limits that the fleet needs and raises what root may raise.
    Returns the lines to report: what was found, raised, or must be raised by hand."""
    notes = []
    # name, the value needed, what it is for
    wanted = [
        # The bridge's namespace and the servers' learn one neighbour per host (IPv4 and
        # IPv6 link-local): past gc_thresh3 new neighbours are refused and hosts drop off.
        ("net.ipv4.neigh.default.gc_thresh3", 4 * hosts + 64, "neighbours per namespace"),
        ("net.ipv4.neigh.default.gc_thresh2", 2 * hosts + 32, "neighbours kept"),
        ("net.ipv6.neigh.default.gc_thresh3", 4 * hosts + 64, "IPv6 neighbours"),
        # One inotify instance per exporter, and the system's own.
        ("fs.inotify.max_user_instances", hosts + 256, "inotify instances (exporters)"),
        ("fs.inotify.max_user_watches", 16 * devices + 8192, "inotify watches"),
        # One pty per simulator.
        ("kernel.pty.max", devices + 512, "ptys (simulators)"),
        # Each logger's wrapper and filters, each exporter's sockets, the broker's clients.
        ("fs.file-max", 16 * devices + 65536, "open files"),
        ("kernel.pid_max", 10 * devices + 4096, "processes"),
    ]
    for name, need, what in wanted:
        try:
            have = int(sysctl(name)[0])
        except (OSError, ValueError):
            notes.append(f"{name}: not readable here")
            continue
        if have >= need:
            continue
        try:
            with open("/proc/sys/" + name.replace(".", "/"), "w") as f:
                f.write(str(need))
            notes.append(f"raised {name} from {have} to {need} ({what})")
        except OSError as e:
            notes.append(f"{name} is {have}, {need} needed ({what}): raise it by hand "
                         f"(sysctl -w {name}={need}): {e.strerror}")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 8 * devices + 4096
    if soft < need:
        try:
            new = min(max(need, soft), hard) if hard != resource.RLIM_INFINITY else need
            resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
            notes.append(f"raised the open-file limit from {soft} to {new}")
        except (ValueError, OSError) as e:
            notes.append(f"open-file limit {soft}, {need} needed: {e}")
    return notes


def parse_payload(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


class Rig:
    def __init__(self, build, hosts, per_host, period, small):
        self.build = os.path.abspath(build)
        self.hosts, self.per_host, self.period, self.small = hosts, per_host, period, small
        self.tag = f"{NS_PREFIX}{os.getpid()}"
        self.work = tempfile.mkdtemp(prefix="templog-fleet-hosts-")
        os.chmod(self.work, 0o700)
        self.procs = []          # every process started, for the cleanup
        self.namespaces = []
        self.servers = {}        # name -> Popen
        self.exporters = {}      # host -> Popen
        self.loggers = {}        # host -> [Popen]
        self.sims = {}           # host -> [Popen]
        self.vde = []
        self.secret = os.urandom(12).hex()
        self.passwords = {host_name(i): os.urandom(12).hex() for i in range(1, hosts + 1)}
        self.web_config = False
        self.state_dir = False
        self.figures = {}

    # --- processes -------------------------------------------------------------------------

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def ns(self, name):
        return f"{self.tag}-{name}"

    def start(self, args, name, ns=None, hostname=None, env=None, nofile=None, stdin=None):
        """A process of the fleet, in namespace ns (and a UTS namespace named hostname), with
        its output in WORK/out/NAME.txt, in a session of its own."""
        if hostname:
            args = ["unshare", "--uts", "--", "sh", "-c", 'hostname "$0" && exec "$@"',
                    hostname] + args
        if ns:
            args = ["ip", "netns", "exec", self.ns(ns)] + args
        os.makedirs(self.path("out"), exist_ok=True)
        out = open(self.path("out", name + ".txt"), "ab")

        def limits():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, max(nofile, resource.getrlimit(
                    resource.RLIMIT_NOFILE)[1])))

        p = subprocess.Popen(args, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                             env=env, preexec_fn=limits)
        out.close()
        p.name = name
        self.procs.append(p)
        return p

    def in_ns(self, ns, args, check=True, **kw):
        return run(["ip", "netns", "exec", self.ns(ns)] + args, check=check, **kw)

    def output(self, name, tail=20):
        try:
            with open(self.path("out", name + ".txt"), errors="replace") as f:
                return "".join(f.readlines()[-tail:])
        except FileNotFoundError:
            return ""

    def stop(self, p, sig=signal.SIGTERM, bound=15):
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
        try:
            p.wait(bound)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(10)

    def cleanup(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 10
        for p in self.procs:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait(10)
        try:
            left = [n for n in os.listdir("/run/netns") if n.startswith(self.tag + "-")]
        except FileNotFoundError:
            left = []
        for n in set(self.namespaces + left):
            subprocess.run(["ip", "netns", "del", n], capture_output=True)
        self.namespaces = []
        shutil.rmtree(self.work, ignore_errors=True)

    # --- the network -----------------------------------------------------------------------

    def add_ns(self, name):
        run(["ip", "netns", "add", self.ns(name)])
        self.namespaces.append(self.ns(name))
        self.in_ns(name, ["ip", "link", "set", "lo", "up"])

    def link(self, name, addr, port):
        """A namespace's eth0 with addr/16, its other end `port` on the bridge."""
        run(["ip", "-n", self.ns("sw"), "link", "add", port, "type", "veth", "peer", "name",
             "eth0", "netns", self.ns(name)])
        run(["ip", "-n", self.ns(name), "addr", "add", addr + "/16", "dev", "eth0"])
        run(["ip", "-n", self.ns(name), "link", "set", "eth0", "up"])
        run(["ip", "-n", self.ns("sw"), "link", "set", port, "master", "br0", "up"])

    def make_network(self):
        self.add_ns("sw")
        run(["ip", "-n", self.ns("sw"), "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", self.ns("sw"), "link", "set", "br0", "up"])
        self.add_ns("srv")
        self.link("srv", SERVER, "srv")
        for i in range(1, self.hosts + 1):
            h = host_name(i)
            self.add_ns(h)
            self.link(h, host_addr(i), h)

    def delay(self, hosts):
        """Puts 200 +- 50 ms both ways between each of `hosts` and the bridge: the host's port
        moves to a bridge of its own with tap A; a hub on tap A and a hub on tap B (on br0)
        are joined by wirefilter."""
        os.makedirs(self.path("vde"), exist_ok=True)
        for i in hosts:
            h = host_name(i)
            sw = ["ip", "-n", self.ns("sw")]
            run(sw + ["link", "add", "d" + h, "type", "bridge"])
            run(sw + ["link", "set", "d" + h, "up"])
            run(sw + ["link", "set", h, "nomaster"])
            run(sw + ["link", "set", h, "master", "d" + h])
            for tap, bridge in (("a" + h, "d" + h), ("b" + h, "br0")):
                run(sw + ["tuntap", "add", tap, "mode", "tap"])
                run(sw + ["link", "set", tap, "master", bridge, "up"])
            # Each reads commands on its standard input and ends when that closes: a pipe
            # that only this process holds, so that they go when it goes.
            for side in "ab":
                self.vde.append(self.start(["vde_switch", "--hub", "-s", self.path("vde", side + h),
                                            "-t", side + h], f"vde-{side}{h}", ns="sw",
                                           stdin=subprocess.PIPE))
            for side in "ab":
                wait_until(lambda: os.path.exists(self.path("vde", side + h, "ctl")), 20,
                           f"vde_switch for {h} did not start")
            self.vde.append(self.start(["wirefilter", "-v", self.path("vde", "a" + h) + ":" +
                                        self.path("vde", "b" + h), "-d", "200+50"],
                                       f"wirefilter-{h}", ns="sw", stdin=subprocess.PIPE))

    def partition(self, hosts, on):
        for i in hosts:
            h = host_name(i)
            if on:
                self.in_ns(h, ["nft", "-f", "-"], input=(
                    "table inet fleet {\n"
                    f" chain in {{ type filter hook input priority 0; ip saddr {SERVER} drop; }}\n"
                    f" chain out {{ type filter hook output priority 0; ip daddr {SERVER} drop; }}\n"
                    "}\n"))
            else:
                self.in_ns(h, ["nft", "delete", "table", "inet", "fleet"])

    # --- the servers -----------------------------------------------------------------------

    def certificates(self):
        """A CA of the run's own, the broker's certificate for its address, and one for each
        exporter's page when it serves TLS."""
        d = self.path("tls")
        os.mkdir(d)
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run(["openssl", "req", "-x509"] + key + ["-days", "2", "-subj", "/CN=fleet test CA",
                                                 "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.crt"])
        names = [("server", SERVER)]
        if self.web_config:
            names += [(host_name(i), host_addr(i)) for i in range(1, self.hosts + 1)]
        for name, addr in names:
            run(["openssl", "req"] + key + ["-subj", f"/CN={addr}", "-keyout", f"{d}/{name}.key",
                                            "-out", f"{d}/{name}.csr"])
            with open(f"{d}/{name}.ext", "w") as f:
                f.write(f"subjectAltName=IP:{addr}\n")
            run(["openssl", "x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/ca.crt",
                 "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                 f"{d}/{name}.ext", "-out", f"{d}/{name}.crt"])

    def start_mosquitto(self):
        d = self.path("mosquitto")
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/pw", "w") as f:
            for user, pw in self.passwords.items():
                f.write(f"{user}:{pw}\n")
            f.write(f"checker:{self.secret}\n")
        os.chmod(f"{d}/pw", 0o600)
        run(["mosquitto_passwd", "-U", f"{d}/pw"])
        with open(f"{d}/acl", "w") as f:
            f.write("user checker\ntopic read #\ntopic read $SYS/#\n\n"
                    # Each host writes its own topics only; Home Assistant's configs and
                    # birth topic are shared.
                    "pattern write templog/%u/#\n"
                    "pattern write homeassistant/sensor/#\n"
                    "pattern read homeassistant/status\n")
        t = self.path("tls")
        with open(f"{d}/mosquitto.conf", "w") as f:
            # Started by root, mosquitto would become the user mosquitto, who cannot read this
            # run's 0700 folder.
            f.write(f"user root\npersistence true\npersistence_location {d}/\nautosave_interval 10\n"
                    f"log_dest stdout\nlog_type error\nlog_type warning\nlog_type notice\n"
                    f"sys_interval 5\nmax_queued_messages 100000\n"
                    f"listener 8883 {SERVER}\ncafile {t}/ca.crt\ncertfile {t}/server.crt\n"
                    f"keyfile {t}/server.key\nallow_anonymous false\npassword_file {d}/pw\n"
                    f"acl_file {d}/acl\n")
        # One connection per device, and each wants a descriptor.
        p = self.start(["/usr/sbin/mosquitto", "-c", f"{d}/mosquitto.conf"], "mosquitto",
                       ns="srv", nofile=4 * self.hosts * self.per_host + 1024)
        self.servers["mosquitto"] = p
        wait_until(lambda: self.port_open(8883), 30, "mosquitto did not listen")
        return p

    def port_open(self, port):
        r = subprocess.run(["ip", "netns", "exec", self.ns("srv"), "bash", "-c",
                            f"exec 3<>/dev/tcp/{SERVER}/{port}"], capture_output=True)
        return r.returncode == 0

    def start_influxd(self):
        d = self.path("influxdb")
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/influxdb.conf", "w") as f:
            f.write(f'reporting-disabled = true\nbind-address = "{SERVER}:8088"\n'
                    f'[meta]\n  dir = "{d}/meta"\n[data]\n  dir = "{d}/data"\n'
                    f'  wal-dir = "{d}/wal"\n  query-log-enabled = false\n'
                    f'[monitor]\n  store-enabled = false\n[retention]\n  enabled = false\n'
                    f'[continuous_queries]\n  enabled = false\n'
                    f'[http]\n  enabled = true\n  bind-address = "{SERVER}:8086"\n'
                    f'  log-enabled = false\n  auth-enabled = true\n  max-row-limit = 0\n')
        p = self.start(["influxd", "-config", f"{d}/influxdb.conf"], "influxd", ns="srv")
        self.servers["influxd"] = p
        wait_until(lambda: self.curl(f"http://{SERVER}:8086/ping", check=False) is not None,
                   60, "influxd did not answer")
        return p

    def curl(self, url, data=None, user=None, check=True):
        """An HTTP request from the servers' namespace; its body, or None when it failed (and
        check is False). The login goes in a file, never on the command line."""
        args = ["curl", "-sS", "--max-time", "30", "--fail"]
        if user:
            netrc = self.path("netrc")
            if not os.path.exists(netrc):
                fd = os.open(netrc, os.O_WRONLY | os.O_CREAT, 0o600)
                os.write(fd, f"default login admin password {self.secret}\n".encode())
                os.close(fd)
            args += ["--netrc-file", netrc]
        if url.startswith("https:"):
            args += ["--cacert", self.path("tls", "ca.crt")]
        if data is not None:
            args += ["--data-binary", "@-"]
        r = subprocess.run(["ip", "netns", "exec", self.ns("srv")] + args + [url],
                           input=data if data is not None else "", capture_output=True,
                           text=True)
        if r.returncode != 0:
            if check:
                raise Failure(f"curl {url}: {r.stderr.strip()}")
            return None
        return r.stdout

    def influx_query(self, q, db=None):
        url = f"http://{SERVER}:8086/query?epoch=s"
        if db:
            url += "&db=" + db
        body = self.curl(url, data="q=" + urllib.parse.quote(q), user=True)
        return json.loads(body)

    def setup_influx(self):
        # The first user may be made without a login, and is the administrator.
        self.curl(f"http://{SERVER}:8086/query", data="q=" + urllib.parse.quote(
            f"CREATE USER admin WITH PASSWORD '{self.secret}' WITH ALL PRIVILEGES"))
        self.influx_query("CREATE DATABASE templog")
        self.influx_query(f"CREATE USER fleet WITH PASSWORD '{self.secret}'")
        self.influx_query("GRANT WRITE ON templog TO fleet")

    def start_prometheus(self):
        d = self.path("prometheus")
        os.makedirs(d, exist_ok=True)
        targets = [{"targets": [f"{host_addr(i)}:19720"], "labels": {"host": host_name(i)}}
                   for i in range(1, self.hosts + 1)]
        with open(f"{d}/targets.json", "w") as f:
            json.dump(targets, f)
        scheme = ""
        if self.web_config:
            with open(f"{d}/password", "w") as f:
                f.write(self.secret)
            scheme = (f"    scheme: https\n    tls_config:\n      ca_file: {self.path('tls')}/ca.crt\n"
                      f"    basic_auth:\n      username: prometheus\n"
                      f"      password_file: {d}/password\n")
        with open(f"{d}/prometheus.yml", "w") as f:
            f.write(f"global:\n  scrape_interval: {5 if not self.small else 2}s\n"
                    f"  scrape_timeout: {4 if not self.small else 2}s\n"
                    f"scrape_configs:\n  - job_name: templog\n{scheme}"
                    f"    file_sd_configs:\n      - files: [{d}/targets.json]\n")
        p = self.start(["prometheus", f"--config.file={d}/prometheus.yml",
                        f"--storage.tsdb.path={d}/tsdb", f"--web.listen-address={SERVER}:9090"],
                       "prometheus", ns="srv")
        self.servers["prometheus"] = p
        wait_until(lambda: self.curl(f"http://{SERVER}:9090/-/ready", check=False) is not None,
                   90, "Prometheus did not become ready")
        return p

    def prom_query(self, q):
        body = self.curl(f"http://{SERVER}:9090/api/v1/query?query=" + urllib.parse.quote(q),
                         check=False)
        if body is None:
            return []
        return json.loads(body)["data"]["result"]

    # --- the hosts -------------------------------------------------------------------------

    def wrapper(self):
        """The service's wrapper of templog, with this build's programs."""
        path = self.path("templog-service")
        with open(os.path.join(SOURCE, "dist", "templog-service.in")) as f:
            text = f.read().replace("@TEMPLOG_BINDIR@", self.build)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def exporter_args(self, i):
        h = host_name(i)
        d = self.path(h)
        args = [os.path.join(self.build, "export", "templog-export"), "--textfile", f"{d}/prom",
                "--mqtt", f"mqtts://{SERVER}:8883", "--mqtt-cafile", self.path("tls", "ca.crt"),
                "--mqtt-user", h, "--mqtt-password-file", f"{d}/mqtt-password", "--ha-discovery",
                "--influx-url", f"http://{SERVER}:8086/write?db=templog&precision=s",
                "--influx-user", "fleet", "--influx-password-file", f"{d}/influx-password",
                "--listen", f"{host_addr(i)}:19720"]
        if self.web_config:
            args += ["--web-config", f"{d}/web-config.yml"]
        if self.state_dir:
            args += ["--state-dir", f"{d}/state"]
        return args + [f"{d}/logs"]

    def secret_file(self, path, text):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, (text + "\n").encode())
        os.close(fd)

    def start_exporter(self, i):
        h = host_name(i)
        p = self.start(self.exporter_args(i), f"export-{h}-{int(time.time() * 1000)}", ns=h,
                       hostname=h)
        self.exporters[i] = p
        return p

    def prepare_host(self, i, bcrypt_hash):
        h = host_name(i)
        d = self.path(h)
        for sub in ("logs", "prom", "state"):
            os.makedirs(f"{d}/{sub}")
        self.secret_file(f"{d}/mqtt-password", self.passwords[h])
        self.secret_file(f"{d}/influx-password", self.secret)
        if self.web_config:
            t = self.path("tls")
            with open(f"{d}/web-config.yml", "w") as f:
                f.write(f"tls_server_config:\n  cert_file: {t}/{h}.crt\n  key_file: {t}/{h}.key\n"
                        f"basic_auth_users:\n  prometheus: '{bcrypt_hash}'\n")

    def start_host(self, i, wrapper):
        h = host_name(i)
        d = self.path(h)
        self.start_exporter(i)
        self.sims[i], self.loggers[i] = [], []
        for k in range(self.per_host):
            tty = f"{d}/tty{k}"
            self.sims[i].append(self.start([os.path.join(self.build, "templog-sim"), "--quiet",
                                            "--link", tty, "--seed", str(1000 * i + k)],
                                           f"sim-{h}-{k}"))
        for k in range(self.per_host):
            tty = f"{d}/tty{k}"
            wait_until(lambda: os.path.islink(tty), 30, f"templog-sim {h}/{k} did not start")
            device = os.path.relpath(os.readlink(tty), "/dev")
            env = dict(os.environ, LOGS_DIRECTORY=f"{d}/logs", TEMPLOG_OPTIONS=f"-t {self.period}")
            self.loggers[i].append(self.start([wrapper, device], f"templog-{h}-{k}", ns=h,
                                              hostname=h, env=env))

    def logs(self, i):
        d = self.path(host_name(i), "logs")
        return {name.rsplit("-", 2)[0]: os.path.join(d, name) for name in sorted(os.listdir(d))
                if name.endswith(".log")}

    # --- what the sinks hold ---------------------------------------------------------------

    def retained(self, topics):
        """The retained messages under topics, as {topic: payload}."""
        conf = self.path("mosquitto-client")
        os.makedirs(conf, exist_ok=True)
        with open(f"{conf}/mosquitto_sub", "w") as f:
            f.write(f"-u checker\n-P {self.secret}\n")
        os.chmod(f"{conf}/mosquitto_sub", 0o600)
        args = ["mosquitto_sub", "-h", SERVER, "-p", "8883", "--cafile",
                self.path("tls", "ca.crt"), "-v", "--retained-only", "-W", "5"]
        for t in topics:
            args += ["-t", t]
        r = subprocess.run(["ip", "netns", "exec", self.ns("srv")] + args, capture_output=True,
                           text=True, env=dict(os.environ, XDG_CONFIG_HOME=conf))
        got = {}
        for line in r.stdout.splitlines():
            topic, _, payload = line.partition(" ")
            got[topic] = payload
        return got

    def newest_by_sink(self):
        """For each (host, device): the newest reading's time that MQTT's retained state and
        InfluxDB hold."""
        mqtt, influx = {}, {}
        for topic, payload in self.retained(["templog/+/+/sensor0"]).items():
            parts = topic.split("/")
            p = parse_payload(payload)
            if len(parts) == 4 and p:
                mqtt[(parts[1], parts[2])] = p.get("time", 0)
        try:
            r = self.influx_query("SELECT last(temperature) FROM templog WHERE sensor='0' "
                                  "GROUP BY host, device", db="templog")
            for s in r["results"][0].get("series", []):
                influx[(s["tags"]["host"], s["tags"]["device"])] = s["values"][0][0]
        except (Failure, KeyError, ValueError):
            pass
        return mqtt, influx

    def newest_logged(self, hosts):
        newest = {}
        for i in hosts:
            for device, path in self.logs(i).items():
                lines = data_lines(path)
                if lines:
                    newest[(host_name(i), device)] = int(lines[-1][0])
        return newest

    def catch_up(self, hosts, what, bound=None):
        """Seconds from now until MQTT and InfluxDB hold, for every device of hosts, a reading
        at least as new as the newest line logged now."""
        bound = bound or (120 if self.small else 600)
        target = self.newest_logged(hosts)
        start = time.monotonic()

        def caught():
            mqtt, influx = self.newest_by_sink()
            return all(mqtt.get(k, 0) >= t and influx.get(k, 0) >= t for k, t in target.items())

        wait_until(caught, bound, f"the sinks did not catch up after {what}", step=1)
        took = time.monotonic() - start
        say(f"{what}: every sink caught up {took:.1f} s after its end")
        return took

    # --- the run ---------------------------------------------------------------------------

    def kinds(self):
        k = {"templog": [p for ps in self.loggers.values() for p in ps],
             "simulator": [p for ps in self.sims.values() for p in ps],
             "exporter": list(self.exporters.values())}
        for name, p in self.servers.items():
            k[name] = [p]
        return k

    def machine(self):
        with open("/proc/stat") as f:
            cpu = [int(x) for x in f.readline().split()[1:]]
        with open("/proc/meminfo") as f:
            mem = {l.split(":")[0]: int(l.split()[1]) for l in f}
        return sum(cpu) - cpu[3] - cpu[4], sum(cpu), mem["MemTotal"] - mem["MemAvailable"]

    def measure(self, window):
        """Costs over a quiet window: per kind, CPU per reading and RSS."""
        kinds = self.kinds()
        pids = {k: [p.pid for p in ps if p.poll() is None] for k, ps in kinds.items()}
        hosts = range(1, self.hosts + 1)

        def lines():
            return sum(len(data_lines(p)) for i in hosts for p in self.logs(i).values())

        l0, t0 = lines(), time.monotonic()
        c0 = {k: sum(map(cpu_s, v)) for k, v in pids.items()}
        busy0, all0, _ = self.machine()
        time.sleep(window)
        l1, t1 = lines(), time.monotonic()
        c1 = {k: sum(map(cpu_s, v)) for k, v in pids.items()}
        busy1, all1, used = self.machine()
        readings = max(1, l1 - l0)
        sysinfo = self.retained(["$SYS/broker/load/messages/received/1min",
                                 "$SYS/broker/load/messages/sent/1min"])
        connections = len(self.in_ns("srv", ["ss", "-Htn", "state", "established",
                                             "( sport = :8883 )"]).splitlines())
        f = {"readings": readings, "rate": readings / (t1 - t0), "kinds": {},
             "machine_cpu_pct": 100 * (busy1 - busy0) / max(1, all1 - all0) * os.cpu_count(),
             "machine_used_mib": used / 1024,
             "broker_connections": connections,
             "broker_in_per_min": sysinfo.get("$SYS/broker/load/messages/received/1min", "?"),
             "broker_out_per_min": sysinfo.get("$SYS/broker/load/messages/sent/1min", "?")}
        for k, v in pids.items():
            rss = [rss_kib(pid) for pid in v]
            f["kinds"][k] = {"count": len(v), "ms_per_reading": 1000 * (c1[k] - c0[k]) / readings,
                             "rss_kib": sum(rss) / max(1, len(rss))}
        return f

    def check(self):
        """The end: every logged line in InfluxDB once, the retained state = the log's last
        line, distinct Home Assistant ids, Prometheus' up and series. The losses found."""
        problems = []
        hosts = range(1, self.hosts + 1)
        logged = {(host_name(i), d): data_lines(p) for i in hosts for d, p in self.logs(i).items()}
        if len(logged) != self.hosts * self.per_host:
            problems.append(f"{len(logged)} logs, {self.hosts * self.per_host} expected")

        def influx_points(h):
            r = self.influx_query(f"SELECT temperature FROM templog WHERE host='{h}' "
                                  "GROUP BY device, sensor", db="templog")
            pts = {}
            for s in r["results"][0].get("series", []):
                pts[(s["tags"]["device"], s["tags"]["sensor"])] = [
                    (str(t), f"{v:.4f}") for t, v in s["values"]]
            return pts

        def influx_complete():
            missing = 0
            for i in hosts:
                h = host_name(i)
                pts = influx_points(h)
                for (hh, d), lines in logged.items():
                    if hh != h:
                        continue
                    for sensor in "01":
                        want = [(l[0], l[1 + int(sensor)]) for l in lines
                                if l[1 + int(sensor)] != "-300.0000"]
                        if pts.get((d, sensor), []) != want:
                            missing += 1
            return missing == 0

        def retained_complete():
            got = self.retained(["templog/#"])
            for (h, d), lines in logged.items():
                if not lines:
                    return False
                for sensor in "01":
                    p = parse_payload(got.get(f"templog/{h}/{d}/sensor{sensor}", ""))
                    if not p or str(p.get("time")) != lines[-1][0]:
                        return False
                    value = p.get("temperature")
                    if (f"{value:.4f}" if value is not None else "-300.0000") != \
                            lines[-1][1 + int(sensor)]:
                        return False
            return True

        for what, condition in (("InfluxDB holds every line once", influx_complete),
                                ("the retained state is every log's last line",
                                 retained_complete)):
            try:
                took = wait_until(condition, 100 if self.small else 300, what, step=2)
                say(f"{what} ({took:.0f} s after the loggers stopped)")
            except Failure as e:
                problems.append(str(e))
        # The exact differences, for the report.
        if problems:
            for i in hosts:
                h = host_name(i)
                pts = influx_points(h)
                for (hh, d), lines in logged.items():
                    if hh == h:
                        for sensor in "01":
                            want = {(l[0], l[1 + int(sensor)]) for l in lines}
                            have = set(pts.get((d, sensor), []))
                            if want != have:
                                problems.append(f"InfluxDB {h}/{d}/sensor{sensor}: "
                                                f"{len(want - have)} lines missing, "
                                                f"{len(have - want)} points not in the log")
        configs = self.retained(["homeassistant/sensor/#"])
        ids = [parse_payload(v).get("unique_id") for v in configs.values() if parse_payload(v)]
        if len(set(ids)) != 2 * len(logged) or len(ids) != len(set(ids)):
            problems.append(f"Home Assistant: {len(set(ids))} distinct unique ids in "
                            f"{len(ids)} configs, {2 * len(logged)} expected")
        up = self.prom_query("up")
        ups = [r for r in up if r["value"][1] == "1"]
        if len(ups) != self.hosts:
            problems.append(f"Prometheus: up == 1 for {len(ups)} of {self.hosts} hosts")
        series = self.prom_query("templog_temperature_celsius")
        if len(series) != 2 * len(logged):
            problems.append(f"Prometheus: {len(series)} temperature series, "
                            f"{2 * len(logged)} expected")
        self.figures["lines"] = sum(len(v) for v in logged.values())
        return problems

    def go(self):
        help_text = run([os.path.join(self.build, "export", "templog-export"), "--help"])
        self.web_config = "--web-config" in help_text
        self.state_dir = "--state-dir" in help_text
        say(f"{self.hosts} hosts x {self.per_host} devices at -t {self.period} "
            f"(web config: {'yes' if self.web_config else 'no'}, state folder: "
            f"{'yes' if self.state_dir else 'no'}), in {self.work}")
        for note in check_limits(self.hosts, self.hosts * self.per_host):
            say(note)
        t = time.monotonic()
        self.make_network()
        self.certificates()
        bcrypt_hash = ""
        if self.web_config:
            bcrypt_hash = run(["htpasswd", "-nbBC", "10", "", self.secret]).strip().lstrip(":")
        small = self.small
        # A tenth of the hosts each (10 of 100), unless told.
        tenth = max(1, self.hosts // 10)
        partitioned = [1] if small else list(range(1, 1 + min(
            env_int("FLEET_PARTITIONED", tenth), self.hosts)))
        delayed = [2] if small else list(range(len(partitioned) + 1, 1 + min(
            len(partitioned) + env_int("FLEET_DELAYED", tenth), self.hosts)))
        killed = [] if small else list(range(len(partitioned) + len(delayed) + 1, 1 + min(
            len(partitioned) + len(delayed) + env_int("FLEET_KILLED", 3), self.hosts)))
        if delayed:
            self.delay(delayed)
        self.start_mosquitto()
        self.start_influxd()
        self.setup_influx()
        self.start_prometheus()
        say(f"network and servers ready in {time.monotonic() - t:.1f} s")
        wrapper = self.wrapper()
        for i in range(1, self.hosts + 1):
            self.prepare_host(i, bcrypt_hash)
        t = time.monotonic()
        for i in range(1, self.hosts + 1):
            self.start_host(i, wrapper)
        hosts = range(1, self.hosts + 1)
        wait_until(lambda: all(len(self.logs(i)) == self.per_host and
                               all(data_lines(p) for p in self.logs(i).values()) for i in hosts),
                   120 + self.hosts, "not every logger wrote a first line", step=1)
        say(f"every logger wrote its first line {time.monotonic() - t:.1f} s after the start")
        self.figures["first_catch_up_s"] = self.catch_up(hosts, "the start")
        if not small:
            self.figures["quiet"] = self.measure(float(os.environ.get("FLEET_WINDOW_S", "60")))
        catch = {}
        # 1. A partition.
        p_s = 20 if small else env_int("FLEET_PARTITION_S", 60)
        self.partition(partitioned, True)
        say(f"partition: hosts {partitioned[0]}-{partitioned[-1]} cut off for {p_s} s")
        time.sleep(p_s)
        self.partition(partitioned, False)
        catch["partition"] = self.catch_up(partitioned, "the partition")
        # 3. The broker restarted.
        self.stop(self.servers["mosquitto"])
        self.start_mosquitto()
        catch["broker restart"] = self.catch_up(hosts, "the broker's restart")
        if not small:
            # 4. InfluxDB away for two minutes.
            self.stop(self.servers["influxd"])
            down = env_int("FLEET_INFLUX_DOWN_S", 120)
            say(f"InfluxDB stopped for {down} s")
            time.sleep(down)
            self.start_influxd()
            catch["InfluxDB down"] = self.catch_up(hosts, "InfluxDB's absence")
            # 5. Exporters killed and started again.
            for i in killed:
                self.stop(self.exporters[i], signal.SIGKILL)
                self.start_exporter(i)
            say(f"exporters of hosts {killed[0]}-{killed[-1]} killed and started again")
            catch["exporters killed"] = self.catch_up(killed, "the exporters' restart")
            if delayed:
                catch["delayed hosts"] = self.catch_up(delayed, "a moment behind the delay")
        self.figures["catch_up"] = catch
        for ps in self.loggers.values():
            for p in ps:
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGINT)
        for ps in self.loggers.values():
            for p in ps:
                p.wait(60)
        for name, p in list(self.servers.items()) + [(f"exporter {i}", p)
                                                     for i, p in self.exporters.items()]:
            if p.poll() is not None:
                raise Failure(f"{name} ended with status {p.returncode}:\n"
                              f"{self.output(p.name)}")
        return self.check()


def print_report(rig, problems):
    f = rig.figures
    print(f"\n| hosts x devices | lines logged | lost | start: all sinks s | "
          + " | ".join(f"{k}: caught up s" for k in f.get("catch_up", {})) + " |")
    print("|---|---|---|---|" + "---|" * len(f.get("catch_up", {})))
    print(f"| {rig.hosts} x {rig.per_host} | {f.get('lines', '?')} | "
          f"{'none' if not problems else 'LOST'} | {f.get('first_catch_up_s', 0):.1f} | "
          + " | ".join(f"{v:.1f}" for v in f.get("catch_up", {}).values()) + " |")
    q = f.get("quiet")
    if q:
        print(f"\nquiet window: {q['readings']} readings, {q['rate']:.1f}/s; machine CPU "
              f"{q['machine_cpu_pct']:.0f} % of one core, memory in use {q['machine_used_mib']:.0f}"
              f" MiB; broker: {q['broker_connections']} connections, "
              f"{q['broker_in_per_min']} messages in and {q['broker_out_per_min']} out a minute")
        print("\n| process | count | CPU ms/reading | RSS KiB each |\n|---|---|---|---|")
        for k, v in q["kinds"].items():
            print(f"| {k} | {v['count']} | {v['ms_per_reading']:.3f} | {v['rss_kib']:.0f} |")
    for p in problems:
        print(f"fleet-hosts: LOST: {p}")


def main():
    args = [a for a in sys.argv[1:] if a != "--small"]
    small = "--small" in sys.argv[1:]
    build = args[0] if args else "build"
    why = can_make_namespaces()
    if why:
        print(f"fleet-hosts: skipped: network namespaces cannot be made here: {why}")
        sys.exit(SKIP)
    for n in stale_namespaces():
        subprocess.run(["ip", "netns", "del", n], capture_output=True)
    if small:
        rig = Rig(build, 3, 2, "1", True)
    else:
        rig = Rig(build, env_int("FLEET_HOSTS", 10), env_int("FLEET_PER_HOST", 10),
                  os.environ.get("FLEET_PERIOD", "5"), False)

    def stop(signum, _frame):
        raise KeyboardInterrupt(signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    status = 1
    try:
        problems = rig.go()
        print_report(rig, problems)
        status = 1 if problems else 0
    except Failure as e:
        print(f"fleet-hosts: {e}", file=sys.stderr)
        for name in ("mosquitto", "influxd", "prometheus"):
            tail = rig.output(name, 10)
            if tail:
                print(f"--- {name}:\n{tail}", file=sys.stderr)
    except KeyboardInterrupt:
        print("fleet-hosts: interrupted", file=sys.stderr)
        status = 130
    finally:
        rig.cleanup()
    sys.exit(status)


if __name__ == "__main__":
    main()
