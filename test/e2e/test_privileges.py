"""Black-box tests of the privilege drop: the real binary started as root, as another user, and
under sandboxes that make changing identity fail in a known way."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import time
import unittest

import support

BINARY = os.environ.get("REDIRECTOR_BIN", "")
SANDBOX = os.environ.get("IDENTITY_SANDBOX_BIN", "")
SETPRIV = shutil.which("setpriv")

# Every wait on the daemon is bounded by this many seconds.
WAIT = 10.0

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
STARTUP = re.compile(
    STAMP + r"HTTP redirect listening on :(\d+) -> HTTPS :(\d+) uid=(\d+) gid=(\d+)\n")
SANDBOX_FAILED = 125  # identity_sandbox could not set up the sandbox


def thread_identities(pid):
    """The Uid, Gid and Groups lines of each thread, as {thread ID: (uid, gid, groups)}."""
    identities = {}
    task_dir = f"/proc/{pid}/task"
    for thread in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{thread}/status", encoding="ascii") as status:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)
        except FileNotFoundError:
            continue
        identities[int(thread)] = tuple(
            " ".join(fields.get(key, "?").split()) for key in ("Uid", "Gid", "Groups"))
    return identities


def own_groups():
    return " ".join(str(group) for group in os.getgroups())


def redirect_status(port):
    """Sends one GET to the daemon on loopback and returns its status line and header lines."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as client:
        client.sendall(b"GET / HTTP/1.1\r\nHost: portal\r\n\r\n")
        reply = b""
        deadline = time.monotonic() + WAIT
        while b"\r\n\r\n" not in reply and time.monotonic() < deadline:
            chunk = client.recv(4096)
            if not chunk:
                break
            reply += chunk
    head = reply.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    status, *headers = head.split("\r\n")
    return status, headers


class Daemon:
    """The binary, optionally run through a launcher, with its standard error read as it comes."""

    def __init__(self, launcher, listen_port, target_port):
        self.errors = b""
        # The backend's wrapper (a sandbox that refuses io_uring, for the epoll run) goes first.
        self.process = subprocess.Popen(
            support.wrapperCommand()[0] + list(launcher) + [BINARY, "-listen-port", str(listen_port),
                              "-target-port", str(target_port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=support.childEnvironment(), start_new_session=True)

    def _read(self, deadline):
        """Reads what is there before the deadline; False at the end of the stream or time."""
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.process.stderr], [], [], left)
        if not ready:
            return False
        chunk = os.read(self.process.stderr.fileno(), 4096)
        self.errors += chunk
        return bool(chunk)

    def first_line(self):
        deadline = time.monotonic() + WAIT
        while b"\n" not in self.errors and self._read(deadline):
            pass
        return self.errors.split(b"\n", 1)[0].decode() + "\n" if b"\n" in self.errors else ""

    def exit_status(self):
        """Waits for the daemon to end by itself and returns its exit status (None: it did not)."""
        deadline = time.monotonic() + WAIT
        while self._read(deadline):
            pass
        try:
            return self.process.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=WAIT)
        self.process.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class PrivilegeDropTest(unittest.TestCase):
    def setUp(self):
        if not BINARY or not os.access(BINARY, os.X_OK):
            self.fail("REDIRECTOR_BIN does not name the built binary")
        if os.geteuid() != 0:
            self.skipTest("needs a test run as root")

    def launcher(self, kind):
        """setpriv or identity_sandbox, or a skip where the machine does not have it."""
        if kind == "setpriv" and SETPRIV:
            return [SETPRIV]
        if kind == "sandbox" and SANDBOX and os.access(SANDBOX, os.X_OK):
            return [SANDBOX]
        self.skipTest(f"{kind} is not available")

    def assert_serving(self, daemon, listen_port, target_port, uid, gid):
        line = daemon.first_line()
        match = STARTUP.fullmatch(line)
        self.assertIsNotNone(match, f"start-up line: {daemon.errors!r}")
        self.assertEqual(match.groups(), (str(listen_port), str(target_port), str(uid), str(gid)))
        support.checkBackend(daemon.process.pid)
        status, headers = redirect_status(listen_port)
        self.assertEqual(status, "HTTP/1.1 302 Found")
        self.assertIn(f"location: https://portal:{target_port}/",
                      [header.lower() for header in headers])

    def test_root_drops_every_thread_to_65534(self):
        dropped = ("65534 65534 65534 65534", "65534 65534 65534 65534", "")
        cases = [
            ([], "plain root, on a port that only root may bind"),
            (["--ruid", "1000", "--rgid", "1000", "--groups", "4,27"],
             "effective root with other real IDs and supplementary groups"),
        ]
        for setpriv_options, note in cases:
            with self.subTest(note):
                launcher = self.launcher("setpriv") + setpriv_options if setpriv_options else []
                listen_port, target_port = support.freePort(privileged=True), support.freePort()
                with Daemon(launcher, listen_port, target_port) as daemon:
                    self.assert_serving(daemon, listen_port, target_port, 65534, 65534)
                    # Threads that existed at the drop and those started after it alike.
                    identities = thread_identities(daemon.process.pid)
                    self.assertTrue(identities)
                    for thread, identity in identities.items():
                        self.assertEqual(identity, dropped, f"thread {thread}")

    def test_other_users_keep_their_identity(self):
        cases = [
            (["--reuid", "1000", "--regid", "1000", "--clear-groups"], False,
             ("1000 1000 1000 1000", "1000 1000 1000 1000", ""), (1000, 1000),
             "an ordinary user"),
            (["--euid", "1000"], False,
             ("0 1000 1000 1000", "0 0 0 0", own_groups()), (1000, 0),
             "real user ID 0 does not count"),
            (["--reuid", "1000", "--regid", "1000", "--clear-groups",
              "--inh-caps", "+net_bind_service", "--ambient-caps", "+net_bind_service"], True,
             ("1000 1000 1000 1000", "1000 1000 1000 1000", ""), (1000, 1000),
             "a user that may bind low ports serves under its own identity"),
        ]
        for options, low_port, identity, (uid, gid), note in cases:
            with self.subTest(note):
                launcher = self.launcher("setpriv") + options
                listen_port = support.freePort(privileged=True) if low_port else support.freePort()
                target_port = support.freePort()
                with Daemon(launcher, listen_port, target_port) as daemon:
                    self.assert_serving(daemon, listen_port, target_port, uid, gid)
                    for thread, seen in thread_identities(daemon.process.pid).items():
                        self.assertEqual(seen, identity, f"thread {thread}")

    def test_failed_drop_is_fatal_before_serving(self):
        cases = [
            ("setpriv", ["--bounding-set", "-setgid"], "operation not permitted",
             "no capability to change groups"),
            ("setpriv", ["--bounding-set", "-setuid"], "operation not permitted",
             "no capability to change the user ID"),
            ("sandbox", ["--unmapped-user-namespace"], "invalid argument",
             "a user namespace without a mapping for 65534"),
            ("sandbox", ["--fake", "setgroups=0", "--fake", "setgid=0", "--fake", "setuid=0"],
             "unexpected identity uid=0 gid=0", "calls that succeed without effect"),
            ("sandbox", ["--fake", "setgid=0"], "unexpected identity uid=65534 gid=0",
             "only the group ID stays"),
            ("sandbox", ["--fake", "setgroups=38", "--fake", "setgid=38", "--fake", "setuid=38"],
             "function not implemented", "a sandbox that refuses the calls"),
        ]
        for kind, options, text, note in cases:
            with self.subTest(note):
                launcher = self.launcher(kind) + options + (["--"] if kind == "sandbox" else [])
                with Daemon(launcher, support.freePort(), support.freePort()) as daemon:
                    status = daemon.exit_status()
                    errors = daemon.errors.decode()
                    if status == SANDBOX_FAILED and errors.startswith("identity_sandbox:"):
                        self.skipTest(f"the machine cannot set up this sandbox: {errors.strip()}")
                    self.assertEqual(status, 1, errors)
                    self.assertRegex(errors, f"^{STAMP}drop privileges: {re.escape(text)}\n$")


if __name__ == "__main__":
    unittest.main()
