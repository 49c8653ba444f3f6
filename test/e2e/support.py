"""Helpers for the black-box tests: start the daemon, speak raw bytes to it, compare replies."""

import bisect
import contextlib
import datetime
import fcntl
import functools
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Every socket operation and every wait on the daemon is bounded by this, unless a test says more.
IO_TIMEOUT = 5.0
STARTUP_TIMEOUT = 10.0

# The daemon never connects to its target port, so a fixed value keeps the expected replies literal.
TARGET_PORT = 8800

IPV4 = socket.AF_INET
IPV6 = socket.AF_INET6
LOOPBACK = {IPV4: "127.0.0.1", IPV6: "::1"}
# The fallback host as it appears in a target URL for a connection to each loopback address.
LOOPBACK_URL_HOST = {IPV4: b"127.0.0.1", IPV6: b"[::1]"}
FAMILY_NAME = {IPV4: "IPv4", IPV6: "IPv6"}

STARTUP_LINE = re.compile(
    r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) HTTP redirect listening on :(\d+) -> HTTPS :(\d+) "
    r"uid=(\d+) gid=(\d+)\n$"
)
LOG_PREFIX = re.compile(rb"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ")


def binaryPath():
    path = os.environ.get("REDIRECTOR_BIN")
    if not path:
        raise RuntimeError("REDIRECTOR_BIN must name the built redirector binary")
    return path


# REDIRECTOR_WRAPPER is a command that every daemon is started under, such as a memory checker;
# "{log}" in it stands for the path of a log file made for each daemon, which is checked when the
# daemon is stopped (see checkWrapperLog). A wrapped daemon is stopped with SIGTERM rather than
# SIGKILL, which would end the wrapper along with it before it could finish its own work.
WRAPPER_STOP_TIMEOUT = 120.0
# A memory checker takes seconds to start the daemon on a busy machine; the bound only ends a hang.
WRAPPER_STARTUP_TIMEOUT = 60.0


def wrapperCommand():
    """(words to put before the daemon's command, the log path in them or None)."""
    words = shlex.split(os.environ.get("REDIRECTOR_WRAPPER", ""))
    if not any("{log}" in w for w in words):
        return words, None
    # The wrapped daemon may run as another user: it must be able to open this file for writing.
    folder = tempfile.mkdtemp(prefix="redirector-wrapper-")
    os.chmod(folder, 0o755)
    log = os.path.join(folder, "wrapper.log")
    with open(log, "w"):
        pass
    os.chmod(log, 0o666)
    return [w.replace("{log}", log) for w in words], log


def daemonBackend(pid, timeout=STARTUP_TIMEOUT):
    """The kernel interface the daemon's event loops use, "io_uring" or "epoll", as its descriptors
    show it; None when neither appears in time. The loops are made just after the start-up line."""
    deadline = time.monotonic() + timeout
    while True:
        kinds = set()
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    kinds.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
                except OSError:
                    pass
        except OSError:
            return None
        if "anon_inode:[io_uring]" in kinds:
            return "io_uring"
        if "anon_inode:[eventpoll]" in kinds:
            return "epoll"
        if time.monotonic() > deadline:
            return None
        time.sleep(0.01)


def checkBackend(pid):
    """Raises AssertionError unless the daemon runs on REDIRECTOR_EXPECT_BACKEND (when set): each
    suite runs once on every backend, and says which one it checked."""
    expected = os.environ.get("REDIRECTOR_EXPECT_BACKEND")
    if not expected:
        return
    actual = daemonBackend(pid)
    if actual != expected:
        raise AssertionError(f"the daemon runs on {actual}, the suite is for {expected}")


_ERROR_SUMMARY = re.compile(r"^==\d+== ERROR SUMMARY: (\d+) errors", re.M)


def checkWrapperLog(path):
    """Raises AssertionError unless the wrapper's log ends in an error summary of 0 errors.

    A daemon killed by SIGTERM runs no exit handlers of its own, but a memory checker that
    emulates the signal's default action still does its final checks, the leak check included,
    and writes its summary before it ends itself with the same signal. So the summary, not the
    exit status, tells whether it found anything; leaks count as errors where the wrapper's
    options say so (--errors-for-leak-kinds)."""
    with open(path, errors="replace") as f:
        text = f.read()
    summaries = _ERROR_SUMMARY.findall(text)
    if not summaries:
        raise AssertionError(f"the wrapper wrote no error summary to {path}:\n{text}")
    if any(int(n) for n in summaries):
        raise AssertionError(f"the wrapper found errors, see {path}:\n{text}")


def childEnvironment(**overrides):
    """The environment for the daemon and for curl: no proxy settings, TZ and the like as given.
    A NOTIFY_SOCKET of whoever runs the tests is left out, so that no daemon of a test reports to
    a service manager; the readiness tests give one of their own."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k != "NOTIFY_SOCKET"}
    env.update(overrides)
    return env


# --- Ports -----------------------------------------------------------------------------------
#
# Every port that a test listens on, or has a daemon listen on, comes from freePort(). Asking the
# kernel for port 0 and closing the probe is not enough: the kernel may hand out the same free
# port to two probes in a row, and ctest runs several test processes side by side, each probing
# for itself. So all test processes of a user on this machine share one sequence: a state file
# in the temporary directory, locked while a port is taken, holds the next port to try, and the
# ports are handed out in order, wrapping around at the end of the range. A port comes back only
# after the whole range has been handed out, far more ports than a run of every test takes.
#
# The range leaves out the kernel's ephemeral ports, from which every connect() and every bind to
# port 0 takes its source port, so that no client socket, of a test or of anything else on the
# machine, can be sitting on a port that a daemon is about to bind. It leaves out the ports that
# the system reserves and the daemon's two defaults as well.
PORT_RANGE = range(20000, 65536)
# For a port that only a privileged process may bind.
PRIVILEGED_PORT_RANGE = range(600, 1024)
DEFAULT_PORTS = (8799, 8800)
PORT_STATE = os.path.join(tempfile.gettempdir(), f"redirector-test-ports.{os.geteuid()}")
# Every process that uses the state holds this file with a shared lock for as long as it lives.
# The test command (scripts/test.sh), when it ends, removes the allocator's files only if it can
# lock this one exclusively: then no test process of any run is left that could need them.
PORT_USERS = PORT_STATE + ".users"
_portUsers = None


def _usePortFiles():
    """Takes this process's shared hold on PORT_USERS, once. A file that was removed between the
    open and the lock is no longer the one the others lock: it is opened afresh."""
    global _portUsers
    while _portUsers is None:
        fd = os.open(PORT_USERS, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        fcntl.flock(fd, fcntl.LOCK_SH)
        try:
            current = os.stat(PORT_USERS, follow_symlinks=False).st_ino == os.fstat(fd).st_ino
        except FileNotFoundError:
            current = False
        if current:
            _portUsers = fd
        else:
            os.close(fd)


def _portRanges(path):
    """The port ranges in a sysctl file such as ip_local_reserved_ports ("8080,9000-9100") or
    ip_local_port_range ("32768 60999"), as (first, last) pairs; none when it cannot be read."""
    try:
        with open(path) as f:
            text = f.read().strip()
    except OSError:
        return []
    if path.endswith("ip_local_port_range"):
        first, last = text.split()
        return [(int(first), int(last))]
    ranges = []
    for item in filter(None, text.split(",")):
        first, _, last = item.partition("-")
        ranges.append((int(first), int(last or first)))
    return ranges


@functools.lru_cache(maxsize=None)
def _candidatePorts(privileged):
    if privileged:
        return list(PRIVILEGED_PORT_RANGE)
    reserved = _portRanges("/proc/sys/net/ipv4/ip_local_reserved_ports")
    ephemeral = _portRanges("/proc/sys/net/ipv4/ip_local_port_range")
    outside = lambda p, ranges: not any(first <= p <= last for first, last in ranges)
    ports = [p for p in PORT_RANGE if p not in DEFAULT_PORTS and outside(p, reserved)]
    unclaimed = [p for p in ports if outside(p, ephemeral)]
    # An ephemeral range that covers nearly everything leaves no choice but to share it; the
    # order of the sequence still keeps the tests apart from each other.
    return unclaimed if len(unclaimed) >= 1000 else ports


def _bindable(port):
    """Whether a listening socket could take port now on IPv4 and on IPv6 (where the machine has
    it). Without SO_REUSEADDR, so that a port with connections in TIME_WAIT counts as taken."""
    for family, address in ((IPV4, "0.0.0.0"), (IPV6, "::")):
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue  # no IPv6 on this machine
        with s:
            if family == IPV6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                s.bind((address, port))
            except OSError:
                return False
    return True


def freePort(privileged=False):
    """A TCP port that is free on IPv4 and IPv6 right now and that no test, in this process or
    another, has been given since the sequence last wrapped around; privileged: one below 1024."""
    ports = _candidatePorts(privileged)
    _usePortFiles()
    fd = os.open(PORT_STATE, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        if os.fstat(fd).st_uid != os.geteuid():
            raise RuntimeError(f"{PORT_STATE} belongs to another user")
        # flock locks belong to the open file, so that threads of one process exclude each other
        # too; closing the file releases the lock.
        fcntl.flock(fd, fcntl.LOCK_EX)
        # The next port to try of each range: "ordinary privileged".
        state = os.read(fd, 100).split()
        try:
            following = [int(state[0]), int(state[1])]
        except (IndexError, ValueError):
            following = [PORT_RANGE.start, PRIVILEGED_PORT_RANGE.start]
        which = 1 if privileged else 0
        first = bisect.bisect_left(ports, following[which])
        for i in range(len(ports)):
            port = ports[(first + i) % len(ports)]
            if _bindable(port):
                following[which] = port + 1
                os.lseek(fd, 0, os.SEEK_SET)
                os.ftruncate(fd, 0)
                os.write(fd, b"%d %d\n" % tuple(following))
                return port
    finally:
        os.close(fd)
    raise RuntimeError(f"no free port in {ports[0]}-{ports[-1]}")


@contextlib.contextmanager
def defaultPortHeld():
    """Keeps every other test that uses the default listen port 8799 waiting while the body runs:
    the tests of two build trees, run at the same time, would otherwise race for it."""
    _usePortFiles()
    fd = os.open(PORT_STATE + ".8799", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def portIsFree(port):
    """Whether the daemon could bind port now. With SO_REUSEADDR, as the daemon binds: the
    connections that an earlier daemon on the port left in TIME_WAIT do not stand in its way."""
    try:
        with socket.socket(IPV6, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("::", port))
        return True
    except OSError:
        return False


def holdPort():
    """A listening dual-stack socket on a port of its own, as another process would hold it."""
    s = socket.socket(IPV6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", freePort()))
    s.listen(1)
    return s


def expectedIdentity():
    """The uid and gid that the start-up line reports: root gives itself up to 65534."""
    if os.geteuid() == 0:
        return 65534, 65534
    return os.geteuid(), os.getegid()


class StartupFailed(Exception):
    def __init__(self, status, stderr):
        super().__init__(f"daemon exited with {status} before its start-up line: {stderr!r}")
        self.status = status
        self.stderr = stderr


class Daemon:
    """A running daemon with its standard error collected line by line on a reader thread."""

    def __init__(self, proc, listenPort, targetPort, wrapped=False, wrapperLog=None):
        self.proc = proc
        self.listenPort = listenPort
        self.targetPort = targetPort
        self.wrapped = wrapped
        self.wrapperLog = wrapperLog
        self.lines = []
        self.lineTimes = []  # time.monotonic() when each line was read
        self.cond = threading.Condition()
        self.eof = False
        self.reader = threading.Thread(target=self.readStderr, daemon=True)
        self.reader.start()

    def readStderr(self):
        for line in iter(self.proc.stderr.readline, b""):
            with self.cond:
                self.lines.append(line)
                self.lineTimes.append(time.monotonic())
                self.cond.notify_all()
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    @property
    def port(self):
        return self.listenPort

    def stderrLines(self):
        with self.cond:
            return list(self.lines)

    def waitForLine(self, predicate, timeout):
        """The first stderr line that satisfies predicate, or None after timeout or end of output."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self.cond:
            while True:
                while seen < len(self.lines):
                    if predicate(self.lines[seen]):
                        return self.lines[seen]
                    seen += 1
                remaining = deadline - time.monotonic()
                if self.eof or remaining <= 0:
                    return None
                self.cond.wait(remaining)

    def stop(self, checkWrapper=True):
        timeout = IO_TIMEOUT
        if self.proc.poll() is None:
            if self.wrapped:
                self.proc.send_signal(signal.SIGTERM)
                timeout = WRAPPER_STOP_TIMEOUT
            else:
                self.proc.kill()
        self.proc.wait(timeout=timeout)
        self.reader.join(timeout=IO_TIMEOUT)
        self.proc.stderr.close()
        if self.wrapperLog is not None:
            # A log with errors in it stays for a look (the failure names it); any other goes.
            if checkWrapper:
                checkWrapperLog(self.wrapperLog)
            shutil.rmtree(os.path.dirname(self.wrapperLog), ignore_errors=True)

    @property
    def pid(self):
        return self.proc.pid

    @classmethod
    def launch(cls, args, listenPort, targetPort, env=None, preexec=None, wrapper=()):
        """Start the daemon and wait for its start-up line; raises StartupFailed when it exits first.

        wrapper: words put before the daemon's command, inside the one of REDIRECTOR_WRAPPER.
        It must exec the daemon, so that the process started is the daemon itself."""
        outer, log = wrapperCommand()
        proc = subprocess.Popen(
            outer + list(wrapper) + [binaryPath()] + args,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env=env if env is not None else childEnvironment(),
            preexec_fn=preexec,
        )
        daemon = cls(proc, listenPort, targetPort, wrapped=bool(outer), wrapperLog=log)
        line = daemon.waitForLine(
            lambda l: STARTUP_LINE.match(l.decode("latin-1")), WRAPPER_STARTUP_TIMEOUT if outer else STARTUP_TIMEOUT
        )
        if line is None:
            daemon.stop(checkWrapper=False)
            raise StartupFailed(proc.returncode, b"".join(daemon.lines))
        daemon.startupLine = line.decode("latin-1")
        try:
            checkBackend(proc.pid)
        except AssertionError:
            daemon.stop(checkWrapper=False)
            raise
        return daemon

    @classmethod
    def start(cls, addCleanup, argsFor=None, targetPort=TARGET_PORT, env=None, preexec=None, wrapper=()):
        """Start a daemon on a port from freePort() and register its stop with addCleanup.

        argsFor(port) gives the command line for a listen port; by default the two options.
        There is no second attempt on another port: no test is given a port that another one has,
        and the range holds no ephemeral ports, so "address already in use" here is a fault to
        look into, not bad luck."""
        if argsFor is None:
            argsFor = lambda p: ["-listen-port", str(p), "-target-port", str(targetPort)]
        port = freePort()
        daemon = cls.launch(argsFor(port), port, targetPort, env=env, preexec=preexec, wrapper=wrapper)
        addCleanup(daemon.stop)
        return daemon


class Conn:
    """One client connection with its own receive buffer; every operation has a deadline."""

    def __init__(self, family, port, timeout=IO_TIMEOUT, address=None, scope=0):
        """address: the daemon's address to connect to, loopback by default; scope: the interface
        index of an IPv6 link-local address."""
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        host = address or LOOPBACK[family]
        self.sock.connect((host, port) if family == IPV4 else (host, port, 0, scope))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.buf = b""
        self.closed = False  # the peer ended the stream (FIN or reset)
        self.reset = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def shutdownWrite(self):
        self.sock.shutdown(socket.SHUT_WR)

    def fill(self, deadline):
        """Read what arrives before deadline into the buffer. False when nothing more can come
        before it: the peer closed, or the deadline passed."""
        if self.closed:
            return False
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            self.closed = self.reset = True
            return False
        if not chunk:
            self.closed = True
            return False
        self.buf += chunk
        return True

    def take(self, n):
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def readUntilClose(self, timeout=None):
        """Everything up to the peer's close; closed tells whether the close came in time."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while self.fill(deadline):
            pass
        return self.take(len(self.buf)), self.closed

    def readExactly(self, n, deadline):
        """n bytes, or fewer when the peer closes or the monotonic deadline passes first."""
        while len(self.buf) < n and self.fill(deadline):
            pass
        return self.take(n)

    def readLine(self, deadline):
        while b"\r\n" not in self.buf and self.fill(deadline):
            pass
        end = self.buf.find(b"\r\n")
        return self.take(end + 2 if end >= 0 else len(self.buf))

    def readReply(self, method=b"GET", timeout=None):
        """The raw bytes of one reply, delimited by its own framing: Content-Length, chunked coding,
        nothing for HEAD, or the close. Short or broken replies come back as far as they got."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while b"\r\n\r\n" not in self.buf and self.fill(deadline):
            pass
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            return self.take(len(self.buf))
        head = self.take(end + 4)
        status, fields = parseHead(head)
        code = int(status.split(b" ")[1]) if len(status.split(b" ")) > 1 else 0
        if method == b"HEAD" or code in (204, 304) or 100 <= code < 200:
            return head
        if headerValue(fields, b"Transfer-Encoding", b"").lower() == b"chunked":
            body = b""
            while True:
                sizeLine = self.readLine(deadline)
                body += sizeLine
                try:
                    size = int(sizeLine.strip().split(b";")[0], 16)
                except ValueError:
                    return head + body
                if size == 0:
                    return head + body + self.readLine(deadline)
                body += self.readExactly(size + 2, deadline)
        length = headerValue(fields, b"Content-Length")
        if length is not None:
            return head + self.readExactly(int(length), deadline)
        rest, _ = self.readUntilClose(deadline - time.monotonic())
        return head + rest

    def isClosedByPeer(self, timeout=None):
        """True when the peer closes with no further byte within timeout; leftover bytes stay
        in the buffer for the caller to report."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while self.fill(deadline):
            pass
        return self.closed and not self.buf


def parseHead(head):
    """Status or request line and the header fields of a head, in order, as (name, value) bytes."""
    lines = head.split(b"\r\n")
    fields = []
    for line in lines[1:]:
        if not line:
            break
        name, _, value = line.partition(b":")
        fields.append((name, value.strip(b" \t")))
    return lines[0], fields


def headerValue(fields, name, default=None):
    for n, v in fields:
        if n.lower() == name.lower():
            return v
    return default


def parseReply(raw):
    """(status line, fields, body) of one complete reply; the body is left as it was on the wire."""
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        return raw, [], b""
    status, fields = parseHead(raw[: end + 4])
    return status, fields, raw[end + 4 :]


def exchange(family, port, request, timeout=IO_TIMEOUT):
    """Send request on a fresh connection and return all bytes up to the daemon's close."""
    with Conn(family, port, timeout) as c:
        c.send(request)
        data, closed = c.readUntilClose()
        if not closed:
            raise AssertionError(f"connection still open after {timeout} s; got {data!r}")
        return data


DATE_MASK = b"<date>"
_DATE_FIELD = re.compile(rb"(?<=\r\n)Date: ([^\r\n]*)(?=\r\n)")
_IMF_FIXDATE = re.compile(
    rb"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{2}) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    rb"(\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT$"
)
_DAYS = [b"Mon", b"Tue", b"Wed", b"Thu", b"Fri", b"Sat", b"Sun"]
_MONTHS = [b"Jan", b"Feb", b"Mar", b"Apr", b"May", b"Jun", b"Jul", b"Aug", b"Sep", b"Oct", b"Nov", b"Dec"]
# Allows for a slow machine; an error of whole hours (local time instead of UTC) still shows.
DATE_TOLERANCE = 120


def dateProblem(value):
    """Why a Date value is not the current time in IMF-fixdate form, or None."""
    m = _IMF_FIXDATE.match(value)
    if not m:
        return f"Date {value!r} is not in IMF-fixdate form"
    day, dom, mon, year, hh, mm, ss = m.groups()
    try:
        when = datetime.datetime(
            int(year), _MONTHS.index(mon) + 1, int(dom), int(hh), int(mm), int(ss), tzinfo=datetime.timezone.utc
        )
    except ValueError:
        return f"Date {value!r} is no valid time"
    if _DAYS[when.weekday()] != day:
        return f"Date {value!r} names the wrong day of the week"
    drift = abs((when - datetime.datetime.now(datetime.timezone.utc)).total_seconds())
    if drift > DATE_TOLERANCE:
        return f"Date {value!r} is {drift:.0f} s away from the current UTC time"
    return None


def maskDates(raw):
    """raw with every Date value replaced by DATE_MASK, and the problems found in those values."""
    problems = []

    def mask(m):
        problem = dateProblem(m.group(1))
        if problem:
            problems.append(problem)
        return b"Date: " + DATE_MASK

    return _DATE_FIELD.sub(mask, raw), problems


def show(raw):
    """bytes as readable lines for a diff: escapes visible, one line per CR LF or LF."""
    out = []
    for piece in re.split(rb"(?<=\n)", raw):
        if piece:
            out.append(repr(piece)[2:-1])
    return "\n".join(out) + "\n"


def assertReplyEqual(test, actual, expected, msg=None):
    """Compare byte for byte except for Date values, which must each be a valid current date."""
    masked, problems = maskDates(actual)
    test.assertEqual(problems, [], msg)
    if masked != expected:
        test.assertMultiLineEqual(show(masked), show(expected), msg)
        test.fail(msg)  # equal as shown but not as bytes: should not happen, but never pass


if __name__ == "__main__":
    # For the shell checks: `python3 support.py [N]` prints N ports (one by default) from the
    # allocator above, one a line.
    for _ in range(int(sys.argv[1]) if len(sys.argv) > 1 else 1):
        print(freePort())
