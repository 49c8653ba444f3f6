"""The header read and idle time-outs, seen from clients that are slow or silent.

Each scenario waits for seconds, so all of them run at once on threads against one daemon,
started when the class is set up; each test then judges what its scenario observed."""

import concurrent.futures
import select
import time
import unittest

import support
from support import IPV4, IPV6, Conn, Daemon, assertReplyEqual

HEAD_TIMEOUT = 5.0
IDLE_TIMEOUT = 30.0
# Scheduling on a busy machine delays what the client sees, never the daemon's own clock.
SLACK = 2.0

# Each wait is timed from two moments: just before the client does what starts the daemon's
# clock (connects, sends), and just after. The daemon's clock starts in between and its deadlines
# never pass early, so counted from the first moment a close can never come before its time-out,
# however late the client itself is scheduled; the second moment is the fairer start for the
# bound on how late it may come.

REQUEST = b"GET /a HTTP/1.1\r\nHost: portal\r\n\r\n"
REPLY = (
    b"HTTP/1.1 302 Found\r\nCache-Control: no-store\r\nContent-Type: text/html; charset=utf-8\r\n"
    b"Location: https://portal:8800/a\r\nDate: <date>\r\nContent-Length: 44\r\n\r\n"
    b'<a href="https://portal:8800/a">Found</a>.\n\n'
)
CLOSING_REQUEST = b"GET /a HTTP/1.1\r\nHost: portal\r\nConnection: close\r\n\r\n"
CLOSING_REPLY = REPLY.replace(b"Content-Length: 44\r\n", b"Content-Length: 44\r\nConnection: close\r\n")


def waitForClose(conn, timeout, before, after):
    """(bytes received, whether the peer closed, seconds from before and from after until the
    close or the give-up)."""
    data, closed = conn.readUntilClose(timeout)
    end = time.monotonic()
    return data, closed, end - before, end - after


def silentClient(port):
    before = time.monotonic()
    with Conn(IPV4, port, timeout=3 * HEAD_TIMEOUT) as c:
        return waitForClose(c, 3 * HEAD_TIMEOUT, before, time.monotonic())


def slowHead(port):
    """The request line at once, then one header line every half second: never a complete head."""
    before = time.monotonic()
    with Conn(IPV6, port, timeout=3 * HEAD_TIMEOUT) as c:
        c.send(b"GET / HTTP/1.1\r\nHost: portal\r\n")
        after = time.monotonic()
        received = b""
        n = 0

        def outcome(closed):
            end = time.monotonic()
            return received, closed, end - before, end - after

        while time.monotonic() - after < 3 * HEAD_TIMEOUT:
            readable, _, _ = select.select([c.sock], [], [], 0.5)
            if readable:
                try:
                    chunk = c.sock.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    return outcome(True)
                received += chunk
                continue
            try:
                c.send(b"X-Slow-%d: 1\r\n" % n)
            except (BrokenPipeError, ConnectionResetError):
                return outcome(True)
            n += 1
        return outcome(False)


def stalledSecondHead(port):
    """A served request, then the start of a second one that never ends."""
    with Conn(IPV4, port, timeout=3 * HEAD_TIMEOUT) as c:
        c.send(REQUEST)
        first = c.readReply()
        before = time.monotonic()
        c.send(b"GET /b HTTP/1.1\r\n")
        return (first,) + waitForClose(c, 3 * HEAD_TIMEOUT, before, time.monotonic())


def idleThenRequest(port, wait):
    """A served request, silence for wait seconds, then a second request: what comes back.

    The daemon's idle time starts after the first request is sent and about when its reply is
    read. A silence shorter than the idle time-out is counted from the send, so that a client
    scheduled late cannot stretch it past the time-out; a longer one from the reply."""
    with Conn(IPV6, port, timeout=IDLE_TIMEOUT + 10) as c:
        sent = time.monotonic()
        c.send(REQUEST)
        first = c.readReply()
        deadline = (sent if wait < IDLE_TIMEOUT else time.monotonic()) + wait
        while c.fill(deadline):
            pass
        time.sleep(max(0.0, deadline - time.monotonic()))  # a close before the deadline ends fill early
        closedEarly, early = c.closed, c.take(len(c.buf))
        try:
            c.send(CLOSING_REQUEST)
        except (BrokenPipeError, ConnectionResetError):
            return first, closedEarly, early, b""
        second, _ = c.readUntilClose(support.IO_TIMEOUT)
        return first, closedEarly, early, second


def idleClose(port):
    """A served request, then silence: when the daemon closes the connection."""
    with Conn(IPV4, port, timeout=IDLE_TIMEOUT + 10) as c:
        before = time.monotonic()
        c.send(REQUEST)
        first = c.readReply()
        return (first,) + waitForClose(c, IDLE_TIMEOUT + 3, before, time.monotonic())


def slowBody(port):
    """A complete head, then its body one byte a second, past the header read time-out. The
    connection is to stay open, so the reply waits for the whole body."""
    with Conn(IPV4, port, timeout=3 * HEAD_TIMEOUT) as c:
        c.send(b"POST /form HTTP/1.1\r\nHost: portal\r\nContent-Length: 8\r\n\r\n")
        early = b""
        for byte in b"12345678":
            time.sleep(1)
            if select.select([c.sock], [], [], 0)[0]:
                early += c.sock.recv(65536)
            c.send(bytes([byte]))
        reply = c.readReply(b"POST")
        c.send(CLOSING_REQUEST)
        return early, reply, c.readUntilClose()


def othersServed(port):
    """Requests on fresh connections while the slow clients above are still waiting."""
    time.sleep(2)
    replies = []
    for family in (IPV4, IPV6):
        with Conn(family, port) as c:
            c.send(CLOSING_REQUEST)
            replies.append(c.readUntilClose())
    return replies


SCENARIOS = {
    "silentClient": silentClient,
    "slowHead": slowHead,
    "stalledSecondHead": stalledSecondHead,
    "servedAt29": lambda port: idleThenRequest(port, IDLE_TIMEOUT - 1),
    "goneAt31": lambda port: idleThenRequest(port, IDLE_TIMEOUT + 1),
    "idleClose": idleClose,
    "slowBody": slowBody,
    "othersServed": othersServed,
}


class TimeoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon.start(cls.addClassCleanup)
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(SCENARIOS))
        cls.addClassCleanup(pool.shutdown)
        cls.futures = {name: pool.submit(fn, cls.daemon.port) for name, fn in SCENARIOS.items()}

    def outcome(self, name):
        return self.futures[name].result(timeout=IDLE_TIMEOUT + 30)

    def assertClosedAround(self, sinceBefore, sinceAfter, expected, late=SLACK):
        self.assertGreaterEqual(sinceBefore, expected, "closed too early")
        self.assertLessEqual(sinceAfter, expected + late, "closed too late")

    def testSilentClientClosedWithoutAByte(self):
        data, closed, sinceBefore, sinceAfter = self.outcome("silentClient")
        self.assertEqual(data, b"")
        self.assertTrue(closed, "still open")
        self.assertClosedAround(sinceBefore, sinceAfter, HEAD_TIMEOUT)

    def testSlowHeadClosedWithoutReply(self):
        data, closed, sinceBefore, sinceAfter = self.outcome("slowHead")
        self.assertEqual(data, b"")
        self.assertTrue(closed, "still open")
        self.assertClosedAround(sinceBefore, sinceAfter, HEAD_TIMEOUT)

    def testHeaderTimeOutAppliesToLaterRequests(self):
        first, data, closed, sinceBefore, sinceAfter = self.outcome("stalledSecondHead")
        assertReplyEqual(self, first, REPLY)
        self.assertEqual(data, b"")
        self.assertTrue(closed, "still open")
        self.assertClosedAround(sinceBefore, sinceAfter, HEAD_TIMEOUT)

    def testRequestAfter29SecondsIsServed(self):
        first, closedEarly, early, second = self.outcome("servedAt29")
        assertReplyEqual(self, first, REPLY)
        self.assertFalse(closedEarly, "closed before 29 s of idleness")
        self.assertEqual(early, b"")
        assertReplyEqual(self, second, CLOSING_REPLY)

    def testConnectionGoneAfter31Seconds(self):
        first, closedEarly, early, second = self.outcome("goneAt31")
        assertReplyEqual(self, first, REPLY)
        self.assertTrue(closedEarly, "still open after 31 s of idleness")
        self.assertEqual(early + second, b"")

    def testIdleConnectionClosedAfter30Seconds(self):
        first, data, closed, sinceBefore, sinceAfter = self.outcome("idleClose")
        assertReplyEqual(self, first, REPLY)
        self.assertEqual(data, b"")
        self.assertTrue(closed, "still open")
        self.assertClosedAround(sinceBefore, sinceAfter, IDLE_TIMEOUT, late=1)

    def testSlowBodyIsNotCutByTheHeaderTimeOut(self):
        early, reply, (second, closed) = self.outcome("slowBody")
        self.assertEqual(early, b"", "replied before the body was complete")
        assertReplyEqual(
            self,
            reply,
            b"HTTP/1.1 302 Found\r\nCache-Control: no-store\r\nLocation: https://portal:8800/form\r\n"
            b"Date: <date>\r\nContent-Length: 0\r\n\r\n",
        )
        assertReplyEqual(self, second, CLOSING_REPLY)
        self.assertTrue(closed)

    def testOtherClientsServedMeanwhile(self):
        for data, closed in self.outcome("othersServed"):
            assertReplyEqual(self, data, CLOSING_REPLY)
            self.assertTrue(closed)

    def testNothingLogged(self):
        for future in self.futures.values():
            future.exception(timeout=IDLE_TIMEOUT + 30)
        self.assertIsNone(self.daemon.proc.poll())
        self.assertEqual(self.daemon.stderrLines(), [self.daemon.startupLine.encode()])


if __name__ == "__main__":
    unittest.main()
