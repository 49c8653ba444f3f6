"""The real daemon under faults and load: descriptor exhaustion, ten thousand open connections,
slow and dribbling clients, resets and closes at every stage, and a soak of a million requests.

Run as root, the module moves itself into a network namespace of its own with only a loopback
device, so that its connections, ports and TIME_WAIT states neither disturb nor are disturbed by
anything else on the machine; otherwise it uses the machine's loopback. Every phase has a bound in
time. Each test prints a "figures:" line with what it measured."""

import collections
import ctypes
import itertools
import multiprocessing
import os
import random
import re
import resource
import selectors
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import support
from support import DATE_MASK, IPV4, IPV6, LOOPBACK, Daemon
from test_wire import OPTIONS_REPLY, PLAIN_400, RAW_431, head, paddedHead, rawReply, redirect

H = b"Host: portal"
KEEP = head([H], target=b"/held")
KEEP_REPLY = redirect(b"https://portal:8800/held")
CLOSING = head([H, b"Connection: close"], target=b"/other")
CLOSING_REPLY = redirect(b"https://portal:8800/other", connection=b"close")
HEAD_TIMEOUT = 5.0
# Scheduling on a busy machine delays what the client sees, never the daemon's own clock.
SLACK = 1.5
# RSS is counted in pages that the allocator keeps or returns at will; anything that leaks per
# connection or per request grows far beyond this over the runs below.
RSS_TOLERANCE_KIB = 512
# Under a sanitizer or valgrind the daemon's memory is the tool's: the memory figures are then
# reported, and asserted only for the plain build.
MEMORY_ASSERTED = os.environ.get("REDIRECTOR_INSTRUMENTED", "") in ("", "0")


def report(test, **figures):
    print("figures: %s: %s" % (test, ", ".join(f"{k}={v}" for k, v in figures.items())), flush=True)


# --- The test's own network and descriptors ---------------------------------------------------

CLONE_NEWNET = 0x40000000
privateNetwork = False


def setUpModule():
    global privateNetwork
    if os.geteuid() == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        # Only this thread moves; the daemons and threads started from it later follow it.
        if libc.unshare(CLONE_NEWNET) == 0:
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
            privateNetwork = True
    # The daemon inherits this limit; ten thousand connections need as many descriptors on each side.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"network: {'a namespace of its own' if privateNetwork else 'the machine loopback'}", flush=True)


_sources = itertools.count()


def sourceAddress():
    """A fresh IPv4 loopback source for each connection, so that the tens of thousands of
    connections below never run short of ephemeral ports, whoever leaves the TIME_WAIT behind."""
    n = next(_sources) % (200 * 250)
    return f"127.{101 + os.getpid() % 100}.{n // 250 + 1}.{n % 250 + 1}"


def connect(port, family=IPV4, timeout=support.IO_TIMEOUT, rcvbuf=None):
    s = socket.socket(family, socket.SOCK_STREAM)
    if rcvbuf is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if family == IPV4:
        s.bind((sourceAddress(), 0))
    s.settimeout(timeout)
    s.connect((LOOPBACK[family], port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def reset(s):
    """Close with SO_LINGER 0: the peer gets a reset instead of the end of the stream."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def readAll(s, timeout=support.IO_TIMEOUT):
    """Everything until the peer closes; (data, closed in time, closed by a reset)."""
    deadline = time.monotonic() + timeout
    data = b""
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return data, False, False
        s.settimeout(remaining)
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            return data, False, False
        except ConnectionResetError:
            return data, True, True
        if not chunk:
            return data, True, False
        data += chunk


def readExactly(s, n, timeout=support.IO_TIMEOUT):
    deadline = time.monotonic() + timeout
    data = b""
    while len(data) < n:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        s.settimeout(remaining)
        try:
            chunk = s.recv(n - len(data))
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    return data


def fdCount(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connectionCount(pid):
    """The daemon's connection sockets: all its sockets but the listening one."""
    sockets = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            sockets += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except FileNotFoundError:
            pass  # closed meanwhile
    return sockets - 1


def rssKiB(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def cpuSeconds(pid):
    """The CPU time the process has used, user and system, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def waitUntilIdle(pid, timeout, quiet=0.5):
    """Whether the process comes to use (almost) no CPU for `quiet` seconds within timeout: it
    has done all the work it had."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        before = cpuSeconds(pid)
        time.sleep(quiet)
        if cpuSeconds(pid) - before <= 0.02:
            return True
    return False


def waitUntil(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


def listenAddress(port):
    """The listening address as accept errors name it: the dual-stack socket where IPv4-mapped
    addresses work, else the IPv4 one."""
    try:
        with socket.socket(IPV6, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::ffff:127.0.0.1", 0))
        return f"[::]:{port}"
    except OSError:
        return f"0.0.0.0:{port}"


# --- Replies compared byte for byte, fast enough for a million of them -------------------------

DATE_WIDTH = 29  # an IMF-fixdate is always this long


class Template:
    """Expected reply bytes with a fixed-width hole at each Date value."""

    def __init__(self, want):
        pieces = want.split(DATE_MASK)
        data = bytearray()
        self.holes = []
        for i, piece in enumerate(pieces):
            data += piece
            if i + 1 < len(pieces):
                self.holes.append(len(data))
                data += b"?" * DATE_WIDTH
        self.data = bytes(data)

    def __len__(self):
        return len(self.data)

    @staticmethod
    def join(templates):
        t = Template(b"")
        data = bytearray()
        for part in templates:
            t.holes += [len(data) + h for h in part.holes]
            data += part.data
        t.data = bytes(data)
        return t

    def problem(self, got, checkDates=False):
        """None when got is this reply, else where and how it differs."""
        expected = bytearray(self.data)
        for h in self.holes:
            expected[h : h + DATE_WIDTH] = got[h : h + DATE_WIDTH].ljust(DATE_WIDTH, b"?")
        if expected == got:
            for h in self.holes if checkDates else ():
                problem = support.dateProblem(bytes(got[h : h + DATE_WIDTH]))
                if problem:
                    return problem
            return None
        at = next((i for i, (a, b) in enumerate(zip(expected, got)) if a != b), min(len(expected), len(got)))
        window = slice(max(0, at - 40), at + 40)
        return (
            f"differs at byte {at} of {len(expected)} (got {len(got)}): "
            f"expected {bytes(expected[window])!r}, got {bytes(got[window])!r}"
        )


def checkReply(test, got, want, msg=""):
    problem = Template(want).problem(got, checkDates=True)
    test.assertIsNone(problem, msg)


class OtherClients(threading.Thread):
    """Fresh connections, one after another, each a request that closes, while a test loads the
    daemon: each reply must be exact, and replies must come while the load still holds. How long
    each took is a figure of the report, not a condition, as it depends on how busy the machine
    is; a daemon that kept them waiting behind the load shows in the order of events instead.
    Each waits up to WAIT seconds, far longer than a reply can take even from an instrumented
    daemon under load: what fails them is a reply that never comes."""

    WAIT = 60

    def __init__(self, port, interval=0.02):
        super().__init__(daemon=True)
        self.port = port
        self.interval = interval
        self.stopping = threading.Event()
        self.latencies = []
        self.servedAt = []  # time.monotonic() at the end of each exchange
        self.failures = []

    def run(self):
        want = Template(CLOSING_REPLY)
        for n in itertools.count():
            if self.stopping.is_set():
                return
            family = IPV6 if n % 4 == 3 else IPV4
            start = time.monotonic()
            try:
                s = connect(self.port, family, timeout=self.WAIT)
                s.sendall(CLOSING)
                got, closed, _ = readAll(s, timeout=self.WAIT)
                s.close()
            except OSError as e:
                got, closed = repr(e).encode(), False
            self.servedAt.append(time.monotonic())
            self.latencies.append(self.servedAt[-1] - start)
            problem = want.problem(got) if closed else f"not closed; got {got!r}"
            if problem and len(self.failures) < 5:
                self.failures.append(problem)
            self.stopping.wait(self.interval)

    def finish(self, test, loadHeldUntil=None):
        """Stops the clients; loadHeldUntil is the earliest moment at which the load can have
        lifted, if the test lifts it before this call: one of them must have been served before."""
        self.stopping.set()
        self.join(timeout=2 * self.WAIT)
        test.assertGreater(len(self.latencies), 0, "no other client was served")
        test.assertEqual(self.failures, [], "other clients got wrong replies")
        if loadHeldUntil is not None:
            test.assertLess(self.servedAt[0], loadHeldUntil, "no other client was served while the load held")
        return len(self.latencies), max(self.latencies)


def servingDaemon(addCleanup, **kw):
    """A daemon that has served one request, so that its event loops are all running and its
    descriptor count is the one it keeps while idle."""
    daemon = Daemon.start(addCleanup, **kw)
    s = connect(daemon.port)
    s.sendall(CLOSING)
    got, closed, _ = readAll(s)
    s.close()
    problem = Template(CLOSING_REPLY).problem(got, checkDates=True)
    if problem or not closed:
        raise AssertionError(f"the first request: {problem or 'not closed'}")
    if not waitUntil(lambda: connectionCount(daemon.pid) == 0, support.IO_TIMEOUT):
        raise AssertionError("the first connection stayed open")
    return daemon


class DaemonTest(unittest.TestCase):
    """A daemon of each test's own, and the checks that every test ends with."""

    def startDaemon(self, **kw):
        self.daemon = servingDaemon(self.addCleanup, **kw)
        self.pid = self.daemon.pid
        return self.daemon

    def closeLater(self, sockets):
        """Closes the client sockets when the test ends, however it ends."""
        self.addCleanup(lambda: [s.close() for s in sockets])
        return sockets

    def assertDaemonWell(self, logLines=()):
        """Still running and nothing logged but the start-up line (and the lines given)."""
        self.assertIsNone(self.daemon.proc.poll(), "the daemon ended")
        self.assertEqual(self.daemon.stderrLines(), [self.daemon.startupLine.encode("latin-1")] + list(logLines))
        s = connect(self.daemon.port)
        s.sendall(CLOSING)
        got, closed, _ = readAll(s)
        s.close()
        checkReply(self, got, CLOSING_REPLY, "a fresh request afterwards")

    def assertDescriptorsBack(self, base, timeout):
        counts = []
        back = waitUntil(lambda: counts.append(fdCount(self.pid)) or counts[-1] <= base, timeout)
        self.assertTrue(back, f"the daemon still holds {counts[-1]} descriptors, {base} before")
        return counts[-1]


# --- Descriptor exhaustion ---------------------------------------------------------------------

RETRY_DELAYS = [b"5ms", b"10ms", b"20ms", b"40ms", b"80ms", b"160ms", b"320ms", b"640ms", b"1s", b"1s"]


class DescriptorExhaustionTest(DaemonTest):
    LIMIT = 24

    def retryLine(self):
        return re.compile(
            rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp "
            + re.escape(listenAddress(self.daemon.port).encode())
            + rb": accept4: too many open files; retrying in (\d+ms|1s)\n\Z"
        )

    def retryDelays(self, since, count=None, timeout=0):
        """The delays of the first count log lines (all, for None) from index since on; each must
        be a retry line."""
        pattern = self.retryLine()
        if count is not None:
            waitUntil(lambda: len(self.daemon.stderrLines()) >= since + count, timeout)
        lines = self.daemon.stderrLines()[since : None if count is None else since + count]
        delays = []
        for line in lines:
            m = pattern.match(line)
            self.assertIsNotNone(m, f"not a retry line: {line!r}")
            delays.append(m.group(1))
        return delays

    def holdOne(self):
        s = connect(self.daemon.port)
        s.sendall(KEEP)
        checkReply(self, readExactly(s, len(Template(KEEP_REPLY))), KEEP_REPLY)
        return s

    def testRetriesThenServesAgain(self):
        started = time.monotonic()
        self.startDaemon(wrapper=["prlimit", f"--nofile={self.LIMIT}:{self.LIMIT}", "--"])
        base = fdCount(self.pid)
        # Keep-alive connections, each served once, until the daemon has used every descriptor.
        held = self.closeLater([])
        while fdCount(self.pid) < self.LIMIT and len(held) < self.LIMIT:
            lastConnect = time.monotonic()
            held.append(self.holdOne())
        self.assertEqual(fdCount(self.pid), self.LIMIT)
        # Out of descriptors with nothing waiting, the loop waits for a connection and says
        # nothing, though an accept4 now would fail at once (the kernel takes a descriptor before
        # it looks at the queue). A request answered afterwards shows that the loop has gone on.
        held[0].sendall(KEEP)
        checkReply(self, readExactly(held[0], len(Template(KEEP_REPLY))), KEEP_REPLY)
        self.assertIsNone(self.daemon.waitForLine(self.retryLine().match, 0.5),
                          "a retry line while no connection waits")

        # The next connection waits in the backlog while the accept loop backs off.
        pending = self.closeLater([connect(self.daemon.port)])[0]
        pending.sendall(KEEP)
        delays = self.retryDelays(1, len(RETRY_DELAYS), timeout=10)
        self.assertEqual(delays, RETRY_DELAYS)
        # The loop waits out each delay: 1275 ms from the first line to the first "1s" line. Timed
        # from before the connection that took the last descriptor, as no retry can fail before
        # it, this holds however late the lines are read.
        waitedAtLeast = sum(int(d[:-2]) for d in RETRY_DELAYS[:8]) / 1000
        self.assertGreaterEqual(self.daemon.lineTimes[9] - lastConnect, waitedAtLeast,
                                "the accept loop did not wait between retries")
        pending.setblocking(False)
        with self.assertRaises(BlockingIOError, msg="served while out of descriptors"):
            pending.recv(1)
        self.assertIsNone(self.daemon.proc.poll(), "the daemon ended")

        # One descriptor free again: the waiting connection is accepted at the next retry, which
        # uses the descriptor up again. The next connection that waits starts a new series, which
        # must begin at 5 ms again. (accept4 may fail at once, as the kernel checks the limit
        # before it looks for a connection; a multishot accept waits for one first.)
        heldCount = len(held)
        freed = time.monotonic()
        mark = len(self.daemon.stderrLines())
        held.pop().close()
        checkReply(self, readExactly(pending, len(Template(KEEP_REPLY))), KEEP_REPLY, "the waiting client")
        servedAfter = time.monotonic() - freed
        waiting = self.closeLater([connect(self.daemon.port)])[0]
        # Retries fail on, a second apart, until the daemon has seen the close and let go of the
        # descriptor; how many depends on how soon it gets to that.
        newSeries = lambda: list(itertools.dropwhile(lambda d: d == b"1s", self.retryDelays(mark)))
        waitUntil(lambda: len(newSeries()) >= 4, support.IO_TIMEOUT)
        after = newSeries() or self.retryDelays(mark)
        self.assertEqual(after[:4], RETRY_DELAYS[:4], "the series after a success")

        for s in held:
            s.close()
        pending.close()
        # The connection that started the new series may have been accepted by now: it goes too,
        # or the daemon would hold it until its header time-out.
        waiting.close()
        self.assertDescriptorsBack(base, timeout=support.IO_TIMEOUT)
        lines = self.daemon.stderrLines()
        retries = [l for l in lines[1:] if self.retryLine().match(l)]
        self.assertEqual(len(retries), len(lines) - 1, "other lines than retry lines were logged")
        self.assertDaemonWell(lines[1:])
        report(
            "descriptor exhaustion",
            limit=self.LIMIT,
            descriptors_at_start=base,
            connections_held=heldCount,
            retry_lines=len(retries),
            served_after_free_s=f"{servedAfter:.2f}",
            seconds=f"{time.monotonic() - started:.1f}",
        )


class SmallDescriptorLimitTest(DaemonTest):
    def testServesWithTheLoopsTheLimitAffords(self):
        # A loop per core would hold two descriptors each, besides the standard three, the
        # listening socket and the accepting loop's watch on it: a limit one above that would
        # leave room for a single connection. Fewer loops leave room for several.
        cores = len(os.sched_getaffinity(0))
        if cores < 2:
            self.skipTest("a single usable core runs one loop whatever the limit")
        limit = 3 + 1 + 1 + 2 * cores + 1
        self.startDaemon(wrapper=["prlimit", f"--nofile={limit}:{limit}", "--"])
        held = self.closeLater([connect(self.daemon.port) for _ in range(2)])
        for s in held:
            s.sendall(KEEP)
        for s in held:
            checkReply(self, readExactly(s, len(Template(KEEP_REPLY))), KEEP_REPLY)
        self.assertDaemonWell()


# --- Ten thousand open connections -------------------------------------------------------------


def exchangeAll(test, sockets, request, want, untilClose=False, timeout=30):
    """Send request on every socket (None: already sent), then read each reply at once on all of
    them; untilClose also waits for each close. Returns how many were answered as wanted."""
    template = Template(want)
    if request is not None:
        for s in sockets:
            s.setblocking(True)
            s.sendall(request)
    selector = selectors.DefaultSelector()
    buffers = {}
    for s in sockets:
        s.setblocking(False)
        buffers[s] = bytearray()
        selector.register(s, selectors.EVENT_READ)
    answered = 0
    deadline = time.monotonic() + timeout
    while buffers and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                chunk = b""
            buf = buffers[s]
            buf += chunk
            if chunk and (untilClose or len(buf) < len(template)):
                continue
            test.assertIsNone(template.problem(buf, checkDates=answered == 0))
            selector.unregister(s)
            del buffers[s]
            answered += 1
    selector.close()
    test.assertEqual(len(buffers), 0, f"connections without their reply after {timeout} s")
    return answered


class ManyConnectionsTest(DaemonTest):
    COUNT = 10000

    def heldRound(self, base):
        """COUNT connections opened and served at once while other clients come and go, a second
        request on each, then a closing one; figures of the round."""
        started = time.monotonic()
        # Each connection sends its request at once: a silent one would be closed after 5 s.
        sockets = self.closeLater([])
        for n in range(self.COUNT):
            s = connect(self.daemon.port, IPV6 if n % 10 == 9 else IPV4)
            s.sendall(KEEP)
            sockets.append(s)
        served = exchangeAll(self, sockets, None, KEEP_REPLY)
        opened = time.monotonic() - started
        heldFds, heldRss = fdCount(self.pid), rssKiB(self.pid)
        self.assertGreaterEqual(heldFds, base + self.COUNT)

        others = OtherClients(self.daemon.port, interval=0)
        others.start()
        time.sleep(3)
        otherCount, otherMax = others.finish(self)

        # All of them still open: a second request on each is answered, then a closing one.
        again = exchangeAll(self, sockets, head([H], target=b"/again"), redirect(b"https://portal:8800/again"))
        closed = exchangeAll(self, sockets, CLOSING, CLOSING_REPLY, untilClose=True)
        for s in sockets:
            s.close()
        self.assertEqual((served, again, closed), (self.COUNT,) * 3)
        self.assertDescriptorsBack(base, timeout=10)
        return dict(
            descriptors_held=heldFds,
            rss_held_kib=heldRss,
            rss_after_kib=rssKiB(self.pid),
            open_and_serve_s=f"{opened:.1f}",
            other_clients_served=otherCount,
            other_clients_max_latency_ms=f"{otherMax * 1000:.0f}",
        )

    def testTenThousandHeldTwiceWhileOthersAreServed(self):
        """Two identical rounds: whatever the first one made the daemon keep (memory for ten
        thousand records, buffers, the allocator's pools) the second one reuses, and each round
        ends with every descriptor given back."""
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != resource.RLIM_INFINITY and soft < self.COUNT + 200:
            self.skipTest(f"needs {self.COUNT + 200} descriptors, the limit is {soft}")
        started = time.monotonic()
        self.startDaemon()
        base, rssBase = fdCount(self.pid), rssKiB(self.pid)
        first = self.heldRound(base)
        second = self.heldRound(base)
        self.assertDaemonWell()
        report(
            "10000 keep-alive connections, two rounds",
            connections=self.COUNT,
            descriptors_before=base,
            rss_before_kib=rssBase,
            **{f"first_{k}": v for k, v in first.items()},
            **{f"second_{k}": v for k, v in second.items()},
            seconds=f"{time.monotonic() - started:.1f}",
        )
        if MEMORY_ASSERTED:
            self.assertLessEqual(second["rss_held_kib"], first["rss_held_kib"] + RSS_TOLERANCE_KIB,
                                 "the second round grew the RSS the first one reached")
            self.assertLessEqual(second["rss_after_kib"], first["rss_after_kib"] + RSS_TOLERANCE_KIB,
                                 "the second round left more RSS behind than the first")


# --- Slow clients ------------------------------------------------------------------------------


class SlowClientsTest(DaemonTest):
    DRIBBLERS = 1000

    def testDribblingHeadsClosedAtTheHeaderTimeOut(self):
        """A thousand heads that never end, a byte every half second: each is closed 5 s after its
        accept without a byte of reply, and other clients are served meanwhile."""
        started = time.monotonic()
        self.startDaemon()
        base = fdCount(self.pid)
        selector = selectors.DefaultSelector()
        self.addCleanup(selector.close)
        # Each connection's time from just before its connect, which no deadline of the daemon's can
        # precede, for the earliest close, and from just after its first bytes for the latest.
        opened = {}
        sent = {}
        for n in range(self.DRIBBLERS):
            before = time.monotonic()
            s = connect(self.daemon.port, IPV6 if n % 10 == 9 else IPV4)
            opened[s] = before
            s.sendall(b"GET / HTTP/1.1\r\nHost: portal\r\nX-Dribble: ")
            sent[s] = time.monotonic()
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ)
        self.closeLater(list(opened))
        others = OtherClients(self.daemon.port)
        others.start()
        received = {}
        closedAfter = {}
        closedSinceSent = {}
        nextByte = time.monotonic() + 0.5
        deadline = time.monotonic() + HEAD_TIMEOUT + 3 * SLACK
        while len(closedAfter) < len(opened) and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=max(0.0, nextByte - time.monotonic())):
                s = key.fileobj
                try:
                    chunk = s.recv(65536)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    chunk = b""
                if chunk:
                    received[s] = received.get(s, b"") + chunk
                    continue
                closedAfter[s] = time.monotonic() - opened[s]
                closedSinceSent[s] = time.monotonic() - sent[s]
                selector.unregister(s)
            if time.monotonic() >= nextByte:
                nextByte += 0.5
                for s in opened:
                    if s not in closedAfter:
                        try:
                            s.send(b"a")
                        except OSError:
                            pass  # closed just now; the read above sees it
        # No dribbler can be closed before the header time-out has passed since its connect.
        otherCount, otherMax = others.finish(self, loadHeldUntil=min(opened.values()) + HEAD_TIMEOUT)
        self.assertEqual(len(closedAfter), len(opened), f"{len(opened) - len(closedAfter)} still open")
        self.assertEqual(received, {}, "a dribbling client got a reply")
        earliest, latest = min(closedAfter.values()), max(closedSinceSent.values())
        self.assertGreaterEqual(earliest, HEAD_TIMEOUT, "closed before the header time-out")
        self.assertLessEqual(latest, HEAD_TIMEOUT + SLACK, "closed long after the header time-out")
        self.assertDescriptorsBack(base, timeout=support.IO_TIMEOUT)
        self.assertDaemonWell()
        report(
            "dribbling heads",
            connections=len(opened),
            closed_after_s=f"{earliest:.2f}..{latest:.2f}",
            other_clients_served=otherCount,
            other_clients_max_latency_ms=f"{otherMax * 1000:.0f}",
            seconds=f"{time.monotonic() - started:.1f}",
        )

    def testSlowBodiesAndSlowReadersHoldUpNoOne(self):
        """Bodies that come a byte at a time and clients that do not read their replies keep their
        own connections waiting, and no other."""
        started = time.monotonic()
        self.startDaemon()
        base = fdCount(self.pid)
        # Slow bodies: the head at once, then one of ten body bytes every 0.3 s, past the header
        # time-out; the reply comes after the last byte, and the connection stays open.
        bodies = self.closeLater([connect(self.daemon.port) for _ in range(200)])
        for s in bodies:
            s.sendall(head([H, b"Content-Length: 10"], method=b"POST", target=b"/slow"))
        # Slow readers: a small receive buffer, a pile of pipelined requests with large replies, and
        # no reading until the end, so that the daemon's writes to them cannot go on.
        bigTarget = b"/" + b"r" * 1000
        bigReply = redirect(b"https://portal:8800" + bigTarget)
        perReader = 2000
        readers = self.closeLater([connect(self.daemon.port, rcvbuf=4096) for _ in range(20)])
        senders = [threading.Thread(target=s.sendall, args=(head([H], target=bigTarget) * perReader,), daemon=True) for s in readers]
        for t in senders:
            t.start()
        others = OtherClients(self.daemon.port)
        others.start()
        early = []
        for i in range(10):
            time.sleep(0.3)
            for s in bodies:
                s.setblocking(False)
                try:
                    early.append(s.recv(65536))
                except BlockingIOError:
                    pass
                s.setblocking(True)
                s.sendall(b"%d" % i)
        # The daemon's send queues fill as fast as it gets to the readers' requests.
        waitUntil(lambda: self.queuedAtTheDaemon() > 1 << 20, support.IO_TIMEOUT)
        queued = self.queuedAtTheDaemon()
        otherCount, otherMax = others.finish(self)
        self.assertEqual(early, [], "a reply came before its body was complete")
        post = redirect(b"https://portal:8800/slow", method=b"POST")
        self.assertEqual(exchangeAll(self, bodies, None, post), len(bodies))
        self.assertEqual(exchangeAll(self, bodies, CLOSING, CLOSING_REPLY, untilClose=True), len(bodies))
        self.assertGreater(queued, 1 << 20, "the slow readers did not hold up the daemon's writes")
        # Now the readers read: every reply is there, in order.
        readersGot = exchangeAll(self, readers, None, bigReply * perReader, timeout=60)
        for t in senders:
            t.join(timeout=support.IO_TIMEOUT)
        self.assertEqual(readersGot, len(readers))
        for s in bodies + readers:
            s.close()
        self.assertDescriptorsBack(base, timeout=5)
        self.assertDaemonWell()
        report(
            "slow bodies and slow readers",
            slow_bodies=len(bodies),
            slow_readers=len(readers),
            replies_per_reader=perReader,
            bytes_queued_at_daemon=queued,
            other_clients_served=otherCount,
            other_clients_max_latency_ms=f"{otherMax * 1000:.0f}",
            seconds=f"{time.monotonic() - started:.1f}",
        )

    def queuedAtTheDaemon(self):
        """Bytes in the send queues of the daemon's connections, from the kernel's socket tables."""
        port = "%04X" % self.daemon.port
        queued = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[1].endswith(":" + port) and fields[3] == "01":  # established
                        queued += int(fields[4].split(":")[0], 16)
        return queued


class StalledReadersTest(DaemonTest):
    """Clients that pipeline small requests as fast as the daemon takes them and never read a
    reply: once the daemon's writes to one cannot go on, it stops reading from it, so what it holds
    of its own per such client stays small, whatever the client still sends."""

    READERS = 1000
    BOUND_KIB = 8
    # In the test's own network namespace the kernel's socket buffers are capped, so that each
    # client stalls after a few hundred requests instead of the tens of thousands that megabytes
    # of buffers on both sides take (minutes of work for an instrumented daemon). What the daemon
    # holds of its own does not depend on them.
    SOCKET_BUFFERS = "4096 16384 65536"

    def setUp(self):
        if privateNetwork:
            for name in ("tcp_rmem", "tcp_wmem"):
                path = f"/proc/sys/net/ipv4/{name}"
                with open(path) as f:
                    saved = f.read()
                with open(path, "w") as f:
                    f.write(self.SOCKET_BUFFERS)
                self.addCleanup(lambda path=path, saved=saved: open(path, "w").write(saved))

    def stalledRound(self, base, rest):
        started = time.monotonic()
        # A small receive buffer on the client side, so that the replies back up at once.
        readers = self.closeLater([connect(self.daemon.port, IPV6 if n % 10 == 9 else IPV4, rcvbuf=4096)
                                   for n in range(self.READERS)])
        burst = KEEP * (16384 // len(KEEP))
        sentBytes = dict.fromkeys(readers, 0)
        for s in readers:
            s.setblocking(False)
        others = OtherClients(self.daemon.port)
        others.start()
        # Send until a whole second passes in which no client could send a byte more: every one of
        # them has filled what the kernel buffers on both sides and the daemon reads them no more.
        lastProgress = time.monotonic()
        deadline = time.monotonic() + 60
        while time.monotonic() - lastProgress < 1 and time.monotonic() < deadline:
            progressed = False
            for s in readers:
                try:
                    n = s.send(burst)
                except BlockingIOError:
                    continue
                sentBytes[s] += n
                progressed = True
            if progressed:
                lastProgress = time.monotonic()
            else:
                time.sleep(0.05)
        self.assertLess(time.monotonic(), deadline, "the clients could send on and on: the daemon never stopped reading")
        # The kernel holds far more of their requests than the daemon has read by then: it answers
        # on until its own send buffers are full as well, and then does nothing more.
        self.assertTrue(waitUntilIdle(self.pid, timeout=60), "the daemon kept busy with clients that do not read")
        held = rssKiB(self.pid)
        otherCount, otherMax = others.finish(self)
        pipelined = min(sentBytes.values()) // len(KEEP)
        for s in readers:
            s.close()
        self.assertDescriptorsBack(base, timeout=support.IO_TIMEOUT)
        return dict(
            rss_held_kib=held,
            per_reader_kib=f"{(held - rest) / self.READERS:.2f}",
            requests_sent_per_reader_at_least=pipelined,
            rss_after_kib=rssKiB(self.pid),
            other_clients_served=otherCount,
            other_clients_max_latency_ms=f"{otherMax * 1000:.0f}",
            round_s=f"{time.monotonic() - started:.1f}",
        )

    def testThousandNonReadersHoldLittleTwice(self):
        started = time.monotonic()
        self.startDaemon()
        base, rest = fdCount(self.pid), rssKiB(self.pid)
        first = self.stalledRound(base, rest)
        second = self.stalledRound(base, rest)
        self.assertDaemonWell()
        report(
            "1000 pipelining clients that never read, two rounds",
            readers=self.READERS,
            rss_before_kib=rest,
            **{f"first_{k}": v for k, v in first.items()},
            **{f"second_{k}": v for k, v in second.items()},
            seconds=f"{time.monotonic() - started:.1f}",
        )
        if MEMORY_ASSERTED:
            for figures in (first, second):
                self.assertLessEqual(figures["rss_held_kib"] - rest, self.BOUND_KIB * self.READERS,
                                     f"more than {self.BOUND_KIB} KiB per client that never reads")
            # Freed when they go: the second round reuses what the first one took. What a
            # stalled connection holds depends on how much its socket took before it filled, which
            # the kernel decides anew each round, so the rounds may differ by a part of what one
            # holds; memory kept from the first round's connections would add all of it.
            ownFirst = first["rss_held_kib"] - rest
            self.assertLessEqual(second["rss_held_kib"], first["rss_held_kib"] + RSS_TOLERANCE_KIB + ownFirst // 4,
                                 "the second round grew the RSS the first one reached")


# --- A burst larger than a loop's receive buffers ------------------------------------------------


class BurstTest(DaemonTest):
    """More connections than a loop has receive buffers (1,024 on io_uring), whose requests all
    become readable while the daemon cannot run: when it runs again, its one loop finds every one
    of them ready at once. A kernel that completes them all in one go (6.1 does; later ones may
    hand them over in smaller batches) makes the receives outnumber the buffers, and those that
    found none are armed again at the end of the round. Every request is answered, whole and
    once, on either backend."""

    COUNT = 3000

    def testBurstBeyondTheReceiveBuffers(self):
        core = min(os.sched_getaffinity(0))
        self.startDaemon(preexec=lambda: os.sched_setaffinity(0, {core}))
        sockets = self.closeLater([connect(self.daemon.port) for _ in range(self.COUNT)])
        # All of them taken on, their receives armed, and the daemon waiting.
        self.assertTrue(waitUntil(lambda: connectionCount(self.pid) == self.COUNT, 30), "not all adopted")
        self.assertTrue(waitUntilIdle(self.pid, timeout=10, quiet=0.2))
        request = head([H], target=b"/burst")
        os.kill(self.pid, signal.SIGSTOP)
        try:
            for s in sockets:
                s.sendall(request)
        finally:
            os.kill(self.pid, signal.SIGCONT)
        served = exchangeAll(self, sockets, None, redirect(b"https://portal:8800/burst"))
        self.assertEqual(served, self.COUNT)
        self.assertDaemonWell()


# --- Resets and closes at every stage ------------------------------------------------------------

LONG_TARGET = b"/" + b"l" * 3000  # a chunked reply of over 6 KB
# The close and reset mid-request come a moment after the last bytes: together with them, in the
# same readiness event, they are EndOfStreamRaceTest's known faults.
END_PAUSE = 0.02


def resetBeforeAnyByte(port):
    reset(connect(port))


def resetMidHead(port):
    s = connect(port)
    s.sendall(b"GET / HTTP/1.1\r\nHost: por")
    time.sleep(END_PAUSE)
    reset(s)


def closeMidHead(port):
    s = connect(port)
    s.sendall(b"GET / HTTP/1.1\r\nHost: por")
    time.sleep(END_PAUSE)
    s.close()  # the daemon answers 400 to the half-closed head; nobody reads it


def resetMidBody(port):
    s = connect(port)
    s.sendall(head([H, b"Content-Length: 1000"], method=b"POST") + b"b" * 100)
    time.sleep(END_PAUSE)
    reset(s)


def closeMidBody(port):
    s = connect(port)
    s.sendall(head([H, b"Content-Length: 1000"], method=b"POST") + b"b" * 100)
    time.sleep(END_PAUSE)
    s.close()


def resetMidReply(port):
    s = connect(port)
    s.sendall(head([H], target=LONG_TARGET) * 50)
    reset(s)


def resetAfterPartOfTheReply(port):
    s = connect(port)
    s.sendall(head([H], target=LONG_TARGET) * 50)
    s.recv(100)
    reset(s)


def closeMidReply(port):
    # Unread replies turn the close into a reset from the client's kernel as they arrive.
    s = connect(port)
    s.sendall(head([H], target=LONG_TARGET) * 50)
    s.recv(100)
    s.close()


def resetWhileIdle(port):
    s = connect(port)
    s.sendall(KEEP)
    readExactly(s, len(Template(KEEP_REPLY)))
    reset(s)


def resetDuring431(port):
    s = connect(port)
    s.sendall(paddedHead(20481))
    readExactly(s, len(RAW_431))
    reset(s)


def resetAfterRefusal(port):
    s = connect(port)
    s.sendall(head([b"Host: portal/x"]) + KEEP * 20)
    reset(s)


def expectAll(s, template, what):
    """The client's end of the stream is out: the rest of the replies, exactly, then the close."""
    got, closed, wasReset = readAll(s)
    s.close()
    problem = template.problem(got)
    if problem or not closed or wasReset:
        raise AssertionError(f"{what}: {problem or ('reset' if wasReset else 'not closed')}")


PLAIN_400_TEMPLATE = Template(PLAIN_400)
LONG_REPLIES = Template.join([Template(redirect(b"https://portal:8800" + LONG_TARGET, framing="chunked"))] * 50)
POST_CLOSE_TEMPLATE = Template(redirect(b"https://portal:8800/", method=b"POST", connection=b"close"))


def halfCloseMidHead(port):
    s = connect(port)
    s.sendall(b"GET / HTTP/1.1\r\nHost: por")
    s.shutdown(socket.SHUT_WR)
    expectAll(s, PLAIN_400_TEMPLATE, "half-close mid-head")


def halfCloseMidBody(port):
    s = connect(port)
    s.sendall(head([H, b"Content-Length: 1000"], method=b"POST") + b"b" * 100)
    s.shutdown(socket.SHUT_WR)
    expectAll(s, POST_CLOSE_TEMPLATE, "half-close mid-body")


def halfCloseWithRepliesPending(port):
    # Fifty long replies, most of them still to be written when the end of the stream comes.
    s = connect(port)
    s.sendall(head([H], target=LONG_TARGET) * 50)
    s.shutdown(socket.SHUT_WR)
    expectAll(s, LONG_REPLIES, "half-close with replies pending")


def halfCloseWhileIdle(port):
    s = connect(port)
    s.sendall(KEEP)
    readExactly(s, len(Template(KEEP_REPLY)))
    s.shutdown(socket.SHUT_WR)
    expectAll(s, Template(b""), "half-close while idle")


SCENARIOS = [
    resetBeforeAnyByte,
    resetMidHead,
    closeMidHead,
    resetMidBody,
    closeMidBody,
    resetMidReply,
    resetAfterPartOfTheReply,
    closeMidReply,
    resetWhileIdle,
    resetDuring431,
    resetAfterRefusal,
    halfCloseMidHead,
    halfCloseMidBody,
    halfCloseWithRepliesPending,
    halfCloseWhileIdle,
]


def runRounds(port, rounds, scenarios=SCENARIOS, threads=8):
    """Every scenario, rounds times, from several threads at once; the unexpected errors."""
    failures = []

    def run(offset):
        for n in range(offset, rounds * len(scenarios), threads):
            try:
                scenarios[n % len(scenarios)](port)
            except OSError:
                pass  # the daemon may reset the client first; what counts is the daemon's side
            except Exception as e:  # noqa: BLE001 -- reported by the caller
                failures.append(repr(e))

    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(timeout=120)
    return failures


class ResetAndCloseTest(DaemonTest):
    """Thousands of clients that reset or close before, during and after their requests and
    replies, several at a time. The rounds run once for the class; each test judges one outcome."""

    WARM_UP_ROUNDS = 100
    ROUNDS = 1000

    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.daemon = servingDaemon(cls.addClassCleanup)
        cls.pid = cls.daemon.pid
        cls.base = fdCount(cls.pid)
        # Warm-up: the allocator reaches the size it keeps for this load.
        cls.failures = runRounds(cls.daemon.port, cls.WARM_UP_ROUNDS)
        cls.backBefore = cls.settle()
        cls.rssBefore = rssKiB(cls.pid)
        cls.failures += runRounds(cls.daemon.port, cls.ROUNDS)
        cls.aliveAfter = cls.daemon.proc.poll() is None
        cls.backAfter = cls.settle()
        cls.fdsAfter = fdCount(cls.pid)
        cls.rssAfter = rssKiB(cls.pid)
        report(
            "resets and closes",
            connections=(cls.WARM_UP_ROUNDS + cls.ROUNDS) * len(SCENARIOS),
            scenarios=len(SCENARIOS),
            descriptors_before=cls.base,
            descriptors_after=cls.fdsAfter,
            rss_before_kib=cls.rssBefore,
            rss_after_kib=cls.rssAfter,
            seconds=f"{time.monotonic() - started:.1f}",
        )

    @classmethod
    def settle(cls):
        """Whether the daemon lets go of every connection within the header time-out and a bit:
        the longest that any of them may be held (a reset mid-head is only noticed by then)."""
        return waitUntil(lambda: fdCount(cls.pid) <= cls.base, HEAD_TIMEOUT + 2 * SLACK)

    def testNeitherDiesNorLogs(self):
        self.assertEqual(self.failures, [])
        self.assertTrue(self.aliveAfter, "the daemon ended")
        self.assertDaemonWell()

    def testMemoryFlat(self):
        if MEMORY_ASSERTED:
            self.assertLessEqual(self.rssAfter - self.rssBefore, RSS_TOLERANCE_KIB, "RSS grew")

    def testNoDescriptorLeftBehind(self):
        self.assertTrue(self.backBefore and self.backAfter, f"the daemon holds {self.fdsAfter} descriptors, {self.base} before")


class DescriptorReuseTest(DaemonTest):
    """A connection that is refused and then reset is shut down and closed by the daemon while new
    connections come in, which the kernel may give the descriptor number just freed: nothing the
    daemon still does to the old connection may reach the new one (a shutdown that ran after the
    close cut the next connection off without its reply, about once in a hundred here)."""

    ROUNDS = 400
    THREADS = 8

    def testClosingConnectionsLeaveTheirSuccessorsAlone(self):
        self.startDaemon()
        port = self.daemon.port
        wrong = []

        def run():
            for _ in range(self.ROUNDS):
                try:
                    resetAfterRefusal(port)
                except OSError:
                    pass
                try:
                    halfCloseMidHead(port)
                except (AssertionError, OSError) as e:
                    wrong.append(str(e))

        workers = [threading.Thread(target=run) for _ in range(self.THREADS)]
        for t in workers:
            t.start()
        for t in workers:
            t.join(timeout=120)
        report("closing connections and their successors", pairs=self.ROUNDS * self.THREADS, wrong=len(wrong))
        self.assertEqual(wrong[:3], [], f"{len(wrong)} of {self.ROUNDS * self.THREADS} connections were cut off")
        self.assertDaemonWell()


class EndOfStreamRaceTest(DaemonTest):
    """Connections waiting for bytes that then get them together with the end of the stream (a
    FIN in the same segment, or a reset right behind them): one readiness event reports both, and
    a daemon that took a short read for an empty socket would never learn of the end."""

    TRIES = 50

    def corkedHalfClose(self, request):
        """TRIES connections, each sending request and the end of its stream in one segment;
        then (what each got, whether it was closed), all side by side, before a header time-out
        counted from the first connect: a daemon that missed the end would close them no sooner."""
        deadline = time.monotonic() + HEAD_TIMEOUT
        sockets = self.closeLater([connect(self.daemon.port) for _ in range(self.TRIES)])
        # A connection whose bytes and end are already there when it is accepted is read to its
        # end at once; the race is with one that is already waiting for its request.
        waitUntil(lambda: connectionCount(self.pid) == self.TRIES, 2)
        time.sleep(0.2)
        for s in sockets:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            s.send(request)
            s.shutdown(socket.SHUT_WR)  # the FIN goes out with the corked bytes
        results = {}
        read = lambda s: results.__setitem__(s, readAll(s, timeout=deadline - time.monotonic()))
        threads = [threading.Thread(target=read, args=(s,)) for s in sockets]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=10)
        return [results[s][:2] for s in sockets]

    def testPartialHeadWithItsEnd(self):
        # The plain 400 and the close, not a wait for the header time-out.
        self.startDaemon()
        wrong = [o for o in self.corkedHalfClose(b"GET / HTTP/1.1\r\nHost: por") if o != (PLAIN_400, True)]
        report("partial head and FIN in one segment", tries=self.TRIES, without_400_and_close=len(wrong))
        self.assertEqual(wrong, [], f"{len(wrong)} of {self.TRIES} got no 400 and close before a header time-out")

    def testRequestWithItsEnd(self):
        # The reply and the close, not a wait for the idle time-out.
        self.startDaemon()
        template = Template(KEEP_REPLY)
        wrong = [o for o in self.corkedHalfClose(KEEP) if not o[1] or template.problem(o[0])]
        report("request and FIN in one segment", tries=self.TRIES, not_closed_after_reply=len(wrong))
        self.assertEqual(wrong, [], f"{len(wrong)} of {self.TRIES} were not closed before a header time-out")

    def testBodyBytesWithAReset(self):
        # Every descriptor let go at once: skipping a body has no time limit, and a reset
        # connection gets no keep-alive probes, so a missed reset would hold it for good.
        self.startDaemon()
        base = fdCount(self.pid)
        tries = 4 * self.TRIES  # not every reset meets the body bytes in one event
        sockets = self.closeLater([connect(self.daemon.port) for _ in range(tries)])
        for s in sockets:
            s.sendall(head([H, b"Content-Length: 1000"], method=b"POST"))
        waitUntil(lambda: connectionCount(self.pid) == tries, 2)
        time.sleep(0.2)  # every connection is now waiting for its body
        for s in sockets:
            s.send(b"b" * 100)
            reset(s)
        back = waitUntil(lambda: fdCount(self.pid) <= base, support.IO_TIMEOUT)
        kept = fdCount(self.pid) - base
        report("body bytes and a reset", tries=tries, descriptors_kept=kept)
        self.assertTrue(back, f"{kept} of {tries} reset connections kept their descriptor")


# --- A soak of a million requests ----------------------------------------------------------------

FALLBACK = b"https://127.0.0.1:8800"
# Requests after which the connection stays open, each with its reply.
SOAK_KEEP = [
    (head([H], target=b"/a?x=1"), redirect(b"https://portal:8800/a?x=1")),
    (head([b"Host: Portal:8799"], target=b"/login"), redirect(b"https://portal:8800/login")),
    (head([b"Host: intranet_gw"], target=b"/gw"), redirect(FALLBACK + b"/gw")),
    (head([H], method=b"HEAD", target=b"/h"), redirect(b"https://portal:8800/h", method=b"HEAD")),
    (head([H, b"Content-Length: 5"], method=b"POST", target=b"/p") + b"hello", redirect(b"https://portal:8800/p", method=b"POST")),
    (head([H, b"Transfer-Encoding: chunked"], method=b"POST", target=b"/c") + b"5\r\nhello\r\n0\r\n\r\n", redirect(b"https://portal:8800/c", method=b"POST")),
    (head([H], method=b"OPTIONS", target=b"*"), OPTIONS_REPLY),
    (head([b"Host: other"], target=b"http://portal/abs"), redirect(b"https://portal:8800/abs")),
    (head([H, b"Connection: keep-alive"], version=b"1.0", target=b"/k"), redirect(b"https://portal:8800/k", version=b"1.0", connection=b"keep-alive")),
    (head([H, b"Expect: 100-continue"], target=b"/e"), redirect(b"https://portal:8800/e")),
    (head([H], target=b"/" + b"L" * 2006), redirect(b"https://portal:8800/" + b"L" * 2006, framing="chunked")),
]
# Requests after whose reply the daemon closes: valid ones that ask for it, and malformed ones.
SOAK_CLOSE = [
    (head([H, b"Connection: close"], target=b"/bye"), redirect(b"https://portal:8800/bye", connection=b"close")),
    (head([H], version=b"1.0", target=b"/old"), redirect(b"https://portal:8800/old", version=b"1.0")),
    (head([H, b"Expect: x-custom"]), b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"),
]
SOAK_MALFORMED = [
    (head([b"Host: portal/x"]), rawReply(400, b"Bad Request", b"malformed Host header")),
    (head([H, b"Transfer-Encoding: gzip"]), rawReply(501, b"Not Implemented", body=b"Unsupported transfer encoding")),
    (head([H], version=b"2.0"), rawReply(505, b"HTTP Version Not Supported", b"unsupported protocol version")),
    (head([]), rawReply(400, b"Bad Request", b"missing required Host header")),
    (b"GET  / HTTP/1.1\r\nHost: portal\r\n\r\n", PLAIN_400),
    (head([H, b"X Y: z"]), rawReply(400, b"Bad Request", b"invalid header name")),
    (head([H, b"X-A: a\x01b"]), PLAIN_400),
]
BATCH = 50


class SoakWorker:
    """One client process of the soak: connection after connection of a mix drawn from a seeded
    generator, each reply compared byte for byte, until its share of requests is done."""

    def __init__(self, port, seed):
        self.port = port
        self.rng = random.Random(seed)
        self.keep = [(r, Template(w)) for r, w in SOAK_KEEP]
        self.close = [(r, Template(w)) for r, w in SOAK_CLOSE]
        self.malformed = [(r, Template(w)) for r, w in SOAK_MALFORMED]
        self.counts = collections.Counter()
        self.problem = None

    def exchange(self, s, pairs, closes):
        """Send the requests at once, check the replies, and for closes the end after them."""
        s.sendall(b"".join(r for r, _ in pairs))
        want = Template.join([t for _, t in pairs])
        got = bytearray()
        while len(got) < len(want):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        if closes:
            rest, closed, _ = readAll(s)
            got += rest
            if not closed:
                self.problem = "the connection stayed open after a reply that closes it"
        problem = want.problem(got, checkDates=self.rng.random() < 0.01)
        if problem:
            self.problem = f"{problem} after {pairs[-1][0][:60]!r}"
        self.counts["requests"] += len(pairs)
        return self.problem is None

    def session(self):
        kind = self.rng.choices(["pipelined", "lockstep", "single"], weights=[5, 2, 3])[0]
        self.counts["connections"] += 1
        s = connect(self.port)
        try:
            if kind == "single":
                malformed = self.rng.random() < 0.7
                self.counts["malformed" if malformed else "closing"] += 1
                self.exchange(s, [self.rng.choice(self.malformed if malformed else self.close)], closes=True)
                return
            if kind == "lockstep":
                for _ in range(20):
                    if not self.exchange(s, [self.rng.choice(self.keep)], closes=False):
                        return
                s.close()
                return
            for _ in range(self.rng.randint(1, 8)):
                if not self.exchange(s, [self.rng.choice(self.keep) for _ in range(BATCH)], closes=False):
                    return
            end = self.rng.choice(["closing", "malformed", "client close", "client reset"])
            self.counts[end] += 1
            if end in ("closing", "malformed"):
                last = self.rng.choice(self.close if end == "closing" else self.malformed)
                self.exchange(s, [self.rng.choice(self.keep) for _ in range(BATCH - 1)] + [last], closes=True)
            elif end == "client reset":
                reset(s)
        finally:
            s.close()

    def run(self, requests):
        while self.counts["requests"] < requests and self.problem is None:
            self.session()
        return dict(self.counts), self.problem


def soakWorker(port, seed, requests, results):
    try:
        results.put(SoakWorker(port, seed).run(requests))
    except Exception as e:  # noqa: BLE001 -- handed to the test
        results.put(({}, repr(e)))


class SoakTest(DaemonTest):
    WORKERS = 2
    WARM_UP = 200_000
    REQUESTS = 1_000_000

    def soak(self, requests, seed):
        """requests spread over the worker processes; the summed counts."""
        context = multiprocessing.get_context("fork")
        results = context.Queue()
        workers = [
            context.Process(target=soakWorker, args=(self.daemon.port, seed + i, requests // self.WORKERS, results))
            for i in range(self.WORKERS)
        ]
        for w in workers:
            w.start()
        outcomes = [results.get(timeout=600) for _ in workers]
        for w in workers:
            w.join(timeout=support.IO_TIMEOUT)
        total = collections.Counter()
        for counts, problem in outcomes:
            self.assertIsNone(problem)
            total.update(counts)
        return total

    def testMillionRequestsFlat(self):
        started = time.monotonic()
        self.startDaemon()
        base = fdCount(self.pid)
        self.soak(self.WARM_UP, seed=1)
        self.assertDescriptorsBack(base, timeout=support.IO_TIMEOUT)
        rssBefore = rssKiB(self.pid)
        soakStarted = time.monotonic()
        total = self.soak(self.REQUESTS, seed=100)
        soakTime = time.monotonic() - soakStarted
        self.assertGreaterEqual(total["requests"], self.REQUESTS)
        fdsAfter = self.assertDescriptorsBack(base, timeout=support.IO_TIMEOUT)
        rssAfter = rssKiB(self.pid)
        if MEMORY_ASSERTED:
            self.assertLessEqual(rssAfter - rssBefore, RSS_TOLERANCE_KIB, "RSS grew")
        self.assertDaemonWell()
        report(
            "soak",
            requests=total["requests"],
            malformed=total["malformed"],
            connections=total["connections"],
            closed_by_request=total["closing"],
            client_closes=total["client close"],
            client_resets=total["client reset"],
            soak_s=f"{soakTime:.1f}",
            requests_per_s=f"{total['requests'] / soakTime:.0f}",
            descriptors_before=base,
            descriptors_after=fdsAfter,
            rss_before_kib=rssBefore,
            rss_after_kib=rssAfter,
            seconds=f"{time.monotonic() - started:.1f}",
        )


if __name__ == "__main__":
    unittest.main()
