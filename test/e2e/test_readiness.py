"""Black-box tests of the readiness notification: the datagram that a service manager receives on
the socket it names in NOTIFY_SOCKET, and a daemon that serves unchanged when nobody can take it."""

import fcntl
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import unittest
import uuid

import support
from support import IPV4

LOGIN = b"GET /login?x=1 HTTP/1.1\r\nHost: portal\r\nConnection: close\r\n\r\n"
# A daemon that finds the manager's queue full waits a second for room before it serves.
SERVE_TIMEOUT = support.IO_TIMEOUT + 5
UCRED = struct.Struct("iII")  # struct ucred: pid, uid, gid


def loginReply(targetPort):
    url = b"https://portal:%d/login?x=1" % targetPort
    body = b'<a href="' + url + b'">Found</a>.\n\n'
    return (
        b"HTTP/1.1 302 Found\r\n"
        b"Cache-Control: no-store\r\n"
        b"Content-Type: text/html; charset=utf-8\r\n"
        b"Location: " + url + b"\r\n"
        b"Date: " + support.DATE_MASK + b"\r\n"
        b"Content-Length: %d\r\n"
        b"Connection: close\r\n"
        b"\r\n" % len(body)
    ) + body


def threadIdentities(pid):
    """{thread ID: (Uid line, Gid line, Groups line)} of every thread, from /proc/PID/task."""
    identities = {}
    for thread in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{thread}/status", encoding="ascii") as status:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)
        except FileNotFoundError:
            continue
        identities[int(thread)] = tuple(" ".join(fields[key].split()) for key in ("Uid", "Gid", "Groups"))
    return identities


class Receiver:
    """A datagram socket of the test's own, standing in for the service manager's, bound to a path
    in a fresh directory or to an abstract name. The kernel attaches the sender's credentials to
    every datagram (SO_PASSCRED), as it does for the manager."""

    def __init__(self, kind):
        self.folder = None
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        if kind == "abstract":
            name = f"redirector-readiness-{uuid.uuid4().hex}"
            self.address = "\0" + name
            self.value = "@" + name
            self.sock.bind(self.address)
        else:
            # The daemon sends after it has dropped to 65534: the way there and the socket itself
            # must be open to others.
            self.folder = tempfile.mkdtemp(prefix="redirector-readiness-")
            os.chmod(self.folder, 0o755)
            self.address = self.value = os.path.join(self.folder, "notify")
            self.sock.bind(self.address)
            os.chmod(self.address, 0o666)

    def close(self):
        self.sock.close()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    def waiting(self, timeout):
        return bool(select.select([self.sock], [], [], timeout)[0])

    def receive(self):
        """(message, (pid, uid, gid) of its sender)."""
        message, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(UCRED.size))
        credentials = None
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                credentials = UCRED.unpack(data[: UCRED.size])
        return message, credentials


def readWaiting(stream):
    """What a pipe holds right now, without waiting for more."""
    fd = stream.fileno()
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk


class ReadinessTest(unittest.TestCase):
    def startUnread(self, value):
        """The daemon with NOTIFY_SOCKET=value and its standard error left unread in the pipe, so
        that what the pipe holds when the datagram arrives is what the daemon wrote before it."""
        port = support.freePort()
        outer, log = support.wrapperCommand()
        proc = subprocess.Popen(
            outer + [support.binaryPath(), "-listen-port", str(port), "-target-port", str(support.TARGET_PORT)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env=support.childEnvironment(NOTIFY_SOCKET=value),
        )

        def stop():
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM if outer else signal.SIGKILL)
            proc.wait(timeout=support.WRAPPER_STOP_TIMEOUT if outer else support.IO_TIMEOUT)
            proc.stderr.close()
            if log is not None:
                support.checkWrapperLog(log)
                shutil.rmtree(os.path.dirname(log), ignore_errors=True)

        self.addCleanup(stop)
        return proc, port

    def testReadyOnceStartedAndDropped(self):
        uid, gid = support.expectedIdentity()
        for kind in ("path", "abstract"):
            with self.subTest(kind):
                receiver = Receiver(kind)
                self.addCleanup(receiver.close)
                proc, port = self.startUnread(receiver.value)
                timeout = support.WRAPPER_STARTUP_TIMEOUT if support.wrapperCommand()[0] else support.STARTUP_TIMEOUT
                if not receiver.waiting(timeout):
                    self.fail(f"no datagram; the daemon wrote {readWaiting(proc.stderr)!r}")
                message, sender = receiver.receive()
                # Read after the datagram arrived: the start-up line must be there already, whole.
                written = readWaiting(proc.stderr).decode("latin-1")
                # The threads as they are when the manager hears of the daemon.
                identities = threadIdentities(proc.pid)

                match = support.STARTUP_LINE.match(written)
                self.assertIsNotNone(match, f"standard error before the datagram: {written!r}")
                self.assertEqual(match.groups()[1:], (str(port), str(support.TARGET_PORT), str(uid), str(gid)))
                self.assertEqual(sorted(filter(None, message.split(b"\n"))), [b"MAINPID=%d" % proc.pid, b"READY=1"])
                self.assertEqual(sender, (proc.pid, uid, gid), "the sender's pid, uid and gid")
                want = (f"{uid} {uid} {uid} {uid}", f"{gid} {gid} {gid} {gid}")
                self.assertTrue(identities)
                for thread, (uids, gids, groups) in identities.items():
                    self.assertEqual((uids, gids), want, f"thread {thread}")
                    if os.geteuid() == 0:
                        self.assertEqual(groups, "", f"thread {thread}")

                support.checkBackend(proc.pid)
                support.assertReplyEqual(self, support.exchange(IPV4, port, LOGIN), loginReply(support.TARGET_PORT))
                self.assertFalse(receiver.waiting(0), "a second datagram")
                self.assertEqual(readWaiting(proc.stderr), b"", "standard error after the start-up line")

    def testNobodyToTellChangesNothing(self):
        scratch = tempfile.mkdtemp(prefix="redirector-readiness-")
        self.addCleanup(shutil.rmtree, scratch, True)
        os.chmod(scratch, 0o755)

        def unset():
            return None, None

        def relative():
            return "notify", None

        def missing():
            return os.path.join(scratch, "missing", "notify"), None

        def stale():
            # Bound once and closed: the file is there, nobody behind it.
            path = os.path.join(scratch, "stale")
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
                s.bind(path)
            os.chmod(path, 0o666)
            return path, None

        def unwritable():
            # No write permission for the daemon's identity, root's or another.
            receiver = Receiver("path")
            self.addCleanup(receiver.close)
            os.chmod(receiver.address, 0)
            return receiver.value, receiver

        def full():
            # A reader that takes nothing: its queue is filled before the daemon starts.
            receiver = Receiver("path")
            self.addCleanup(receiver.close)
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as filler:
                filler.setblocking(False)
                for _ in range(100000):
                    try:
                        filler.sendto(b"x", receiver.address)
                    except BlockingIOError:
                        break
                else:
                    self.fail("the receiver's queue never filled")
            return receiver.value, None

        def unheldAbstract():
            return f"@redirector-readiness-{uuid.uuid4().hex}", None

        cases = [
            (unset, "NOTIFY_SOCKET not set"),
            (relative, "a relative name, which is no socket address"),
            (missing, "a path that does not exist"),
            (stale, "a socket file that nobody holds"),
            (unwritable, "a socket that the daemon may not write to"),
            (full, "a socket whose reader never reads, its queue full"),
            (unheldAbstract, "an abstract name that nobody holds"),
        ]
        for setUp, note in cases:
            with self.subTest(note):
                # receiver: a socket at the name that must stay empty.
                value, receiver = setUp()
                env = support.childEnvironment()
                if value is not None:
                    env["NOTIFY_SOCKET"] = value
                daemon = support.Daemon.start(self.addCleanup, env=env)
                reply = support.exchange(IPV4, daemon.port, LOGIN, timeout=SERVE_TIMEOUT)
                support.assertReplyEqual(self, reply, loginReply(support.TARGET_PORT))
                # The notification comes before serving on the same thread: after a reply, any
                # line about it would have been written.
                self.assertEqual(daemon.stderrLines(), [daemon.startupLine.encode("latin-1")])
                self.assertIsNone(daemon.proc.poll())
                if receiver:
                    self.assertFalse(receiver.waiting(0), "the datagram got through after all")


if __name__ == "__main__":
    unittest.main()
