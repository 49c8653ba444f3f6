"""The daemon as a process: command line, exit statuses, standard error, start-up and signals."""

import datetime
import os
import re
import signal
import subprocess
import time
import unittest

import support
from support import IPV4, IPV6, Conn, Daemon, StartupFailed

RUN_TIMEOUT = 10


def usage(argv0):
    return (
        f"Usage of {argv0}:\n"
        "  -listen-port int\n"
        "    \tHTTP redirect listen port (default 8799)\n"
        "  -target-port int\n"
        "    \tHTTPS admin target port (default 8800)\n"
    ).encode()


def run(args, argv0=None, env=None, user=None):
    """Run the daemon to its end; one that would serve instead is killed after RUN_TIMEOUT."""
    binary = support.binaryPath()
    return subprocess.run(
        [argv0 or binary] + args,
        executable=binary,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=RUN_TIMEOUT,
        env=env if env is not None else support.childEnvironment(),
        user=user,
    )


def logLineRe(message):
    return re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} " + re.escape(message) + rb"\n\Z")


# (arguments, message line before the usage text); all end with status 2.
COMMAND_LINE_ERRORS = [
    (["-listen-port", "abc"], 'invalid value "abc" for flag -listen-port: parse error'),
    (["-listen-port", "1" + "0" * 20], 'invalid value "100000000000000000000" for flag -listen-port: value out of range'),
    (["-target-port", "9223372036854775808"], 'invalid value "9223372036854775808" for flag -target-port: value out of range'),
    (["-listen-port", "08799"], 'invalid value "08799" for flag -listen-port: parse error'),
    (["--listen-port="], 'invalid value "" for flag -listen-port: parse error'),
    (["-listen-port", "0x"], 'invalid value "0x" for flag -listen-port: parse error'),
    (["-listen-port", "8_"], 'invalid value "8_" for flag -listen-port: parse error'),
    (["-listen-port", "_8"], 'invalid value "_8" for flag -listen-port: parse error'),
    (["-listen-port", "8__799"], 'invalid value "8__799" for flag -listen-port: parse error'),
    (["-listen-port", "+-8"], 'invalid value "+-8" for flag -listen-port: parse error'),
    (["-listen-port", " 8799"], 'invalid value " 8799" for flag -listen-port: parse error'),
    (["-listen-port", "0b2"], 'invalid value "0b2" for flag -listen-port: parse error'),
    (["-listen-port"], "flag needs an argument: -listen-port"),
    (["--target-port"], "flag needs an argument: -target-port"),
    (["-verbose"], "flag provided but not defined: -verbose"),
    (["--port=1"], "flag provided but not defined: -port"),
    (["-Listen-port", "1"], "flag provided but not defined: -Listen-port"),
    (["---x"], "bad flag syntax: ---x"),
    (["-=1"], "bad flag syntax: -=1"),
    (["--=1"], "bad flag syntax: --=1"),
    # Left to right: the first fault ends parsing, even before a help request.
    (["-verbose", "-h"], "flag provided but not defined: -verbose"),
    (["-listen-port", "abc", "-target-port", "x"], 'invalid value "abc" for flag -listen-port: parse error'),
]

HELP_REQUESTS = [["-h"], ["-help"], ["--help"], ["-help=false"], ["--h=1"], ["-listen-port", "1", "-h"], ["-h", "-verbose"]]

# (arguments, why): each ends with the fatal line "invalid or conflicting ports" and status 1.
BAD_PORTS = [
    (["-listen-port", "0"], "listen port 0"),
    (["-listen-port", "65536"], "listen port above the range"),
    (["-listen-port", "-1"], "negative listen port"),
    (["-listen-port", "-5"], "a value may begin with a hyphen"),
    (["-listen-port=8800"], "listen port equal to the default target port"),
    (["-listen-port", "5000", "-target-port", "5000"], "equal ports"),
    (["-listen-port", "5000", "-target-port", "0"], "target port 0"),
    (["-listen-port", "5000", "-target-port", "65536"], "target port above the range"),
    (["-listen-port", "-9223372036854775808"], "smallest 64-bit value parses, then fails the range"),
    (["-listen-port", "0x1_0000"], "65536 in hexadecimal"),
]


class CommandLineTest(unittest.TestCase):
    def testErrorsPrintMessageThenUsage(self):
        for args, message in COMMAND_LINE_ERRORS:
            with self.subTest(args=args):
                done = run(args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stderr, message.encode() + b"\n" + usage(support.binaryPath()))
                self.assertEqual(done.stdout, b"")

    def testHelpPrintsUsageOnly(self):
        for args in HELP_REQUESTS:
            with self.subTest(args=args):
                done = run(args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr, usage(support.binaryPath()))
                self.assertEqual(done.stdout, b"")

    def testUsageNamesTheProgramAsInvoked(self):
        for argv0 in ("redirector", "./some dir/redirector", "x"):
            with self.subTest(argv0=argv0):
                done = run(["-h"], argv0=argv0)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stderr, usage(argv0))
                done = run(["-bogus"], argv0=argv0)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stderr, b"flag provided but not defined: -bogus\n" + usage(argv0))

    def testInvalidOrConflictingPorts(self):
        for args, why in BAD_PORTS:
            with self.subTest(why, args=args):
                done = run(args)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertRegex(done.stderr, logLineRe(b"invalid or conflicting ports"))

    def testPortsAreCheckedBeforeTheSocketIsOpened(self):
        with support.holdPort() as held:
            port = str(held.getsockname()[1])
            done = run(["-listen-port", port, "-target-port", port])
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, logLineRe(b"invalid or conflicting ports"))

    def testListenPortInUse(self):
        with support.holdPort() as held:
            port = held.getsockname()[1]
            done = run(["-listen-port", str(port)])
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertRegex(done.stderr, logLineRe(b"listen: listen tcp :%d: bind: address already in use" % port))

    def testPrivilegedPortWithoutPrivilege(self):
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            if int(f.read().split()[0]) <= 80:
                self.skipTest("this system lets any user bind port 80")
        user = 65534 if os.geteuid() == 0 else None
        try:
            done = run(["-listen-port", "80"], user=user)
        except PermissionError:
            self.skipTest("the binary cannot be run by user 65534 here")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertRegex(done.stderr, logLineRe(b"listen: listen tcp :80: bind: permission denied"))


def utcNow():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def parsePrefix(line):
    m = support.LOG_PREFIX.match(line)
    if not m:
        return None
    return datetime.datetime(*(int(g) for g in m.groups()))


# (name, arguments for a listen port P, the target port that the daemon must use).
STARTS = [
    ("both options", lambda p: ["-listen-port", str(p), "-target-port", "8800"], 8800),
    ("double hyphens and attached values", lambda p: [f"--listen-port={p}", "--target-port=443"], 443),
    ("separate value after two hyphens", lambda p: ["--target-port", "443", "--listen-port", str(p)], 443),
    ("hexadecimal", lambda p: ["-listen-port", f"0x{p:X}", "-target-port", "0X1f90"], 8080),
    ("octal by a leading zero", lambda p: ["-listen-port", f"0{p:o}", "-target-port", "0100"], 64),
    ("octal by prefix", lambda p: ["-listen-port", f"0o{p:o}", "-target-port", "0O17"], 15),
    ("binary", lambda p: ["-listen-port", f"0b{p:b}", "-target-port", "0B1000"], 8),
    ("underscores between digits and after a prefix", lambda p: ["-listen-port", "_".join(str(p)), "-target-port", "0x_1F_90"], 8080),
    ("plus sign", lambda p: ["-listen-port", f"+{p}", "-target-port", "+443"], 443),
    ("target port default", lambda p: ["-listen-port", str(p)], 8800),
    ("last occurrence wins", lambda p: ["-listen-port", "1", "-target-port", "1", "-listen-port", str(p), "-target-port", "2"], 2),
    ("a plain word ends the options", lambda p: ["-listen-port", str(p), "serve", "-listen-port", "1"], 8800),
    ("a double hyphen ends the options", lambda p: ["-listen-port", str(p), "--", "-listen-port", "1"], 8800),
    ("a lone hyphen ends the options", lambda p: ["-listen-port", str(p), "-", "-verbose"], 8800),
    ("an empty argument ends the options", lambda p: ["-listen-port", str(p), "", "-verbose"], 8800),
]


class StartUpTest(unittest.TestCase):
    def assertServes(self, daemon, targetPort):
        uid, gid = support.expectedIdentity()
        m = support.STARTUP_LINE.match(daemon.startupLine)
        self.assertIsNotNone(m, daemon.startupLine)
        self.assertEqual(
            m.groups()[1:], (str(daemon.port), str(targetPort), str(uid), str(gid)), daemon.startupLine
        )
        # The values are the ones in use, not only the ones printed.
        for family in (IPV4, IPV6):
            with Conn(family, daemon.port) as c:
                c.send(b"GET /p HTTP/1.1\r\nHost: portal\r\nConnection: close\r\n\r\n")
                got, _ = c.readUntilClose()
                self.assertIn(b"\r\nLocation: https://portal:%d/p\r\n" % targetPort, got)

    def testOptionForms(self):
        for name, argsFor, target in STARTS:
            with self.subTest(name):
                daemon = Daemon.start(self.addCleanup, argsFor=argsFor, targetPort=target)
                self.assertServes(daemon, target)
                daemon.stop()

    def testDefaults(self):
        with support.defaultPortHeld():
            # No other test holds the port now, but a program outside them may, such as a daemon
            # started by scripts/run.sh, and may take it at any moment.
            if not support.portIsFree(8799):
                self.skipTest("port 8799 is in use on this machine")
            try:
                daemon = Daemon.launch([], 8799, 8800)
            except StartupFailed as e:
                if b"address already in use" in e.stderr:
                    self.skipTest("port 8799 was taken meanwhile")
                raise
            try:
                self.assertServes(daemon, 8800)
            finally:
                daemon.stop()

    def testStartupLineCarriesLocalTime(self):
        # A zone fourteen hours east of UTC, written in POSIX form so no zone database is needed.
        zones = [("UTC0", datetime.timedelta(0)), ("ABC-14", datetime.timedelta(hours=14)), ("XYZ+9", datetime.timedelta(hours=-9))]
        for tz, offset in zones:
            with self.subTest(tz=tz):
                before = utcNow() + offset
                daemon = Daemon.start(self.addCleanup, env=support.childEnvironment(TZ=tz))
                after = utcNow() + offset
                line = daemon.startupLine.encode()
                self.assertRegex(line, support.STARTUP_LINE.pattern.encode())
                stamp = parsePrefix(line)
                self.assertLessEqual(before.replace(microsecond=0), stamp, line)
                self.assertLessEqual(stamp, after, line)
                daemon.stop()

    def testFatalLineCarriesLocalTime(self):
        before = utcNow() + datetime.timedelta(hours=14)
        done = run(["-listen-port", "0"], env=support.childEnvironment(TZ="ABC-14"))
        after = utcNow() + datetime.timedelta(hours=14)
        self.assertRegex(done.stderr, logLineRe(b"invalid or conflicting ports"))
        stamp = parsePrefix(done.stderr)
        self.assertLessEqual(before.replace(microsecond=0), stamp)
        self.assertLessEqual(stamp, after)


def startBare(port, **popenArgs):
    """The daemon (inside REDIRECTOR_WRAPPER) started without Daemon's standard error pipe, for
    the tests that give it a standard error of their own."""
    outer, _ = support.wrapperCommand()
    return subprocess.Popen(
        outer + [support.binaryPath(), "-listen-port", str(port), "-target-port", "8800"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        env=support.childEnvironment(),
        **popenArgs,
    )


class SignalTest(unittest.TestCase):
    def testTerminationSignalsKillAtOnce(self):
        def defaultAction(sig):
            # Whatever the test runner inherited, the daemon starts with the default action.
            signal.signal(sig, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {sig})

        def blocked(sig):
            # An inherited signal mask that blocks it does not keep the daemon alive either.
            signal.signal(sig, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_BLOCK, {sig})

        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            for start in (defaultAction, blocked):
                with self.subTest(signal=sig.name, start=start.__name__):
                    daemon = Daemon.start(self.addCleanup, preexec=lambda: start(sig))
                    daemon.proc.send_signal(sig)
                    self.assertEqual(daemon.proc.wait(timeout=support.IO_TIMEOUT), -sig)
                    daemon.stop()
                    self.assertEqual(daemon.stderrLines(), [daemon.startupLine.encode()], "nothing logged at the end")

    def testPortFreeOnceKilled(self):
        # A supervisor may start the daemon again the moment the old one is gone: nothing of the
        # old process, on any thread or in the kernel on its behalf, may still hold the port.
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                daemon = Daemon.start(self.addCleanup)
                with Conn(IPV4, daemon.port) as c, Conn(IPV6, daemon.port) as idle:
                    c.send(b"GET / HTTP/1.1\r\nHost: portal\r\n\r\n")
                    self.assertTrue(c.readReply().startswith(b"HTTP/1.1 302 Found\r\n"))
                    idle.send(b"GET / HT")
                    daemon.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(daemon.proc.wait(timeout=support.IO_TIMEOUT), -signal.SIGTERM)
                    self.assertTrue(support.portIsFree(daemon.port), "the port is still held")
                daemon.stop()

    def testStandardErrorGoneEndsByBrokenPipe(self):
        # Standard error is a pipe whose reading end has gone: the start-up line ends the daemon,
        # also when its parent left SIGPIPE ignored or blocked.
        def ignored():
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)

        def blocked():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})

        for start in (None, ignored, blocked):
            with self.subTest(start=start.__name__ if start else "default action"):
                readEnd, writeEnd = os.pipe()
                os.close(readEnd)
                try:
                    proc = startBare(support.freePort(), stderr=writeEnd, preexec_fn=start)
                finally:
                    os.close(writeEnd)
                self.addCleanup(proc.kill)
                self.assertEqual(proc.wait(timeout=support.WRAPPER_STARTUP_TIMEOUT), -signal.SIGPIPE)

    def testIgnoredHangupAndInterruptStayIgnored(self):
        for sig in (signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                daemon = Daemon.start(self.addCleanup, preexec=lambda: signal.signal(sig, signal.SIG_IGN))
                daemon.proc.send_signal(sig)
                # When a signal's action is to end the process, the kernel marks every thread for
                # death as it sends the signal: a daemon that the signal ended answers no request
                # made after this.
                try:
                    with Conn(IPV4, daemon.port) as c:
                        c.send(b"GET / HTTP/1.1\r\nHost: portal\r\nConnection: close\r\n\r\n")
                        got, closed = c.readUntilClose()
                except OSError as e:
                    self.fail(f"{sig.name} ended the daemon: {e!r}")
                self.assertTrue(got.startswith(b"HTTP/1.1 302 Found\r\n"), got)
                self.assertIsNone(daemon.proc.poll(), f"{sig.name} ended the daemon")

    def testIgnoredTerminateStillKills(self):
        # Only SIGHUP and SIGINT keep an inherited SIG_IGN; SIGTERM ends the daemon all the same.
        daemon = Daemon.start(self.addCleanup, preexec=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
        daemon.proc.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.proc.wait(timeout=support.IO_TIMEOUT), -signal.SIGTERM)


class ClosedStandardDescriptorsTest(unittest.TestCase):
    def testClosedStandardErrorIsNotTakenByTheSocket(self):
        # Started with standard error closed, the daemon must not hand its number to the listening
        # socket, whose writes would be the log lines (and a write there raises SIGPIPE): it serves,
        # and its standard descriptors are /dev/null.
        port = support.freePort()
        proc = startBare(port, preexec_fn=lambda: os.close(2))
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        deadline = time.monotonic() + support.WRAPPER_STARTUP_TIMEOUT
        while True:
            self.assertIsNone(proc.poll(), "the daemon ended")
            try:
                got = support.exchange(IPV4, port, b"GET / HTTP/1.1\r\nHost: portal\r\nConnection: close\r\n\r\n")
                break
            except ConnectionRefusedError:
                self.assertLess(time.monotonic(), deadline, "the daemon never listened")
                time.sleep(0.05)
        self.assertTrue(got.startswith(b"HTTP/1.1 302 Found\r\n"), got)
        support.checkBackend(proc.pid)
        self.assertEqual(os.readlink(f"/proc/{proc.pid}/fd/2"), "/dev/null")
        self.assertIsNone(proc.poll(), "the daemon ended")


if __name__ == "__main__":
    unittest.main()
