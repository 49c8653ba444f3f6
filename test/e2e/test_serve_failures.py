"""Serving that cannot start: the daemon has written its start-up line, then the system refuses
what the event loops need. Each failure ends in the fatal line "serve: ..." and exit status 1,
never in an abort or a daemon that listens and serves nothing."""

import os
import re
import unittest

import support
from support import Daemon

SANDBOX = os.environ.get("IDENTITY_SANDBOX_BIN", "")
EMFILE = 24
EAGAIN = 11
EINVAL = 22
ENOSYS = 38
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
        # have queued up during start-up.
        for backend, refused in (("as it starts", ()), ("epoll", ("io_uring_setup=%d" % ENOSYS,))):
            with self.subTest(backend=backend):
                self.assertServeFails(
                    fakes(*refused, "accept4=%d" % EINVAL),
                    lambda port: b"accept tcp [::]:%d: accept4: invalid argument" % port,
                )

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
