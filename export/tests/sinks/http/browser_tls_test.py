#!/usr/bin/python3
"""templog-export's page over HTTPS with a login (--web-config), in a real headless Chromium.

    /usr/bin/python3 export/tests/sinks/http/browser_tls_test.py --export build/export/templog-export \\
        --out DIR

The test makes its own CA and a certificate for 127.0.0.1 with openssl, and Chromium trusts that
CA the way a user's machine does: through the NSS database in its HOME (~/.pki/nssdb, made with
certutil), never by ignoring certificate errors. The users' bcrypt hash comes from
python3-bcrypt. Chromium is started as browser_test.py starts it (nothing but 127.0.0.1 is
contacted); every wait is bounded.
"""

import argparse
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import (START_BOUND_S, SHOW_BOUND_S, Failure, check, free_port,  # noqa: E402
                          line, run_name, shown_text, start_browser, wait_for, wait_shown)

try:
    import bcrypt
except ImportError:
    sys.exit("browser_tls_test: python3-bcrypt is missing for " + sys.executable)

USER = "lab"
PASSWORD = "cold room 7"
PERIOD_S = 5

# The status and text of the document the browser shows, and whether it came over TLS.
DOCUMENT = """
const nav = performance.getEntriesByType('navigation')[0];
return {status: nav ? nav.responseStatus : null, protocol: location.protocol,
        text: document.body ? document.body.innerText : '',
        loaded: document.body ? document.body.dataset.loaded || null : null};
"""


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def make_certificates(work):
    """A CA, and a certificate it signed for 127.0.0.1 and localhost."""
    ca_key, ca = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, csr, cert = (os.path.join(work, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(work, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=templog test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign"])
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "2", "-extfile", ext])
    return ca, cert, key


def trust_in_nss(home, ca):
    """The CA in the NSS database Chromium reads for this HOME."""
    db = os.path.join(home, ".pki", "nssdb")
    os.makedirs(db)
    run(["certutil", "-d", "sql:" + db, "-N", "--empty-password"])
    run(["certutil", "-d", "sql:" + db, "-A", "-t", "C,,", "-n", "templog test CA", "-i", ca])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--export", required=True)
    p.add_argument("--web-root", help="the page's files in place of the built-in ones")
    p.add_argument("--chartjs", default="/usr/share/javascript/chart.js/chart.min.js")
    p.add_argument("--out", required=True, help="folder for the screenshots")
    p.add_argument("--chromium")
    p.add_argument("--chromedriver")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="templog-browser-tls-test.")
    exporter = driver = None
    failures = []
    try:
        ca, cert, key = make_certificates(work)
        hashed = bcrypt.hashpw(PASSWORD.encode(), bcrypt.gensalt(10)).decode()
        config = os.path.join(work, "web.yml")
        with open(config, "w") as f:
            f.write(f"tls_server_config:\n  cert_file: {cert}\n  key_file: {key}\n"
                    f"basic_auth_users:\n  {USER}: '{hashed}'\n")
        logs = os.path.join(work, "logs")
        os.mkdir(logs)
        now = int(time.time())
        room = os.path.join(logs, run_name("room", now - 60))
        times = list(range(now - 60, now - 29, PERIOD_S))
        with open(room, "w") as f:
            f.write("".join(line(t, 21.25, 6.5) for t in times))

        port = free_port()
        base = f"https://127.0.0.1:{port}"
        err = open(os.path.join(work, "export.err"), "wb")
        argv = [args.export, "--listen", f"127.0.0.1:{port}", "--web-config", config,
                "--chartjs", args.chartjs, logs]
        if args.web_root:
            argv[1:1] = ["--web-root", args.web_root]
        exporter = subprocess.Popen(
            argv,
            stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL,
            env=dict(os.environ, no_proxy="*", NO_PROXY="*"))
        err.close()
        tls = ssl.create_default_context(cafile=ca)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=tls))

        def asks_login():
            if exporter.poll() is not None:
                raise Failure(f"templog-export ended with status {exporter.returncode}")
            try:
                opener.open(base + "/api/v1/devices", timeout=10)
            except urllib.error.HTTPError as e:
                return e.code == 401
            except OSError:
                return False
            raise Failure("the API answered without a login")
        wait_for("templog-export answering over TLS", START_BOUND_S, asks_login)

        home = os.path.join(work, "home")
        trust_in_nss(home, ca)
        os.environ["HOME"] = home
        driver = start_browser(args, work)

        def case(name, body):
            try:
                body()
                print(f"ok   {name}", flush=True)
            except Exception as e:
                failures.append(name)
                print(f"FAIL {name}: {e}", flush=True)
                os.makedirs(args.out, exist_ok=True)
                driver.save_screenshot(os.path.join(args.out, f"tls-failed-{len(failures)}.png"))

        def document_with_status():
            doc = driver.execute_script(DOCUMENT)
            return doc if doc["status"] is not None else None

        def without_login():
            driver.get(base + "/")
            # Headless Chromium has no prompt to show: it ends on its own error page, with the
            # server's status kept.
            doc = wait_for("the refused page's status", SHOW_BOUND_S, document_with_status)
            check(doc["status"] == 401, f"without a login the page is {doc}")

        def logged_in():
            # The login as a person gives it to the browser's prompt: once, into Chromium's
            # cache of logins for this server, which then sends it with every request there,
            # the page's own fetches and its live stream included. (The page itself is opened
            # without the login in its address: a page whose address holds one cannot fetch.)
            driver.get(f"https://{USER}:{PASSWORD.replace(' ', '%20')}@127.0.0.1:{port}"
                       "/api/v1/devices")
            doc = wait_for("the API's reply in the browser", SHOW_BOUND_S,
                           lambda: (lambda d: d if d["status"] and d["text"] else None)(
                               driver.execute_script(DOCUMENT)))
            check(doc["status"] == 200 and '"room"' in doc["text"], f"the login: {doc}")
            driver.get(base + "/")
            doc = wait_for("the page's first load", SHOW_BOUND_S,
                           lambda: (lambda d: d if d["loaded"] else None)(
                               driver.execute_script(DOCUMENT)))
            check(doc["protocol"] == "https:" and doc["status"] == 200, f"logged in: {doc}")
            wait_shown(driver, "room", times[-1], [shown_text("21.2500"), shown_text("6.5000")])
            t = times[-1] + PERIOD_S
            with open(room, "a") as f:
                f.write(line(t, 22.75, 6.25))
            # Over the live stream (/events, behind the same login), without a reload.
            wait_shown(driver, "room", t, [shown_text("22.7500"), shown_text("6.2500")])
            os.makedirs(args.out, exist_ok=True)
            driver.save_screenshot(os.path.join(args.out, "tls-page.png"))

        # From the logged-in page, requests that leave the login out (credentials: 'omit').
        def each_route_needs_it():
            for route in ("/", "/static/app.js", "/static/fleet.js", "/api/v1/devices", "/events",
                          "/metrics"):
                got = driver.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "fetch(arguments[0], {credentials: 'omit', cache: 'no-store'})"
                    ".then((r) => done([r.status, r.headers.get('WWW-Authenticate')]),"
                    " (e) => done([String(e), null]));", route)
                check(got == [401, 'Basic realm="templog", charset="UTF-8"'],
                      f"{route} without the login: {got}")

        case("over HTTPS without the login: 401", without_login)
        case("logged in: the page and its live update", logged_in)
        case("every route without the login: 401", each_route_needs_it)
    except Exception as e:
        failures.append("start")
        print(f"FAIL start: {e}", flush=True)
    finally:
        if failures:
            for name in ("export.err", "chromedriver.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        print(f"--- {name} (end)\n{f.read()[-3000:]}")
        if driver:
            try:
                driver.quit()
            except Exception:
                pass
        if exporter and exporter.poll() is None:
            exporter.terminate()
            try:
                exporter.wait(20)
            except subprocess.TimeoutExpired:
                exporter.kill()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
