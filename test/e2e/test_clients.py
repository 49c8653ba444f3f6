"""Real clients end to end: curl, python's http.client and headless Chromium follow the daemon's
redirect to a real HTTPS server on the target port and must land on the same path and query.

The HTTPS server is this test's own, with a throw-away self-signed certificate made by openssl;
curl and http.client verify it as their trust anchor, Chromium is told to ignore it."""

import ctypes
import html
import http.client
import http.server
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import support
from support import Daemon

CLIENT_TIMEOUT = 20
# Chromium starts slowly on a loaded machine; the bound keeps a hung browser from stalling CI.
BROWSER_TIMEOUT = 90


def makeCertificate(directory):
    """A self-signed certificate for the loopback addresses and the name portal, valid for a day."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=redirector test",
         "-addext", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:portal"],
        check=True, capture_output=True, timeout=CLIENT_TIMEOUT)
    return cert, key


class TargetHandler(http.server.BaseHTTPRequestHandler):
    """Answers every request with a page that shows the path it was asked for and, once a browser
    has run its script, the URL that the browser ended on."""

    timeout = CLIENT_TIMEOUT

    def do_GET(self):
        self.server.record(self.path, self.headers.get("Host"))
        if self.path == "/favicon.ico":
            self.send_error(404)
            return
        body = (
            "<!doctype html><html><head><title>target</title></head><body>"
            f'<p id="path">{html.escape(self.path)}</p><p id="where"></p>'
            '<script>document.getElementById("where").textContent = "landed:" + location.href;'
            "</script></body></html>"
        ).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class TargetServer(http.server.ThreadingHTTPServer):
    """The HTTPS service on the target port: dual-stack, like the daemon, on a port of its own."""

    address_family = socket.AF_INET6
    daemon_threads = True

    def __init__(self, certFile, keyFile):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certFile, keyFile)
        self.lock = threading.Lock()
        self.requests = []
        super().__init__(("::", support.freePort()), TargetHandler)

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()

    def get_request(self):
        # The handshake runs on the request's own thread, so that a browser's idle preconnection
        # never holds up the accept loop.
        sock, address = self.socket.accept()
        sock.settimeout(CLIENT_TIMEOUT)
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass

    def record(self, path, host):
        with self.lock:
            self.requests.append((path, host))

    def seen(self):
        with self.lock:
            return list(self.requests)

    @property
    def port(self):
        return self.server_address[1]


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl is not installed")
        workdir = tempfile.TemporaryDirectory(prefix="redirector-clients-")
        cls.addClassCleanup(workdir.cleanup)
        cls.workdir = workdir.name
        cls.certFile, keyFile = makeCertificate(cls.workdir)

        cls.target = TargetServer(cls.certFile, keyFile)
        thread = threading.Thread(target=cls.target.serve_forever, kwargs={"poll_interval": 0.1},
                                  daemon=True)
        thread.start()

        def stopTarget():
            cls.target.shutdown()
            cls.target.server_close()
            thread.join(timeout=CLIENT_TIMEOUT)

        cls.addClassCleanup(stopTarget)
        cls.daemon = Daemon.start(cls.addClassCleanup, targetPort=cls.target.port)

    def assertTargetSaw(self, path, host):
        self.assertIn((path, host), self.target.seen())


@unittest.skipIf(shutil.which("curl") is None, "curl is not installed")
class CurlTest(ClientTest):
    def curlFollow(self, url, *extra):
        """curl -L from url to wherever it ends; returns the final URL, the status and the body."""
        with tempfile.NamedTemporaryFile(dir=self.workdir) as body:
            argv = ["curl", "-q", "-sS", "-L", "--max-redirs", "3", "--noproxy", "*",
                    "--max-time", str(CLIENT_TIMEOUT), "--cacert", self.certFile,
                    "-o", body.name, "-w", "%{url_effective} %{http_code} %{num_redirects}",
                    *extra, url]
            run = subprocess.run(argv, capture_output=True, timeout=2 * CLIENT_TIMEOUT,
                                 env=support.childEnvironment())
            self.assertEqual(run.returncode, 0, run.stderr)
            final, status, redirects = run.stdout.decode().split(" ")
            return final, int(status), int(redirects), body.read().decode()

    def testFollowsToTheSamePathAndQuery(self):
        listen, target = self.daemon.port, self.target.port
        cases = [
            # (URL asked for, extra curl arguments, where curl must end up, note)
            (f"http://127.0.0.1:{listen}/login?x=1", [],
             f"https://127.0.0.1:{target}/login?x=1", "IPv4 literal host"),
            (f"http://[::1]:{listen}/a/b?q=x&y=1", ["-g"],
             f"https://[::1]:{target}/a/b?q=x&y=1", "IPv6 literal host in brackets"),
            (f"http://portal:{listen}/caf%C3%A9?next=%2Fhome", ["--resolve", f"portal:{listen}:127.0.0.1",
                                                                 "--resolve", f"portal:{target}:127.0.0.1"],
             f"https://portal:{target}/caf%C3%A9?next=%2Fhome", "host name, escapes kept"),
            (f"http://127.0.0.1:{listen}/", ["-H", "Host: intranet_gw"],
             f"https://127.0.0.1:{target}/", "refused host falls back to the local address"),
        ]
        for url, extra, want, note in cases:
            with self.subTest(note):
                final, status, redirects, body = self.curlFollow(url, *extra)
                self.assertEqual(final, want)
                self.assertEqual((status, redirects), (200, 1))
                path = urllib.parse.urlsplit(want)
                request = path.path + ("?" + path.query if path.query else "")
                self.assertIn(f'<p id="path">{html.escape(request)}</p>', body)
                # The host is checked by the final URL: curl sends a Host given with -H again
                # after the redirect.
                self.assertIn(request, [seen for seen, _ in self.target.seen()])


class HttpClientTest(ClientTest):
    def follow(self, conn, method, path, headers, body=None):
        """One request to the daemon on conn, then the redirect followed with GET on a fresh,
        verified HTTPS connection, as browsers follow a 302. Returns the Location and the
        target's reply body."""
        conn.request(method, path, body=body, headers=headers)
        reply = conn.getresponse()
        redirectBody = reply.read()
        self.assertEqual(reply.status, 302, redirectBody)
        self.assertEqual(reply.getheader("Cache-Control"), "no-store")
        location = reply.getheader("Location")
        url = urllib.parse.urlsplit(location)
        self.assertEqual(url.scheme, "https")
        context = ssl.create_default_context(cafile=self.certFile)
        tls = http.client.HTTPSConnection(url.hostname, url.port, context=context,
                                          timeout=CLIENT_TIMEOUT)
        try:
            tls.request("GET", url.path + ("?" + url.query if url.query else ""))
            landed = tls.getresponse()
            page = landed.read().decode()
            self.assertEqual(landed.status, 200, page)
        finally:
            tls.close()
        return location, page

    def testFollowsOnOneKeptAliveConnection(self):
        # Several requests on one connection: http.client reads each reply by its Content-Length,
        # so a framing fault shows up as a broken later exchange.
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=CLIENT_TIMEOUT)
        self.addCleanup(conn.close)
        target = self.target.port
        cases = [
            # (method, path, header fields, body, where the redirect points, note)
            ("GET", "/login?x=1", {}, None, f"https://127.0.0.1:{target}/login?x=1", "GET"),
            ("GET", "/a%20b?q=%C3%A9&r", {}, None, f"https://127.0.0.1:{target}/a%20b?q=%C3%A9&r",
             "escapes in path and query"),
            ("POST", "/form?y=2", {"Content-Type": "text/plain"}, b"hello",
             f"https://127.0.0.1:{target}/form?y=2", "POST with a body that the daemon drops"),
            ("HEAD", "/head?z", {}, None, f"https://127.0.0.1:{target}/head?z", "HEAD, no body"),
            ("GET", "/", {"Host": "-bad-"}, None, f"https://127.0.0.1:{target}/", "refused host"),
        ]
        for method, path, headers, body, want, note in cases:
            with self.subTest(note):
                location, page = self.follow(conn, method, path, headers, body)
                self.assertEqual(location, want)
                self.assertIn(f'<p id="path">{html.escape(path)}</p>', page)
                self.assertTargetSaw(path, f"127.0.0.1:{target}")


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


PR_SET_CHILD_SUBREAPER = 36


def becomeSubreaper():
    """Make orphaned descendants children of this process. Chromium's crash handler forks twice
    and starts a session of its own, so neither its parent nor a process group can end it."""
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


def childrenOf(pid):
    children = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name stands in parentheses and may itself hold spaces and parentheses.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            children.add(int(entry))
    return children


def endStrays(known):
    """Kill and reap every child of this process that is not in known."""
    for _ in range(3):
        strays = childrenOf(os.getpid()) - known
        if not strays:
            return
        for pid in strays:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        time.sleep(0.2)


@unittest.skipIf(chromium() is None, "chromium is not installed (scripts/deps.sh installs it)")
class ChromiumTest(ClientTest):
    def testNavigationEndsOnTheHttpsTarget(self):
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.workdir)
        start = f"http://127.0.0.1:{self.daemon.port}/login?x=1"
        want = f"https://127.0.0.1:{self.target.port}/login?x=1"
        argv = [
            chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-extensions",
            "--disable-features=HttpsUpgrades", "--ignore-certificate-errors",
            f"--user-data-dir={profile}", "--dump-dom", start,
        ]
        # Its own home and caches, so that nothing outside the test's directory is touched, and
        # its own session, so that every process it forks is ended with it.
        env = support.childEnvironment(HOME=profile, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile)
        subreaper = becomeSubreaper()
        known = childrenOf(os.getpid())
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        def killBrowser():
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        try:
            dom, errors = proc.communicate(timeout=BROWSER_TIMEOUT)
        except subprocess.TimeoutExpired:
            killBrowser()
            dom, errors = proc.communicate()
            errors += b"\nchromium did not finish in time"
        finally:
            killBrowser()
            proc.wait()
            if subreaper:
                endStrays(known)
        text = dom.decode(errors="replace")
        self.assertIn(f'<p id="where">landed:{html.escape(want)}</p>', text,
                      errors.decode(errors="replace")[-2000:])
        self.assertTargetSaw("/login?x=1", f"127.0.0.1:{self.target.port}")


if __name__ == "__main__":
    unittest.main()
