"""Serving that cannot start: the daemon has written its start-up line, then the system refuses
what the event loops need. Each failure ends in the fatal line "serve: ..." and exit status 1,
never in an abort or a daemon that listens and serves nothing."""

import os
import re
import socket
import unittest

import support
from support import Daemon

SANDBOX = os.environ.get("IDENTITY_SANDBOX_BIN", "")
EMFILE = 24
EAGAIN = 11
EINVAL = 22
ENOSYS = 38
# How long a daemon whose every accept4 fails is watched for a line that must not come.
QUIET_TIME = 1.0
BACKENDS = (("as it starts", ()), ("epoll", ("io_uring_setup=%d" % ENOSYS,)))
RETRIED_AT_ONCE = ((4, b"interrupted system call"), (103, b"software caused connection abort"))
RETRIED_AFTER_A_DELAY = (
    (24, b"too many open files"),
    (23, b"too many open files in system"),
    (110, b"connection timed out"),
    (104, b"connection reset by peer"),
)
NOT_RETRIED = (
    (EINVAL, b"invalid argument"),
    (71, b"protocol error"),
    (100, b"network is down"),
    (101, b"network is unreachable"),
    (113, b"no route to host"),
    (112, b"host is down"),
    (64, b"machine is not on the network"),
    (92, b"protocol not available"),
    (95, b"operation not supported"),
    (105, b"no buffer space available"),
    (12, b"cannot allocate memory"),
)
LOG_PREFIX = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
SERVE_LINE = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} serve: (.*)\n$")


def fakes(*calls):
    words = [SANDBOX]
    for call in calls:
        words += ["--fake", call]
    return words + ["--"]


class ServeFailures(unittest.TestCase):
    def setUp(self):
        if not (SANDBOX and os.access(SANDBOX, os.X_OK)):
            self.skipTest("IDENTITY_SANDBOX_BIN names no helper program")

    def assertServeFails(self, wrapper, text):
        """text: the error after "serve: ", or a function of the daemon's port that gives it."""
        daemon = Daemon.start(self.addCleanup, wrapper=wrapper)
        if callable(text):
            text = text(daemon.port)
        status = daemon.proc.wait(timeout=support.STARTUP_TIMEOUT)
        daemon.reader.join(timeout=support.IO_TIMEOUT)
        lines = daemon.stderrLines()
        self.assertEqual(status, 1, lines)
        # The start-up line, then the fatal line and nothing else.
        self.assertEqual(len(lines), 2, lines)
        match = SERVE_LINE.match(lines[1])
        self.assertIsNotNone(match, lines)
        self.assertEqual(match.group(1), text)

    def test_no_event_loop(self):
        # Neither kind of event loop can be made: io_uring is refused as a sandbox refuses it,
        # and epoll instances are over the descriptor limit.
        self.assertServeFails(
            fakes("io_uring_setup=%d" % ENOSYS, "epoll_create1=%d" % EMFILE, "epoll_create=%d" % EMFILE),
            b"epoll_create1: too many open files",
        )

    def test_listening_socket_not_watched(self):
        # Whatever the backend, the loop that accepts watches the listening socket through an
        # epoll instance (on io_uring, one of its own beside the ring): with none to be had,
        # serving ends before the first accept.
        self.assertServeFails(
            fakes("epoll_create1=%d" % EMFILE, "epoll_create=%d" % EMFILE),
            b"epoll_create1: too many open files",
        )

    def test_accept_failure_that_is_not_retried(self):
        # A failure of accept4 that is neither retried at once nor after a delay ends serving with
        # the error, on either backend. The first accept comes before any client: connections may
        # have queued up during start-up. The network errors that accept(2) mentions for other
        # protocols are among them: Linux's TCP accept never reports a queued connection's, so
        # they mean something else has gone wrong, and a loop retrying them would spin silently.
        for backend, refused in BACKENDS:
            for error, text in NOT_RETRIED:
                with self.subTest(backend=backend, error=text):
                    self.assertServeFails(
                        fakes(*refused, "accept4=%d" % error),
                        lambda port: b"accept tcp [::]:%d: accept4: %s" % (port, text),
                    )

    def test_accept_failure_retried_after_a_delay(self):
        # The descriptor limits, a time-out and a reset by the peer: one line per retry, the delay
        # doubling, and serving goes on. Out of descriptors is a retry only while a connection
        # waits, so a client waits throughout.
        for backend, refused in BACKENDS:
            for error, text in RETRIED_AFTER_A_DELAY:
                with self.subTest(backend=backend, error=text):
                    daemon = Daemon.start(self.addCleanup, wrapper=fakes(*refused, "accept4=%d" % error))
                    with socket.create_connection(("127.0.0.1", daemon.port)):
                        want = [b"http: Accept error: accept tcp [::]:%d: accept4: %s; retrying in %s" % (daemon.port, text, delay) for delay in (b"5ms", b"10ms", b"20ms")]
                        daemon.waitForLine(lambda l: want[-1] in l, support.IO_TIMEOUT)
                    lines = daemon.stderrLines()
                    self.assertEqual([LOG_PREFIX.sub(b"", l).rstrip(b"\n") for l in lines[1:4]], want, lines)
                    self.assertIsNone(daemon.proc.poll())
                    daemon.stop()

    def test_accept_failure_retried_at_once(self):
        # An interrupted call and a connection aborted before it was accepted: accept4 is called
        # again at once, with no line and no end of serving.
        for backend, refused in BACKENDS:
            for error, text in RETRIED_AT_ONCE:
                with self.subTest(backend=backend, error=text):
                    daemon = Daemon.start(self.addCleanup, wrapper=fakes(*refused, "accept4=%d" % error))
                    with socket.create_connection(("127.0.0.1", daemon.port)):
                        startup = daemon.startupLine.encode("latin-1")
                        self.assertIsNone(daemon.waitForLine(lambda l: l != startup, QUIET_TIME))
                    self.assertIsNone(daemon.proc.poll())
                    self.assertEqual(len(daemon.stderrLines()), 1)
                    daemon.stop()

    def test_no_thread_for_a_loop(self):
        # One loop per usable core: with two or more, serving starts at least one thread.
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("a single usable core runs one loop on the main thread")
        self.assertServeFails(
            fakes("clone3=%d" % EAGAIN, "clone=%d" % EAGAIN),
            b"pthread_create: resource temporarily unavailable",
        )


if __name__ == "__main__":
    unittest.main()
