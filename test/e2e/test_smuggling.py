"""Request smuggling: the well-known ways to make two parsers disagree on where a request ends.

Every case is one connection's input followed by a pipelined follow-up request, and the exact
bytes that come back until the daemon closes. The follow-up is either answered as a request of its
own or never parsed; a request hidden inside a body (it names the host evil) is never answered.
Each case is sent once in one piece and once a byte at a time, which must give the same reply."""

import collections
import time
import unittest

import support
from support import IPV4, IPV6, Conn, Daemon, assertReplyEqual
from test_wire import OPTIONS_REPLY, PLAIN_400, head, rawReply, redirect

Case = collections.namedtuple("Case", "name request want halfClose", defaults=(False,))

H = b"Host: portal"
# What a front end that reads the other framing would pass on as a second request.
HIDDEN = b"GET /admin HTTP/1.1\r\nHost: evil\r\n\r\n"
# The pipelined request after every case.
FOLLOW_UP = head([H, b"Connection: close"], target=b"/next")
NEXT = redirect(b"https://portal:8800/next", connection=b"close")

POST = redirect(b"https://portal:8800/", method=b"POST")
POST_CLOSE = redirect(b"https://portal:8800/", method=b"POST", connection=b"close")
GET = redirect(b"https://portal:8800/")
NOT_IMPLEMENTED = rawReply(501, b"Not Implemented", body=b"Unsupported transfer encoding")
INVALID_NAME = rawReply(400, b"Bad Request", b"invalid header name")
MISSING_HOST = rawReply(400, b"Bad Request", b"missing required Host header")
MALFORMED_HOST = rawReply(400, b"Bad Request", b"malformed Host header")


def post(lines, body=b"", version=b"1.1", method=b"POST", target=b"/"):
    return head(lines, version=version, method=method, target=target) + body


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


LAST_CHUNK = b"0\r\n\r\n"
# CL.TE: a front end that reads the length forwards HIDDEN as body; read as chunks, the body ends
# at the last chunk and HIDDEN would be the next request.
CL_TE_BODY = LAST_CHUNK + HIDDEN
# TE.CL: read by its length the body ends after "5c\r\n"; read as chunks, HIDDEN is chunk data.
TE_CL_BODY = chunk(HIDDEN.ljust(0x5C, b"x")) + LAST_CHUNK
CL = b"Content-Length: %d"
DRIBBLE_LIMIT = 4096


def obfuscated(field):
    """A request whose Transfer-Encoding a front end might read as chunked and a back end not, or
    the other way round, with a length that covers the hidden request as well."""
    return post([H, CL % len(CL_TE_BODY), field], CL_TE_BODY)


CASES = [
    # Content-Length and Transfer-Encoding together: the coding decides, and since one side of a
    # proxy may have read the length, the connection serves nothing after the reply.
    Case("CL.TE", obfuscated(b"Transfer-Encoding: chunked"), POST_CLOSE),
    Case("TE.CL", post([H, b"Content-Length: 4", b"Transfer-Encoding: chunked"], TE_CL_BODY), POST_CLOSE),
    Case("TE.CL, the length first", post([H, b"Transfer-Encoding: chunked", b"Content-Length: 4"], TE_CL_BODY), POST_CLOSE),
    Case("chunked alone: a request in chunk data is skipped", post([H, b"Transfer-Encoding: chunked"], TE_CL_BODY), POST + NEXT),
    Case("chunked with an extension and a trailer", post([H, b"Transfer-Encoding: chunked"], b"5;a=b\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"), POST + NEXT),
    # TE.TE: anything but exactly one field "chunked" is refused in 1.1, whatever a proxy made of it.
    Case("TE: chunked, identity", obfuscated(b"Transfer-Encoding: chunked, identity"), NOT_IMPLEMENTED),
    Case("TE: identity, chunked", obfuscated(b"Transfer-Encoding: identity, chunked"), NOT_IMPLEMENTED),
    Case("TE: xchunked", obfuscated(b"Transfer-Encoding: xchunked"), NOT_IMPLEMENTED),
    Case("TE: chunk", obfuscated(b"Transfer-Encoding: chunk"), NOT_IMPLEMENTED),
    Case("TE: identity", obfuscated(b"Transfer-Encoding: identity"), NOT_IMPLEMENTED),
    Case("TE: quoted chunked", obfuscated(b'Transfer-Encoding: "chunked"'), NOT_IMPLEMENTED),
    Case("TE: chunked with a parameter", obfuscated(b"Transfer-Encoding: chunked;q=1"), NOT_IMPLEMENTED),
    Case("TE: empty value", obfuscated(b"Transfer-Encoding:"), NOT_IMPLEMENTED),
    Case("TE: chunked, twice", post([H, CL % len(CL_TE_BODY), b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"], CL_TE_BODY), NOT_IMPLEMENTED),
    Case("TE: chunked, then identity in a second field", post([H, CL % len(CL_TE_BODY), b"Transfer-Encoding: chunked", b"Transfer-Encoding: identity"], CL_TE_BODY), NOT_IMPLEMENTED),
    Case("TE: space before the colon", obfuscated(b"Transfer-Encoding : chunked"), INVALID_NAME),
    Case("TE: tab before the colon", obfuscated(b"Transfer-Encoding\t: chunked"), PLAIN_400),
    Case("TE: vertical tab before the value", obfuscated(b"Transfer-Encoding:\x0bchunked"), PLAIN_400),
    Case("TE: form feed after the value", obfuscated(b"Transfer-Encoding: chunked\x0c"), PLAIN_400),
    Case("TE: NUL before the value", obfuscated(b"Transfer-Encoding: \x00chunked"), PLAIN_400),
    # Blanks around a value and the case of names and codings do not matter.
    Case("TE: tab before the value", obfuscated(b"Transfer-Encoding:\tchunked"), POST_CLOSE),
    Case("TE: tab after the value", obfuscated(b"Transfer-Encoding: chunked\t"), POST_CLOSE),
    Case("TE: lower-case name, upper-case coding", obfuscated(b"transfer-encoding: CHUNKED"), POST_CLOSE),
    Case("TE: without a length, tab before the value", post([H, b"Transfer-Encoding:\tchunked"], LAST_CHUNK), POST + NEXT),
    # A field of another name is no coding: the length frames the body, the hidden request in it is skipped.
    Case("TE: underscore for the hyphen is another field", obfuscated(b"Transfer_Encoding: chunked"), POST + NEXT),
    # A line that begins with a blank is no continuation: with a colon its name holds the blank.
    Case("TE: a space before the name", post([H, CL % len(CL_TE_BODY), b"X-A: 1", b" Transfer-Encoding: chunked"], CL_TE_BODY), INVALID_NAME),
    Case("TE: a tab before the name", post([H, CL % len(CL_TE_BODY), b"X-A: 1", b"\tTransfer-Encoding: chunked"], CL_TE_BODY), PLAIN_400),
    Case("TE: its value on a line of its own", post([H, b"Transfer-Encoding:", b" chunked"], LAST_CHUNK), PLAIN_400),
    # Version 1.0 has no transfer coding: the field is ignored and the length frames the body.
    Case("1.0: TE ignored, the length frames the body", post([H, b"Connection: keep-alive", CL % len(CL_TE_BODY), b"Transfer-Encoding: chunked"], CL_TE_BODY, version=b"1.0"), redirect(b"https://portal:8800/", method=b"POST", version=b"1.0", connection=b"keep-alive") + NEXT),
    Case("1.0: an unknown coding is ignored too", post([H, b"Connection: keep-alive", CL % len(CL_TE_BODY), b"Transfer-Encoding: chunked, identity"], CL_TE_BODY, version=b"1.0"), redirect(b"https://portal:8800/", method=b"POST", version=b"1.0", connection=b"keep-alive") + NEXT),
    Case("1.0: TE without a length: no body, the last chunk is a bad request line", post([H, b"Connection: keep-alive", b"Transfer-Encoding: chunked"], CL_TE_BODY, version=b"1.0"), redirect(b"https://portal:8800/", method=b"POST", version=b"1.0", connection=b"keep-alive") + PLAIN_400),
    # Content-Length: decimal digits only; several fields must agree.
    Case("CL: the same value twice", post([H, b"Content-Length: 5", b"Content-Length: 5"], b"hello"), POST + NEXT),
    Case("CL: the same value, blanks aside", post([H, b"Content-Length: 5", b"Content-Length:\t5 "], b"hello"), POST + NEXT),
    Case("CL: two values", post([H, b"Content-Length: 5", b"Content-Length: 6"], b"hello!"), PLAIN_400),
    # An empty value, or one of blanks, is no length at all, also beside another field.
    Case("CL: empty, then a value", post([H, b"Content-Length:", b"Content-Length: 5"], b"hello"), POST + NEXT),
    Case("CL: a value, then blanks", post([H, b"Content-Length: 5", b"Content-Length:  \t"], b"hello"), POST + NEXT),
    Case("CL: a list of equal values", post([H, b"Content-Length: 5, 5"], b"hello"), PLAIN_400),
    Case("CL: a list of two values", post([H, b"Content-Length: 5,6"], b"hello!"), PLAIN_400),
    Case("CL: plus sign", post([H, b"Content-Length: +5"], b"hello"), PLAIN_400),
    Case("CL: negative", post([H, b"Content-Length: -1"], b"hello"), PLAIN_400),
    Case("CL: hexadecimal", post([H, b"Content-Length: 0x5"], b"hello"), PLAIN_400),
    Case("CL: fraction", post([H, b"Content-Length: 5.0"], b"hello"), PLAIN_400),
    Case("CL: blank inside", post([H, b"Content-Length: 5 5"], b"hello"), PLAIN_400),
    # A length too large to hold is still a length: a body too large to read, never a bad head.
    Case("CL: 2^63-1", post([H, b"Content-Length: 9223372036854775807"], HIDDEN), POST_CLOSE),
    Case("CL: 2^63", post([H, b"Content-Length: 9223372036854775808"], HIDDEN), POST_CLOSE),
    Case("CL: 2^64", post([H, b"Content-Length: 18446744073709551616"], HIDDEN), POST_CLOSE),
    Case("CL: thirty digits", post([H, b"Content-Length: " + b"9" * 30], HIDDEN), POST_CLOSE),
    Case("CL: thirty digits of leading zeros", post([H, b"Content-Length: " + b"0" * 29 + b"5"], b"hello"), POST + NEXT),
    Case("CL: 2^64 in 1.0, which closes anyway", post([H, b"Content-Length: 18446744073709551616"], HIDDEN, version=b"1.0"), redirect(b"https://portal:8800/", method=b"POST", version=b"1.0")),
    Case("CL: 2^64 in 1.0 with keep-alive", post([H, b"Connection: keep-alive", b"Content-Length: 18446744073709551616"], HIDDEN, version=b"1.0"), redirect(b"https://portal:8800/", method=b"POST", version=b"1.0", connection=b"close")),
    Case("CL: leading zero is still decimal", post([H, b"Content-Length: 05"], b"hello"), POST + NEXT),
    Case("CL: space before the colon", post([H, b"Content-Length : 5"], b"hello"), INVALID_NAME),
    Case("CL: NUL after the value", post([H, b"Content-Length: 5\x00"], b"hello"), PLAIN_400),
    Case("CL: value on a line of its own", post([H, b"Content-Length:", b" 5"], b"hello"), PLAIN_400),
    Case("CL: GET with a hidden request as its body", post([H, CL % len(HIDDEN)], HIDDEN, method=b"GET"), GET + NEXT),
    Case("CL: HEAD with a hidden request as its body", post([H, CL % len(HIDDEN)], HIDDEN, method=b"HEAD"), redirect(b"https://portal:8800/", method=b"HEAD") + NEXT),
    # No line folding: a line that begins with a blank is never joined to the field before it.
    Case("blank: as the first header line", post([b" Host: evil", H]), PLAIN_400),
    Case("blank: after Host, with a colon", post([H, b" X: y"], method=b"GET"), INVALID_NAME),
    Case("blank: after Host, without a colon", post([H, b" evil"], method=b"GET"), PLAIN_400),
    Case("blank: a second Host behind a space", post([H, b"X-A: 1", b" Host: evil"], method=b"GET"), INVALID_NAME),
    Case("blank: a second Host behind a tab", post([H, b"X-A: 1", b"\tHost: evil"], method=b"GET"), PLAIN_400),
    Case("blank: the only Host behind a space", post([b"X-A: 1", b" Host: portal"], method=b"GET"), MISSING_HOST),
    Case("blank: a control byte after it", post([H, b"X-A: 1", b" \x01"], method=b"GET"), PLAIN_400),
    # Line ends: a bare LF ends a line as CR LF does; a bare CR is a control byte in the line.
    Case("bare LF throughout", b"GET /lf HTTP/1.1\nHost: portal\n\n", redirect(b"https://portal:8800/lf") + NEXT),
    Case("bare LF before a length", b"GET / HTTP/1.1\r\nHost: portal\nContent-Length: 5\r\n\r\nhello", GET + NEXT),
    Case("bare LF ends the head", b"GET / HTTP/1.1\r\nHost: portal\r\n\n", GET + NEXT),
    Case("bare CR in the request line", b"GET / HTTP/1.1\rHost: evil\r\nHost: portal\r\n\r\n", PLAIN_400),
    Case("bare CR before a length", b"GET / HTTP/1.1\r\nHost: portal\rContent-Length: 5\r\n\r\nhello", PLAIN_400),
    Case("bare CR in a header name", b"GET / HTTP/1.1\r\nHost: portal\r\nX\rContent-Length: 5\r\n\r\nhello", PLAIN_400),
    # Only the drain limit bounds a chunked body: long lines are read on, leading zeros skipped.
    Case("chunk size with seventeen digits", post([H, b"Transfer-Encoding: chunked"], b"00000000000000005\r\nhello\r\n" + LAST_CHUNK), POST + NEXT),
    Case("chunk extension of 4000 bytes", post([H, b"Transfer-Encoding: chunked"], b"5;" + b"e" * 3998 + b"\r\nhello\r\n" + LAST_CHUNK), POST + NEXT),
    Case("chunk extension of 5000 bytes", post([H, b"Transfer-Encoding: chunked"], b"5;" + b"e" * 4998 + b"\r\nhello\r\n" + LAST_CHUNK), POST + NEXT),
    Case("trailer line of 4000 bytes", post([H, b"Transfer-Encoding: chunked"], b"0\r\nX-T: " + b"t" * 3995 + b"\r\n\r\n"), POST + NEXT),
    Case("trailer line of 5000 bytes", post([H, b"Transfer-Encoding: chunked"], b"0\r\nX-T: " + b"t" * 4995 + b"\r\n\r\n"), POST + NEXT),
    Case("chunk size line ended by a bare LF", post([H, b"Transfer-Encoding: chunked"], b"5\nhello\r\n0\n\n"), POST + NEXT),
    # A body that cannot be read to its end: the reply says so and nothing after it is read.
    Case("chunk data ended by a bare LF", post([H, b"Transfer-Encoding: chunked"], b"5\r\nhello\n" + HIDDEN), POST_CLOSE),
    Case("chunk size not hexadecimal", post([H, b"Transfer-Encoding: chunked"], b"zz\r\n" + HIDDEN), POST_CLOSE),
    Case("chunk size beyond 64 bits is too large", post([H, b"Transfer-Encoding: chunked"], b"1" + b"0" * 16 + b"\r\n" + HIDDEN), POST_CLOSE),
    Case("chunk size of thirty digits is too large", post([H, b"Transfer-Encoding: chunked"], b"f" * 30 + b"\r\n" + HIDDEN), POST_CLOSE),
    Case("chunk size with a blank inside", post([H, b"Transfer-Encoding: chunked"], b"1 0\r\n" + HIDDEN), POST_CLOSE),
    Case("NUL in a chunk extension", post([H, b"Transfer-Encoding: chunked"], b"5;a\x00\r\nhello\r\n0\r\n\r\n"), POST_CLOSE),
    # NUL and other control bytes anywhere in a head.
    Case("NUL in the method", b"G\x00T / HTTP/1.1\r\nHost: portal\r\n\r\n", PLAIN_400),
    Case("NUL in the target", b"GET /a\x00b HTTP/1.1\r\nHost: portal\r\n\r\n", PLAIN_400),
    Case("NUL after the version", b"GET / HTTP/1.1\x00\r\nHost: portal\r\n\r\n", PLAIN_400),
    Case("NUL in a header name", post([H, b"X\x00A: b"]), PLAIN_400),
    Case("NUL in a header value", post([H, b"X-A: a\x00b"]), PLAIN_400),
    Case("NUL in the Host value", post([b"Host: portal\x00evil"]), PLAIN_400),
    Case("DEL in a header value", post([H, b"X-A: a\x7fb"]), PLAIN_400),
    Case("escape in a header value", post([H, b"X-A: \x1b[2J"]), PLAIN_400),
    Case("byte 0xff in a header value is no control byte", post([H, b"X-A: \xff"], method=b"GET"), GET + NEXT),
    Case("NUL in a body is data", post([H, b"Content-Length: 3"], b"a\x00b"), POST + NEXT),
    # The request line: one space between its three parts.
    Case("space inside the target", b"GET /a HTTP/1.1 HTTP/1.1\r\nHost: portal\r\n\r\n", PLAIN_400),
    Case("space after the version", b"GET / HTTP/1.1 \r\nHost: portal\r\n\r\n", PLAIN_400),
    Case("tab for a space", b"GET\t/ HTTP/1.1\r\nHost: portal\r\n\r\n", PLAIN_400),
    # Absolute form and Host: the target's authority names the host, the Host field is still checked.
    Case("absolute form over another Host", post([b"Host: evil"], method=b"GET", target=b"http://portal/a"), redirect(b"https://portal:8800/a") + NEXT),
    Case("absolute form, upper-case scheme and host", post([b"Host: evil"], method=b"GET", target=b"HTTP://PORTAL:443/a"), redirect(b"https://portal:8800/a") + NEXT),
    Case("absolute form with a user part", post([b"Host: evil"], method=b"GET", target=b"http://evil@portal/a"), redirect(b"https://portal:8800/a") + NEXT),
    Case("absolute form with an IPv6 literal", post([b"Host: evil"], method=b"GET", target=b"http://[::1]:80/a"), redirect(b"https://[::1]:8800/a") + NEXT),
    Case("absolute form with an empty authority: the Host field decides", post([H], method=b"GET", target=b"http:///a"), redirect(b"https://portal:8800/a") + NEXT),
    Case("absolute form with an escaped dot in the host", post([b"Host: evil"], method=b"GET", target=b"http://portal%2eevil/a"), PLAIN_400),
    Case("absolute form without Host in 1.1", post([], method=b"GET", target=b"http://portal/a"), MISSING_HOST),
    Case("absolute form, Host with a space before its colon", post([b"Host : evil"], method=b"GET", target=b"http://portal/a"), MISSING_HOST),
    Case("absolute form, malformed Host", post([b"Host: evil/x"], method=b"GET", target=b"http://portal/a"), MALFORMED_HOST),
    Case("absolute form, two Host fields", post([b"Host: evil", H], method=b"GET", target=b"http://portal/a"), PLAIN_400),
    Case("absolute form in 1.0 without Host", post([b"Connection: keep-alive"], version=b"1.0", method=b"GET", target=b"http://portal/a"), redirect(b"https://portal:8800/a", version=b"1.0", connection=b"keep-alive") + NEXT),
    Case("CONNECT authority over another Host", post([b"Host: evil"], method=b"CONNECT", target=b"portal:443"), redirect(b"https://portal:8800/", method=b"CONNECT") + NEXT),
    Case("network-path target stays a path", post([H], method=b"GET", target=b"//evil/a"), redirect(b"https://portal:8800//evil/a") + NEXT),
    # Heads after bodies: each body is skipped whole, the next head is answered as a request.
    Case("POST with a length, then a request", post([H, b"Content-Length: 5"], b"hello"), POST + NEXT),
    Case("POST body, then four line-end bytes", post([H, b"Content-Length: 5"], b"hello\r\n\r\n"), POST + NEXT),
    Case("GET body, then a line end: an empty request line", post([H, b"Content-Length: 5"], b"hello\r\n", method=b"GET"), GET + PLAIN_400),
    Case("OPTIONS * with a hidden request as its body", post([H, CL % len(HIDDEN)], HIDDEN, method=b"OPTIONS", target=b"*"), OPTIONS_REPLY + NEXT),
    Case("OPTIONS * whose body is over 4096 bytes", post([H, b"Content-Length: 4097"], HIDDEN.ljust(4097, b"x"), method=b"OPTIONS", target=b"*"), b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\nConnection: close\r\n\r\n"),
    Case("body at the drain limit is never read", post([H, b"Content-Length: 262144"], HIDDEN), POST_CLOSE),
    Case("chunked body past the drain limit", post([H, b"Transfer-Encoding: chunked"], chunk(b"x" * 262145) + LAST_CHUNK), POST_CLOSE),
    Case("100-continue with a hidden request as its body", post([H, b"Expect: 100-continue", CL % len(HIDDEN)], HIDDEN), POST_CLOSE),
    # The declared length swallows the follow-up: it is body, never a request. The client then
    # ends its side before the body is complete.
    Case("follow-up inside a longer body", post([H, b"Content-Length: 1000"], HIDDEN), POST_CLOSE, True),
    Case("follow-up inside an unfinished chunk", post([H, b"Transfer-Encoding: chunked"], b"3e8\r\n" + HIDDEN), POST_CLOSE, True),
]


class SmugglingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon.start(cls.addClassCleanup)

    def exchange(self, case, dribble, family):
        """All bytes until the daemon closes, and whether it closed in time."""
        with Conn(family, self.daemon.port) as c:
            data = case.request + FOLLOW_UP
            try:
                if dribble:
                    # A byte at a time through every head and line end; bulk body data at once.
                    for i in range(min(len(data), DRIBBLE_LIMIT)):
                        c.send(data[i : i + 1])
                    if len(data) > DRIBBLE_LIMIT:
                        c.send(data[DRIBBLE_LIMIT:])
                else:
                    c.send(data)
                if case.halfClose:
                    # Apart from the last bytes: an end of stream in the same readiness event as
                    # they is a fault of its own (test_faults.EndOfStreamRaceTest).
                    time.sleep(0.1)
                    c.shutdownWrite()
            except (BrokenPipeError, ConnectionResetError):
                pass  # closed after a refusal, before the rest of the input was sent
            return c.readUntilClose()

    def testCases(self):
        for family, dribble in ((IPV4, False), (IPV6, False), (IPV4, True), (IPV6, True)):
            for case in CASES:
                with self.subTest(("a byte at a time: " if dribble else "") + case.name, family=family.name):
                    got, closed = self.exchange(case, dribble, family)
                    self.assertNotIn(b"evil:8800/admin", got, "a request hidden in a body was answered")
                    assertReplyEqual(self, got, case.want)
                    self.assertTrue(closed, "the connection stayed open")
        # None of it is logged, and none of it ends the daemon.
        self.assertIsNone(self.daemon.proc.poll())
        self.assertEqual(self.daemon.stderrLines(), [self.daemon.startupLine.encode("latin-1")])


if __name__ == "__main__":
    unittest.main()
