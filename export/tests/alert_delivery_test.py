#!/usr/bin/python3
"""The alarm's whole way to a person: from a warming sensor to a mail and a webhook call.

    /usr/bin/python3 export/tests/alert_delivery_test.py --export build/export/templog-export \\
        --templog build/templog --sim build/templog-sim --source . --out DIR

templog-sim, templog and templog-export run as in a lab; a real Prometheus (Debian's
prometheus) scrapes the exporter's /metrics with a copy of dist/prometheus/templog.rules.yml
whose hold times ("for:") and evaluation interval are shortened to seconds, and hands its
alerts to a real Alertmanager (prometheus-alertmanager) with a copy of
dist/alertmanager/templog.yml in which only the smarthost (without TLS), the webhook's URL
and the group timers are the test's: its mail sink (python3-aiosmtpd) and its webhook
receiver, both on 127.0.0.1; routes, receivers, repeat intervals and inhibitions are as
shipped. Each device is one row (its own simulator and logger, one exporter for all):

    freezer    warmed past its limit, then cooled: one mail and one webhook call, then one
               "resolved" of each
    chiller    warmed under an amtool silence: nothing
    coldroom   templog stopped by SIGTERM: the info alert by mail, never the webhook, no stale
    fridge     templog frozen (SIGSTOP) with its log held: the stale alert (what coldroom
               would have had)
    incubator  warm, then templog ends on a communication error: one critical mail; its
               temperature alert fires in Prometheus and is inhibited in Alertmanager
    (exporter) killed: TemplogExporterDown

Where it can, the test runs in a network namespace of its own with only the loopback device
(unshare --net), so that nothing can reach an address outside the test; either way every
address in the configurations is 127.0.0.1, every mail is delivered to the sink and
Alertmanager counts no failed notification. Every wait is for the condition it checks,
bounded; every process started is stopped at the end. What was delivered (the mails and the
webhook calls) is kept in DIR/delivered.json.
"""

import argparse
import ctypes
import email
import email.policy
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

try:
    import yaml
    from aiosmtpd.controller import Controller
except ImportError as e:
    sys.exit(f"alert_delivery_test: {e} (sh scripts/install-deps.sh export; run with "
             "/usr/bin/python3)")

HOST = "freezer-pc"
RECIPIENT = "lab@example.org"
PERIOD_S = 1
# Bounds of the waits, generous for a busy 2-core machine; none is a fixed sleep.
START_BOUND_S = 60
ALERT_BOUND_S = 120
# The shortened hold times of the test's copy of the rules, in seconds. The temperature's must
# outlast the few seconds in which incubator's logger ends, so that its end is in Alertmanager
# first; the staleness's the few seconds in which the exporter sees a stopped logger's lock go
# (it looks every 2 s), as a minute does in the shipped rules.
STALE_FOR_S = 10
TEST_FOR = {
    "TemplogReadingStale": f"{STALE_FOR_S}s",
    "TemplogSensorLost": "3s",
    "TemplogTemperatureHigh": "20s",
    "TemplogTemperatureLow": "20s",
    "TemplogExporterDown": "5s",
}
LIMIT = "-30..-15"
COLD_C, WARM_C = -20, -10  # templog-sim's SIGUSR1 warms by 10 degrees
NAMESPACE_ENV = "TEMPLOG_ALERT_TEST_NETNS"
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)


def die_with_the_test():
    """In each child before its exec: killed when the test ends, even when ctest kills the
    test at its time-out, so that no server outlives it."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(what, bound_s, probe):
    """Calls probe() until it returns something true; returns that, or fails after bound_s."""
    deadline = time.monotonic() + bound_s
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not within {bound_s} s")
        time.sleep(0.2)


def free_port(taken):
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in taken:
            taken.add(port)
            return port


def get(url):
    """The body of a GET to a server of the test's own, or None while it does not answer."""
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.read().decode()
    except (OSError, urllib.error.URLError):
        return None


def get_json(url):
    body = get(url)
    return json.loads(body) if body else None


class MailSink:
    """The smarthost: an SMTP server on 127.0.0.1 that keeps every mail it is given."""

    def __init__(self, port):
        self.lock = threading.Lock()
        self.mails = []
        self.controller = Controller(self, hostname="127.0.0.1", port=port)
        self.controller.start()

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        part = msg.get_body(preferencelist=("plain",))
        with self.lock:
            self.mails.append({"to": list(envelope.rcpt_tos), "subject": str(msg["Subject"]),
                               "text": part.get_content() if part else ""})
        return "250 OK"

    def of(self, device):
        """The mails of one device's group, as (status, alertname, mail); the subject is
        "[STATUS] ALERTNAME HOST DEVICE" (the shipped template)."""
        with self.lock:
            mails = list(self.mails)
        out = []
        for m in mails:
            words = m["subject"].split()
            if len(words) >= 3 and (words[-1] == device or (not device and words[-1] == HOST)):
                out.append((words[0].strip("[]"), words[1], m))
        return out

    def stop(self):
        self.controller.stop()


class Webhook:
    """The webhook receiver: keeps each call's JSON."""

    def __init__(self, port):
        self.lock = threading.Lock()
        self.calls = []
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with sink.lock:
                    sink.calls.append(json.loads(body))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def of(self, device):
        """The calls of one device's group, as (status, [alertnames], call)."""
        with self.lock:
            calls = list(self.calls)
        return [(c["status"], [a["labels"]["alertname"] for a in c["alerts"]], c) for c in calls
                if c["groupLabels"].get("device", "") == device]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Lab:
    """The programs of the test in a scratch folder; stop() ends every one of them."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.logs = os.path.join(work, "logs")
        os.mkdir(self.logs)
        self.children = []
        self.ports = set()

    def spawn(self, argv, tag):
        out = open(os.path.join(self.work, tag + ".out"), "wb")
        err = open(os.path.join(self.work, tag + ".err"), "wb")
        env = dict(os.environ, no_proxy="*", NO_PROXY="*")
        child = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env,
                                 preexec_fn=die_with_the_test)
        out.close()
        err.close()
        child.tag = tag
        self.children.append(child)
        return child

    def read(self, name):
        try:
            with open(os.path.join(self.work, name), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def start_device(self, device, sim_args):
        """templog-sim with sim_args, and templog -t 1 into a run file of `device`."""
        tty = os.path.join(self.work, device + ".tty")
        sim = self.spawn([self.args.sim, "--link", tty, "--quiet", "--swing", "0", "--noise",
                          "0", "--temp0", str(COLD_C)] + sim_args, device + ".sim")
        wait_for(f"{device}: templog-sim's pseudo-terminal", START_BOUND_S,
                 lambda: os.path.exists(tty))
        stamp = time.strftime("%Y%m%d-%H%M%S", time.gmtime())
        log = os.path.join(self.logs, f"{device}-{stamp}.log")
        logger = self.spawn([self.args.templog, "-i", tty, "-t", str(PERIOD_S), "-o", log],
                            device + ".templog")
        return sim, logger

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                try:
                    child.send_signal(signal.SIGCONT)
                    child.send_signal(signal.SIGTERM)
                    child.wait(15)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()


def rules_copy(source):
    """The shipped rules with the test's hold times and a 1 s evaluation."""
    with open(os.path.join(source, "dist/prometheus/templog.rules.yml")) as f:
        rules = yaml.safe_load(f)
    for group in rules["groups"]:
        group["interval"] = "1s"
        for rule in group["rules"]:
            if rule.get("alert") in TEST_FOR:
                rule["for"] = TEST_FOR[rule["alert"]]
    return rules


def alertmanager_copy(source, smtp_port, hook_port):
    """The shipped configuration with the test's smarthost and webhook, and group timers of
    seconds; its routes, receivers, repeat intervals and inhibitions stay as shipped."""
    with open(os.path.join(source, "dist/alertmanager/templog.yml")) as f:
        conf = yaml.safe_load(f)
    conf["global"]["smtp_smarthost"] = f"127.0.0.1:{smtp_port}"
    conf["global"]["smtp_require_tls"] = False
    conf["global"]["smtp_hello"] = "localhost"
    conf["route"]["group_wait"] = "1s"
    conf["route"]["group_interval"] = "2s"
    for receiver in conf["receivers"]:
        for hook in receiver.get("webhook_configs", []):
            hook["url"] = f"http://127.0.0.1:{hook_port}/"
    return conf


def addresses(node, path=""):
    """Every value of a configuration that names a server: URLs, smarthosts, targets."""
    if isinstance(node, dict):
        for k, v in node.items():
            yield from addresses(v, f"{path}.{k}")
    elif isinstance(node, list):
        for v in node:
            yield from addresses(v, path)
    elif isinstance(node, str) and (path.endswith((".url", "smarthost", ".targets")) or
                                    "://" in node):
        yield path, node


def into_namespace():
    """Runs the rest of the test in a network namespace with only the loopback device, when
    unshare can make one; returns whether it does."""
    if os.environ.get(NAMESPACE_ENV):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return True
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0 or not shutil.which("ip"):
        print("alert_delivery_test: no network namespace here; 127.0.0.1 only by configuration")
        return False
    os.environ[NAMESPACE_ENV] = "1"
    os.execvp("unshare", ["unshare", "--net", "--", sys.executable] + sys.argv)


def run(args, work, namespaced):
    lab = Lab(args, work)
    taken = set()
    smtp_port, hook_port, export_port, prom_port, am_port = (free_port(taken) for _ in range(5))
    mail = MailSink(smtp_port)
    hook = Webhook(hook_port)
    try:
        rows(args, lab, mail, hook, smtp_port, hook_port, export_port, prom_port, am_port,
             namespaced)
    except Failure:
        for tag in ("export", "prometheus", "alertmanager"):
            sys.stderr.write(f"--- {tag}.err\n{lab.read(tag + '.err')}\n")
        sys.stderr.write(f"--- mails\n{json.dumps(mail.mails, indent=1)}\n")
        sys.stderr.write(f"--- webhook calls\n{json.dumps(hook.calls, indent=1)[-6000:]}\n")
        raise
    finally:
        lab.stop()
        mail.stop()
        hook.stop()
        # What reached a person, kept beside the test's output.
        with open(os.path.join(args.out, "delivered.json"), "w") as f:
            json.dump({"mails": mail.mails, "webhook_calls": hook.calls}, f, indent=1,
                      ensure_ascii=False)


def rows(args, lab, mail, hook, smtp_port, hook_port, export_port, prom_port, am_port,
         namespaced):
    prom = f"http://127.0.0.1:{prom_port}"
    am = f"http://127.0.0.1:{am_port}"

    # The configurations, written where the servers read them.
    with open(os.path.join(lab.work, "templog.rules.yml"), "w") as f:
        yaml.safe_dump(rules_copy(args.source), f, allow_unicode=True)
    am_conf = alertmanager_copy(args.source, smtp_port, hook_port)
    with open(os.path.join(lab.work, "alertmanager.yml"), "w") as f:
        yaml.safe_dump(am_conf, f)
    prom_conf = {
        "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
        "rule_files": [os.path.join(lab.work, "templog.rules.yml")],
        "alerting": {"alertmanagers": [{"static_configs": [
            {"targets": [f"127.0.0.1:{am_port}"]}]}]},
        # The host label as the documented relabelling gives it.
        "scrape_configs": [{"job_name": "templog", "static_configs": [
            {"targets": [f"127.0.0.1:{export_port}"], "labels": {"host": HOST}}]}],
    }
    with open(os.path.join(lab.work, "prometheus.yml"), "w") as f:
        yaml.safe_dump(prom_conf, f)
    for where, value in list(addresses(am_conf)) + list(addresses(prom_conf)):
        check(value.startswith(("127.0.0.1:", "http://127.0.0.1:")),
              f"{where} names {value}, outside the test")

    # The servers.
    lab.spawn(["prometheus-alertmanager", "--config.file=" + os.path.join(lab.work,
                                                                          "alertmanager.yml"),
               "--storage.path=" + os.path.join(lab.work, "am-data"),
               f"--web.listen-address=127.0.0.1:{am_port}", "--cluster.listen-address="],
              "alertmanager")
    lab.spawn(["prometheus", "--config.file=" + os.path.join(lab.work, "prometheus.yml"),
               "--storage.tsdb.path=" + os.path.join(lab.work, "tsdb"),
               f"--web.listen-address=127.0.0.1:{prom_port}"], "prometheus")
    devices = ["freezer", "chiller", "coldroom", "fridge", "incubator"]
    limits = []
    for d in devices:
        limits += ["--limit", f"{d}:0={LIMIT}"]
    exporter = lab.spawn([args.export, "--listen", f"127.0.0.1:{export_port}", "--host", HOST,
                          "--sensor-name", "freezer:0=Freezer"] + limits + [lab.logs], "export")
    wait_for("Alertmanager ready", START_BOUND_S, lambda: get(am + "/-/ready") is not None)
    wait_for("Prometheus ready", START_BOUND_S, lambda: get(prom + "/-/ready") is not None)

    def query(q):
        answer = get_json(prom + "/api/v1/query?" + urllib.parse.urlencode({"query": q}))
        return answer["data"]["result"] if answer and answer.get("status") == "success" else []

    def prometheus_alert(name, device, state="firing"):
        answer = get_json(prom + "/api/v1/alerts") or {"data": {"alerts": []}}
        return [a for a in answer["data"]["alerts"] if a["labels"]["alertname"] == name and
                a["labels"].get("device") == device and a["state"] == state]

    def alertmanager_alert(name, device):
        return [a for a in get_json(am + "/api/v2/alerts") or []
                if a["labels"]["alertname"] == name and a["labels"].get("device") == device]

    # The devices, the silence of chiller before it warms, and each at its cold reading in
    # Prometheus (incubator starts warm, and its logger ends after two readings).
    sims, loggers = {}, {}
    for d in devices[:-1]:
        sims[d], loggers[d] = lab.start_device(d, [])
    sims["incubator"], loggers["incubator"] = lab.start_device(
        "incubator", ["--temp0", str(WARM_C), "--silent-after", "2"])
    subprocess.run(["amtool", f"--alertmanager.url={am}", "silence", "add", "device=chiller",
                    "--comment=defrost", "--duration=1h"], check=True, capture_output=True)
    for d in devices[:-1]:
        wait_for(f"{d} at {COLD_C} °C in Prometheus", START_BOUND_S,
                 lambda: query(f'templog_temperature_celsius{{device="{d}",sensor="0"}} == '
                               f'{COLD_C}'))

    # chiller warms under its silence, freezer without one.
    sims["chiller"].send_signal(signal.SIGUSR1)
    sims["freezer"].send_signal(signal.SIGUSR1)
    summary = (f"templog freezer on {HOST}: Freezer at {WARM_C} °C, above its limit of -15 °C")
    wait_for("freezer's mail", ALERT_BOUND_S, lambda: mail.of("freezer"))
    wait_for("freezer's webhook call", ALERT_BOUND_S, lambda: hook.of("freezer"))
    status, name, m = mail.of("freezer")[0]
    check((status, name) == ("FIRING", "TemplogTemperatureHigh"), f"freezer: {m['subject']}")
    check(summary in m["text"], f"freezer's mail without '{summary}': {m['text']}")
    check(m["to"] == [RECIPIENT], f"freezer's mail to {m['to']}")
    status, names, call = hook.of("freezer")[0]
    check((status, names) == ("firing", ["TemplogTemperatureHigh"]), f"freezer: {call}")
    check(call["alerts"][0]["annotations"]["summary"] == summary, f"freezer: {call}")
    check(call["alerts"][0]["labels"]["host"] == HOST, f"freezer: {call}")

    # It cools back: one "resolved" of each, and no more than the one firing.
    sims["freezer"].send_signal(signal.SIGUSR2)
    wait_for("freezer's resolved mail", ALERT_BOUND_S,
             lambda: [x for x in mail.of("freezer") if x[0] == "RESOLVED"])
    wait_for("freezer's resolved webhook call", ALERT_BOUND_S,
             lambda: [x for x in hook.of("freezer") if x[0] == "resolved"])
    check([x[:2] for x in mail.of("freezer")] == [("FIRING", "TemplogTemperatureHigh"),
                                                 ("RESOLVED", "TemplogTemperatureHigh")],
          f"freezer's mails: {[x[2]['subject'] for x in mail.of('freezer')]}")
    check([x[:2] for x in hook.of("freezer")] == [("firing", ["TemplogTemperatureHigh"]),
                                                 ("resolved", ["TemplogTemperatureHigh"])],
          f"freezer's webhook calls: {[x[:2] for x in hook.of('freezer')]}")

    # chiller: firing in Prometheus, held by the silence in Alertmanager.
    wait_for("chiller silenced in Alertmanager", ALERT_BOUND_S,
             lambda: [a for a in alertmanager_alert("TemplogTemperatureHigh", "chiller")
                      if a["status"]["state"] == "suppressed" and a["status"]["silencedBy"]])

    # incubator: its run ended (one critical mail); its temperature fires in Prometheus and is
    # inhibited in Alertmanager.
    check(loggers["incubator"].wait(START_BOUND_S) == 9,
          f"incubator's templog: {lab.read('incubator.templog.err')}")
    wait_for("incubator's end mailed", ALERT_BOUND_S,
             lambda: [x for x in mail.of("incubator") if x[1] == "TemplogRunEnded"])
    wait_for("incubator's temperature alert in Prometheus", ALERT_BOUND_S,
             lambda: prometheus_alert("TemplogTemperatureHigh", "incubator"))
    wait_for("incubator's temperature alert inhibited in Alertmanager", ALERT_BOUND_S,
             lambda: [a for a in alertmanager_alert("TemplogTemperatureHigh", "incubator")
                      if a["status"]["state"] == "suppressed" and a["status"]["inhibitedBy"]])

    # coldroom stopped by SIGTERM, fridge's logger frozen with its log held.
    loggers["coldroom"].send_signal(signal.SIGTERM)
    loggers["fridge"].send_signal(signal.SIGSTOP)
    check(loggers["coldroom"].wait(START_BOUND_S) is not None, "coldroom's templog")
    wait_for("coldroom's stop mailed", ALERT_BOUND_S,
             lambda: [x for x in mail.of("coldroom") if x[1] == "TemplogRunStopped"])
    wait_for("fridge's staleness mailed", ALERT_BOUND_S,
             lambda: [x for x in mail.of("fridge") if x[1] == "TemplogReadingStale"])
    # coldroom's reading is older by now than the stale rule's three periods and its hold
    # time, with evaluations to spare: had the stop not counted, it would be stale too.
    wait_for("coldroom's reading old enough to be stale", ALERT_BOUND_S,
             lambda: query('time() - templog_last_reading_timestamp_seconds{device="coldroom"}'
                           f' > {3 * PERIOD_S + STALE_FOR_S + 5}'))
    check(not query('ALERTS{alertname="TemplogReadingStale",alertstate="firing",'
                    'device="coldroom"}[10m]'),
          "coldroom was alerted as stale in Prometheus")
    _, _, m = [x for x in mail.of("coldroom") if x[1] == "TemplogRunStopped"][0]
    check(f"templog coldroom on {HOST} was stopped, last reading " in m["text"],
          f"coldroom's mail: {m['text']}")

    # What each device sent, before the exporter goes: one fault, one mail.
    check([x[:2] for x in mail.of("coldroom")] == [("FIRING", "TemplogRunStopped")],
          f"coldroom's mails: {[x[2]['subject'] for x in mail.of('coldroom')]}")
    check(hook.of("coldroom") == [], "coldroom's info alert paged through the webhook")
    ended = [x for x in mail.of("incubator") if x[1] != "TemplogRunStopped"]
    check([x[:2] for x in ended] == [("FIRING", "TemplogRunEnded")],
          f"incubator's mails: {[x[2]['subject'] for x in mail.of('incubator')]}")
    check([x[:2] for x in hook.of("incubator")] == [("firing", ["TemplogRunEnded"])],
          f"incubator's webhook calls: {[x[:2] for x in hook.of('incubator')]}")
    check(mail.of("chiller") == [] and hook.of("chiller") == [], "chiller's silence broken")

    # The exporter killed: its target down.
    exporter.kill()
    exporter.wait()
    wait_for("the exporter's target down, mailed", ALERT_BOUND_S,
             lambda: [x for x in mail.of("") if x[1] == "TemplogExporterDown"])
    _, _, m = [x for x in mail.of("") if x[1] == "TemplogExporterDown"][0]
    down = (f"templog-export on {HOST} (127.0.0.1:{export_port}) is not answering Prometheus: "
            "the host or the exporter is gone")
    check(down in m["text"], f"the exporter's mail: {m['text']}")
    wait_for("the exporter's target down, paged", ALERT_BOUND_S,
             lambda: [x for x in hook.of("") if "TemplogExporterDown" in x[1]])

    # Nothing went anywhere but to the sink and the webhook.
    for m in mail.mails:
        check(m["to"] == [RECIPIENT], f"a mail to {m['to']}")
    metrics = get(am + "/metrics") or ""
    check("alertmanager_notifications_failed_total" in metrics, "Alertmanager's metrics")
    for line in metrics.splitlines():
        if line.startswith("alertmanager_notifications_failed_total"):
            check(float(line.split()[-1]) == 0, f"Alertmanager: {line}")
    print(f"alert_delivery_test: {len(mail.mails)} mails, {len(hook.calls)} webhook calls" +
          (", in a network namespace of its own" if namespaced else ""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--export", required=True)
    parser.add_argument("--templog", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    namespaced = into_namespace()
    for tool in ("prometheus", "prometheus-alertmanager", "amtool"):
        if not shutil.which(tool):
            sys.exit(f"alert_delivery_test: {tool} is missing (sh scripts/install-deps.sh export)")
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="alerts.", dir=args.out)
    try:
        run(args, work, namespaced)
    except Failure as e:
        traceback.print_exc()
        print(f"alert_delivery_test: FAILED: {e} (the programs' output is in {work})",
              file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
