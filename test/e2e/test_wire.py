"""The daemon on loopback, spoken to in raw bytes: each reply compared byte for byte, Date masked."""

import collections
import ctypes
import email.utils
import os
import re
import shutil
import socket
import struct
import time
import subprocess
import threading
import unittest

import support
from support import DATE_MASK, IPV4, IPV6, Conn, Daemon, assertReplyEqual, headerValue, parseReply

OPEN = "open"
CLOSED = "closed"
# How long the daemon reads on after it has shut its sending side in a refusal, before it closes.
LINGER_TIME = 0.5

Case = collections.namedtuple("Case", "name request want after halfClose", defaults=(False,))


def htmlEscape(url):
    for raw, escaped in ((b"&", b"&amp;"), (b"<", b"&lt;"), (b">", b"&gt;"), (b'"', b"&#34;"), (b"'", b"&#39;")):
        url = url.replace(raw, escaped)
    return url


def redirect(url, method=b"GET", version=b"1.1", connection=None, framing="length"):
    """The expected 302 reply to url. framing is "length" (Content-Length), "chunked" (one chunk)
    or "close" (no length: the close ends the body)."""
    location = re.sub(rb"[\x80-\xff]", lambda m: b"%%%02x" % m.group()[0], url)
    fields = [b"Cache-Control: no-store"]
    if method in (b"GET", b"HEAD"):
        fields.append(b"Content-Type: text/html; charset=utf-8")
    fields += [b"Location: " + location, b"Date: " + DATE_MASK]
    body = b'<a href="' + htmlEscape(url) + b'">Found</a>.\n\n' if method == b"GET" else b""
    if framing == "length" and not (method == b"HEAD" and not body):
        fields.append(b"Content-Length: %d" % len(body))
    if connection:
        fields.append(b"Connection: " + connection)
    if framing == "chunked":
        fields.append(b"Transfer-Encoding: chunked")
        body = b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"
    return b"HTTP/" + version + b" 302 Found\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n" + body


def rawReply(code, text, reason=None, body=None):
    """A reply that the service writes itself for a refused head; the close ends its body."""
    status = b"%d %s" % (code, text) + (b": " + reason if reason else b"")
    if body is None:
        body = status
    return (
        b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body
    )


class Fallback:
    """A redirect to the local address of the connection, which differs per family."""

    def __init__(self, rest, **kw):
        self.rest = rest
        self.kw = kw

    def render(self, family):
        return redirect(b"https://" + support.LOOPBACK_URL_HOST[family] + b":8800" + self.rest, **self.kw)


class Check:
    """A reply judged by a function (test, raw reply, family) rather than by fixed bytes."""

    def __init__(self, fn):
        self.fn = fn


def checkPreface(test, raw, family):
    status, fields, body = parseReply(raw)
    test.assertEqual(status, b"HTTP/1.1 302 Found", raw)
    location = headerValue(fields, b"Location", b"")
    test.assertTrue(location.startswith(b"https://" + support.LOOPBACK_URL_HOST[family] + b":8800"), raw)
    test.assertEqual(headerValue(fields, b"Cache-Control"), b"no-store", raw)
    test.assertEqual(len(re.findall(rb"HTTP/1\.[01] \d{3} ", raw)), 1, f"answered more than once: {raw!r}")
    length = headerValue(fields, b"Content-Length")
    if length is not None:
        test.assertEqual(len(body), int(length), raw)


def head(lines, version=b"1.1", target=b"/", method=b"GET"):
    return method + b" " + target + b" HTTP/" + version + b"\r\n" + b"".join(l + b"\r\n" for l in lines) + b"\r\n"


def paddedHead(total):
    """A GET head of exactly total bytes, its header lines well over the 16384-byte header size."""
    start = b"GET / HTTP/1.1\r\nHost: portal\r\n"
    lines = b""
    n = 0
    while len(start) + len(lines) + 2 < total:
        room = total - len(start) - len(lines) - 2
        prefix = b"X-Pad-%d: " % n
        line = prefix + b"p" * max(0, min(1000, room - len(prefix) - 2)) + b"\r\n"
        if len(line) > room:  # too little room left for another line: lengthen the last one
            lines = lines[:-2] + b"p" * room + b"\r\n"
            break
        lines += line
        n += 1
    request = start + lines + b"\r\n"
    assert len(request) == total, len(request)
    return request


H = b"Host: portal"
LOGIN_REPLY = (
    b"HTTP/1.1 302 Found\r\n"
    b"Cache-Control: no-store\r\n"
    b"Content-Type: text/html; charset=utf-8\r\n"
    b"Location: https://portal:8800/login?x=1\r\n"
    b"Date: <date>\r\n"
    b"Content-Length: 52\r\n"
    b"\r\n"
    b'<a href="https://portal:8800/login?x=1">Found</a>.\n\n'
)
RAW_431 = (
    b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
    b"Content-Type: text/plain; charset=utf-8\r\n"
    b"Connection: close\r\n"
    b"\r\n"
    b"431 Request Header Fields Too Large"
)
PLAIN_400 = rawReply(400, b"Bad Request")
OPTIONS_REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"
# The body of a request that looks like a request of its own: if it were not drained, it would be answered.
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: evil\r\n\r\n".ljust(100, b"x")
LONG = b"a" * 2006  # makes the target URL 2026 bytes: an anchor body of 2049 bytes
FOLLOW_UP = head([H, b"Connection: close"], target=b"/next")
FOLLOW_UP_REPLY = redirect(b"https://portal:8800/next", connection=b"close")

CASES = [
    # The redirect handler, with the request host from the Host field or the target.
    Case("accepted host: port removed, lower-cased", head([b"Host: Portal:8799"], target=b"/login?x=1"), LOGIN_REPLY, OPEN),
    Case("refused host falls back to the local address", head([b"Host: intranet_gw"], target=b"/login?x=1"), Fallback(b"/login?x=1"), OPEN),
    Case("empty Host value falls back", head([b"Host:"]), Fallback(b"/"), OPEN),
    Case("unbracketed IPv6 host falls back", head([b"Host: 2001:db8::1"]), Fallback(b"/"), OPEN),
    Case("1.0 without Host falls back", head([], version=b"1.0", target=b"/login"), Fallback(b"/login", version=b"1.0"), CLOSED),
    Case("bracketed IPv6 host", head([b"Host: [2001:db8::1]:8799"]), redirect(b"https://[2001:db8::1]:8800/"), OPEN),
    Case("absolute target wins over Host", head([b"Host: other"], target=b"http://Portal:8799/a"), redirect(b"https://portal:8800/a"), OPEN),
    Case("absolute target without path", head([H], target=b"http://portal:8799"), redirect(b"https://portal:8800/"), OPEN),
    Case("absolute target with colons in its host falls back", head([H], target=b"http://intranet-gw:x:8799/"), Fallback(b"/"), OPEN),
    Case("CONNECT", head([b"Host: portal:443"], method=b"CONNECT", target=b"portal:443"), redirect(b"https://portal:8800/", method=b"CONNECT"), OPEN),
    Case("lower-case method gets no Content-Type", head([H], method=b"get"), redirect(b"https://portal:8800/", method=b"get"), OPEN),
    Case("OPTIONS with a path goes to the handler", head([H], method=b"OPTIONS", target=b"/x"), redirect(b"https://portal:8800/x", method=b"OPTIONS"), OPEN),
    Case("version 1.2 is served as 1.1", head([H], version=b"1.2"), redirect(b"https://portal:8800/"), OPEN),
    Case("h2c upgrade is an ordinary request", head([H, b"Connection: Upgrade, HTTP2-Settings", b"Upgrade: h2c", b"HTTP2-Settings: AAMAAABkAARAAAAA"]), redirect(b"https://portal:8800/"), OPEN),
    Case("tab in a header value", head([H, b"X-A: a\tb"]), redirect(b"https://portal:8800/"), OPEN),
    Case("ampersand escaped in the body only", head([H], target=b"/a?q=x&y=1"), redirect(b"https://portal:8800/a?q=x&y=1"), OPEN),
    Case("escaped path kept as received", head([H], target=b"/caf%c3%a9"), redirect(b"https://portal:8800/caf%c3%a9"), OPEN),
    Case("raw UTF-8 path re-encoded", head([H], target=b"/caf\xc3\xa9"), redirect(b"https://portal:8800/caf%C3%A9"), OPEN),
    Case("raw UTF-8 query: escaped in Location, raw in the body", head([H], target=b"/?q=caf\xc3\xa9"), redirect(b"https://portal:8800/?q=caf\xc3\xa9"), OPEN),
    Case("re-encoding turns %2F into a slash", head([H], target=b"/a%2Fb{c"), redirect(b"https://portal:8800/a/b%7Bc"), OPEN),
    Case("number sign in the path", head([H], target=b"/x#y"), redirect(b"https://portal:8800/x%23y"), OPEN),
    Case("number sign in the query", head([H], target=b"/x?a#b"), redirect(b"https://portal:8800/x?a#b"), OPEN),
    Case("lone question mark kept", head([H], target=b"/x?"), redirect(b"https://portal:8800/x?"), OPEN),
    # HEAD: never a body.
    Case("HEAD", head([H], method=b"HEAD", target=b"/login"), redirect(b"https://portal:8800/login", method=b"HEAD"), OPEN),
    Case("HEAD with a refused host", head([b"Host: intranet_gw"], method=b"HEAD"), Fallback(b"/", method=b"HEAD"), OPEN),
    Case("HEAD whose anchor would exceed the buffer", head([H], method=b"HEAD", target=b"/" + LONG), redirect(b"https://portal:8800/" + LONG, method=b"HEAD"), OPEN),
    Case("HEAD 1.0 keep-alive", head([H, b"Connection: keep-alive"], version=b"1.0", method=b"HEAD", target=b"/login"), redirect(b"https://portal:8800/login", method=b"HEAD", version=b"1.0", connection=b"keep-alive"), OPEN),
    # Connection handling.
    Case("1.0 closes by default", head([H], version=b"1.0", target=b"/login"), redirect(b"https://portal:8800/login", version=b"1.0"), CLOSED),
    Case("1.0 keep-alive", head([H, b"Connection: keep-alive"], version=b"1.0", target=b"/login"), redirect(b"https://portal:8800/login", version=b"1.0", connection=b"keep-alive"), OPEN),
    Case("1.0 keep-alive beside close: keep-alive decides", head([H, b"Connection: keep-alive, close"], version=b"1.0", target=b"/login"), redirect(b"https://portal:8800/login", version=b"1.0", connection=b"keep-alive"), OPEN),
    Case("1.1 Connection: close", head([H, b"Connection: close"], target=b"/login"), redirect(b"https://portal:8800/login", connection=b"close"), CLOSED),
    Case("1.1 close token in a list", head([H, b"Connection: foo, close"]), redirect(b"https://portal:8800/", connection=b"close"), CLOSED),
    Case("complete request, then the client's half-close", head([H]), redirect(b"https://portal:8800/"), CLOSED, True),
    # Request bodies: drained before the reply, never taken for a request.
    Case("POST with a 100-byte body", head([H, b"Content-Length: 100"], method=b"POST", target=b"/form") + SMUGGLED, redirect(b"https://portal:8800/form", method=b"POST"), OPEN),
    Case("GET with a body", head([H, b"Content-Length: 5"]) + b"hello", redirect(b"https://portal:8800/"), OPEN),
    Case("chunked request body, coding name in any case", head([H, b"Transfer-Encoding: Chunked"], method=b"POST", target=b"/form") + b"5\r\nhello\r\n0\r\n\r\n", redirect(b"https://portal:8800/form", method=b"POST"), OPEN),
    Case("empty Content-Length counts as absent", head([H, b"Content-Length:"]), redirect(b"https://portal:8800/"), OPEN),
    Case("1.0 ignores Transfer-Encoding", head([H, b"Transfer-Encoding: gzip"], version=b"1.0"), redirect(b"https://portal:8800/", version=b"1.0"), CLOSED),
    Case("body just below the drain limit", head([H, b"Content-Length: 262143"], method=b"POST", target=b"/form") + b"x" * 262143, redirect(b"https://portal:8800/form", method=b"POST"), OPEN),
    Case("body at the drain limit is too large", head([H, b"Content-Length: 262144"], method=b"POST", target=b"/form"), redirect(b"https://portal:8800/form", method=b"POST", connection=b"close"), CLOSED),
    Case("too large on 1.0 keep-alive: close replaces keep-alive", head([H, b"Connection: keep-alive", b"Content-Length: 262144"], version=b"1.0", method=b"POST", target=b"/form"), redirect(b"https://portal:8800/form", method=b"POST", version=b"1.0", connection=b"close"), CLOSED),
    # Expectations.
    Case("Expect: 100-continue without a body", head([H, b"Expect: 100-continue"]), redirect(b"https://portal:8800/"), OPEN),
    Case("Expect listing 100-continue in any case", head([H, b"Expect: foo, 100-Continue"]), redirect(b"https://portal:8800/"), OPEN),
    Case("Expect: 100-continue with a body: no interim reply, closed", head([H, b"Expect: 100-continue", b"Content-Length: 10"], method=b"POST", target=b"/form"), redirect(b"https://portal:8800/form", method=b"POST", connection=b"close"), CLOSED),
    Case("Expect: x-custom", head([H, b"Expect: x-custom"]), b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", CLOSED),
    # OPTIONS * is answered by the service.
    Case("OPTIONS *", head([H], method=b"OPTIONS", target=b"*"), OPTIONS_REPLY, OPEN),
    Case("OPTIONS * with a 4096-byte body", head([H, b"Content-Length: 4096"], method=b"OPTIONS", target=b"*") + b"x" * 4096, OPTIONS_REPLY, OPEN),
    Case("OPTIONS * with a 4097-byte body", head([H, b"Content-Length: 4097"], method=b"OPTIONS", target=b"*") + b"x" * 4097, b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\nConnection: close\r\n\r\n", CLOSED),
    # The body buffer decides between Content-Length and chunked coding.
    Case("anchor of exactly 2048 bytes has a length", head([H], target=b"/" + b"a" * 2005), redirect(b"https://portal:8800/" + b"a" * 2005), OPEN),
    Case("anchor over 2048 bytes, 1.1: one chunk", head([H], target=b"/" + LONG), redirect(b"https://portal:8800/" + LONG, framing="chunked"), OPEN),
    Case("anchor over 2048 bytes by HTML escaping alone", head([H], target=b"/?" + b"&" * 401), redirect(b"https://portal:8800/?" + b"&" * 401, framing="chunked"), OPEN),
    Case("anchor over 2048 bytes, 1.0: ended by the close", head([H], version=b"1.0", target=b"/" + LONG), redirect(b"https://portal:8800/" + LONG, version=b"1.0", framing="close"), CLOSED),
    Case("anchor over 2048 bytes, 1.0 keep-alive: closed anyway", head([H, b"Connection: keep-alive"], version=b"1.0", target=b"/" + LONG), redirect(b"https://portal:8800/" + LONG, version=b"1.0", framing="close"), CLOSED),
    # Several requests on one connection.
    Case(
        "pipelined requests answered in order",
        head([H], target=b"/a") + head([H], method=b"HEAD", target=b"/b") + head([H], method=b"OPTIONS", target=b"*") + head([H, b"Connection: close"], target=b"/c"),
        redirect(b"https://portal:8800/a") + redirect(b"https://portal:8800/b", method=b"HEAD") + OPTIONS_REPLY + redirect(b"https://portal:8800/c", connection=b"close"),
        CLOSED,
    ),
    Case(
        "line ends after a POST body are skipped",
        head([H, b"Content-Length: 3"], method=b"POST", target=b"/form") + b"abc\r\n\r\n" + head([H, b"Connection: close"], target=b"/b"),
        redirect(b"https://portal:8800/form", method=b"POST") + redirect(b"https://portal:8800/b", connection=b"close"),
        CLOSED,
    ),
    Case("HTTP/2 preface: one reply, then closed", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Check(checkPreface), CLOSED),
    # Head size limit.
    Case("head of 20480 bytes is read", paddedHead(20480), redirect(b"https://portal:8800/"), OPEN),
    Case("head of 20481 bytes: 431", paddedHead(20481), RAW_431, CLOSED),
    Case("unfinished head past the limit: 431", b"GET / HTTP/1.1\r\nHost: portal\r\nX-Long: " + b"a" * 21000, RAW_431, CLOSED),
    # Refused heads: raw replies, then the close.
    Case("two spaces after the method", b"GET  / HTTP/1.1\r\nHost: portal\r\n\r\n", PLAIN_400, CLOSED),
    Case("version without a minor number", head([H], version=b"12"), PLAIN_400, CLOSED),
    Case("method with a non-token byte", head([H], method=b"G(T"), PLAIN_400, CLOSED),
    Case("target that is no known form", head([H], target=b"login"), PLAIN_400, CLOSED),
    Case("control byte in the target", head([H], target=b"/a\x01b"), PLAIN_400, CLOSED),
    Case("non-digit port in an absolute target", head([H], target=b"http://portal:8x/"), PLAIN_400, CLOSED),
    Case("header line without a colon", head([H, b"X-A"]), PLAIN_400, CLOSED),
    Case("first header line begins with a space", head([b" X-A: 1", H]), PLAIN_400, CLOSED),
    Case("first header line begins with a tab", head([b"\tX-A: 1", H]), PLAIN_400, CLOSED),
    # Later lines that begin with a blank are fields of their own, never continuations.
    Case("a space before a name after Host", head([H, b" X: y"]), rawReply(400, b"Bad Request", b"invalid header name"), CLOSED),
    Case("a space, then no colon", head([b"X-A: b", b" c", H]), PLAIN_400, CLOSED),
    Case("a tab before a name with a colon", head([H, b"X-A: b", b"\tX: y"]), PLAIN_400, CLOSED),
    Case("Host behind a space is no Host", head([b"X-A: b", b" Host: portal"]), rawReply(400, b"Bad Request", b"missing required Host header"), CLOSED),
    Case("control byte in a header value", head([H, b"X-A: a\x01b"]), PLAIN_400, CLOSED),
    Case("two Host fields", head([H, b"Host: other"]), PLAIN_400, CLOSED),
    Case("Content-Length not a number", head([H, b"Content-Length: 1x"]), PLAIN_400, CLOSED),
    Case("two different Content-Length values", head([H, b"Content-Length: 1", b"Content-Length: 2"]), PLAIN_400, CLOSED),
    Case("1.1 without Host", head([]), rawReply(400, b"Bad Request", b"missing required Host header"), CLOSED),
    Case("Host with a space before its colon is no Host", head([b"Host : portal"]), rawReply(400, b"Bad Request", b"missing required Host header"), CLOSED),
    Case("Host with a slash", head([b"Host: portal/x"]), rawReply(400, b"Bad Request", b"malformed Host header"), CLOSED),
    Case("Host with a space inside", head([b"Host: por tal"]), rawReply(400, b"Bad Request", b"malformed Host header"), CLOSED),
    Case("malformed Host in a 1.0 request", head([b"Host: portal/x"], version=b"1.0"), rawReply(400, b"Bad Request", b"malformed Host header"), CLOSED),
    Case("space in a header name", head([H, b"X Y: z"]), rawReply(400, b"Bad Request", b"invalid header name"), CLOSED),
    Case("HTTP/2.0 GET", head([H], version=b"2.0"), rawReply(505, b"HTTP Version Not Supported", b"unsupported protocol version"), CLOSED),
    Case("HTTP/0.9", head([H], version=b"0.9"), rawReply(505, b"HTTP Version Not Supported", b"unsupported protocol version"), CLOSED),
    Case("Transfer-Encoding gzip", head([H, b"Transfer-Encoding: gzip"]), rawReply(501, b"Not Implemented", body=b"Unsupported transfer encoding"), CLOSED),
    Case("Transfer-Encoding list", head([H, b"Transfer-Encoding: gzip, chunked"]), rawReply(501, b"Not Implemented", body=b"Unsupported transfer encoding"), CLOSED),
    # The client's end of input.
    Case("nothing, then the client's half-close", b"", b"", CLOSED, True),
    Case("request line, then the client's half-close", b"GET / HTTP/1.1\r\n", PLAIN_400, CLOSED, True),
    Case("partial head, then the client's half-close", b"GET / HTTP/1.1\r\nHost: por", PLAIN_400, CLOSED, True),
    # The end of the stream that comes with the last request is seen at once, not at the idle
    # time-out.
    Case("two pipelined requests, then the client's half-close", head([H]) + head([H], target=b"/2"),
         redirect(b"https://portal:8800/") + redirect(b"https://portal:8800/2"), CLOSED, True),
    # A body cut short by the end of the input cannot be skipped to its end: the reply, which
    # comes after the body, says the connection closes.
    Case("part of a body, then the client's half-close", head([H, b"Content-Length: 10"], method=b"POST", target=b"/form") + b"abc",
         redirect(b"https://portal:8800/form", method=b"POST", connection=b"close"), CLOSED, True),
    Case("part of a chunked body, then the client's half-close", head([H, b"Transfer-Encoding: chunked"], method=b"POST", target=b"/form") + b"5\r\nab",
         redirect(b"https://portal:8800/form", method=b"POST", connection=b"close"), CLOSED, True),
    Case("a whole body, then the client's half-close", head([H, b"Content-Length: 3"], method=b"POST", target=b"/form") + b"abc",
         redirect(b"https://portal:8800/form", method=b"POST"), CLOSED, True),
    Case("a refused head, then the client's half-close", head([b"Host: portal/x"]), rawReply(400, b"Bad Request", b"malformed Host header"), CLOSED, True),
    Case("a head past the limit, then the client's half-close", b"GET / HTTP/1.1\r\nHost: portal\r\nX-Long: " + b"a" * 21000, RAW_431, CLOSED, True),
    # Fewer than four bytes of a next request leave the connection idle, where the end of the
    # input closes it without a reply; from the fourth on a head is being read.
    Case("a request and three bytes of the next, then the client's half-close", head([H]) + b"GET",
         redirect(b"https://portal:8800/"), CLOSED, True),
    Case("a request and four bytes of the next, then the client's half-close", head([H]) + b"GET ",
         redirect(b"https://portal:8800/") + PLAIN_400, CLOSED, True),
]


def expectedFor(case, family):
    if isinstance(case.want, Fallback):
        return case.want.render(family)
    return case.want


class WireTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon.start(cls.addClassCleanup)

    def runCase(self, case, family):
        method = case.request.split(b" ", 1)[0]
        with Conn(family, self.daemon.port) as c:
            c.send(case.request)
            if case.halfClose:
                c.shutdownWrite()
            if case.after == CLOSED:
                got, closed = c.readUntilClose()
            else:
                got, closed = c.readReply(method), False
            if isinstance(case.want, Check):
                case.want.fn(self, got, family)
            else:
                assertReplyEqual(self, got, expectedFor(case, family))
            if case.after == CLOSED:
                self.assertTrue(closed, "the connection stayed open")
                self.assertFalse(c.reset, "the connection was reset rather than closed")
            else:
                self.assertFalse(c.closed, "the connection was closed")
                c.send(FOLLOW_UP)
                got, closed = c.readUntilClose()
                assertReplyEqual(self, got, FOLLOW_UP_REPLY, "reply to a second request on the connection")
                self.assertTrue(closed)

    def testCases(self):
        for family in (IPV4, IPV6):
            for case in CASES:
                with self.subTest(support.FAMILY_NAME[family] + ": " + case.name):
                    self.runCase(case, family)
        # Nothing above is logged, and none of it ends the daemon.
        self.assertIsNone(self.daemon.proc.poll())
        self.assertEqual(self.daemon.stderrLines(), [self.daemon.startupLine.encode("latin-1")])

    def testHalfCloseWithALaterRequest(self):
        # The connection has waited once already when the last request and the end of the stream
        # arrive together.
        for family in (IPV4, IPV6):
            with self.subTest(support.FAMILY_NAME[family]), Conn(family, self.daemon.port) as c:
                c.send(head([H], target=b"/1"))
                assertReplyEqual(self, c.readReply(), redirect(b"https://portal:8800/1"))
                c.send(head([H], target=b"/2"))
                c.shutdownWrite()
                got, closed = c.readUntilClose()
                assertReplyEqual(self, got, redirect(b"https://portal:8800/2"))
                self.assertTrue(closed, "the connection stayed open after the client's half-close")

    def test431IsExactly143Bytes(self):
        self.assertEqual(len(RAW_431), 143)
        tooLong = b"GET / HTTP/1.1\r\nHost: portal\r\nX-Long: " + b"a" * 21000
        # Once untimed, so that the timed round below runs code that has run before: a daemon
        # under a memory checker translates each path on its first use, which can take longer
        # than the linger time.
        with Conn(IPV4, self.daemon.port) as c:
            c.send(tooLong)
            self.assertEqual(c.readExactly(143, deadline=time.monotonic() + support.IO_TIMEOUT), RAW_431)
        with Conn(IPV4, self.daemon.port) as c:
            sent = time.monotonic()
            c.send(tooLong)
            first = c.readExactly(143, deadline=time.monotonic() + support.IO_TIMEOUT)
            self.assertEqual(first, RAW_431)
            # The sending side is shut at once; the close follows only after the daemon has read
            # on for its linger time, which starts after the request was sent. An end of stream
            # before that time, counted from the send, can only come from the shutdown.
            self.assertTrue(c.isClosedByPeer(timeout=sent + LINGER_TIME - time.monotonic()),
                            f"no end of stream within the linger time of {LINGER_TIME} s")

    def testBodyDrainedWhileOthersAreServed(self):
        # The reply to a request whose body comes in pieces must be its own, however many other
        # connections are served while the body is read.
        with Conn(IPV4, self.daemon.port) as c:
            c.send(head([H, b"Content-Length: 4"], method=b"POST", target=b"/form"))
            for i, byte in enumerate(b"1234"):
                time.sleep(0.2)
                if i == 1:
                    for n in range(3):
                        other = head([b"Host: other", b"Connection: close"], target=b"/other%d" % n)
                        got = support.exchange(IPV6 if n % 2 else IPV4, self.daemon.port, other)
                        assertReplyEqual(self, got, redirect(b"https://other:8800/other%d" % n, connection=b"close"))
                c.send(bytes([byte]))
            assertReplyEqual(self, c.readReply(b"POST"), redirect(b"https://portal:8800/form", method=b"POST"))
            c.send(FOLLOW_UP)
            got, _ = c.readUntilClose()
            assertReplyEqual(self, got, FOLLOW_UP_REPLY)

    def testReplyAfterASlowBodyIsDatedWhenItLeaves(self):
        # The reply waits for the end of its request's body, which has no time limit: its Date is
        # the time it leaves, not the time its head came.
        with Conn(IPV4, self.daemon.port) as c:
            c.send(head([H, b"Content-Length: 1"], method=b"POST", target=b"/form"))
            time.sleep(2.0)
            sentAt = int(time.time())
            c.send(b"x")
            raw = c.readReply(b"POST")
        _, fields, _ = parseReply(raw)
        left = email.utils.parsedate_to_datetime(headerValue(fields, b"Date").decode()).timestamp()
        self.assertGreaterEqual(left, sentAt, raw)

    def testPipelinedFloodReadOverSeveralRounds(self):
        # Far more pipelined requests than a loop reads from one connection before it turns to the
        # others: the rest is read in later rounds, though no new readiness event announces it,
        # and every request is answered, in order. The client reads while it sends.
        count = 5000
        requests = b"".join(head([H], target=b"/%d" % n) for n in range(count)) + FOLLOW_UP
        want = b"".join(redirect(b"https://portal:8800/%d" % n) for n in range(count)) + FOLLOW_UP_REPLY
        with Conn(IPV4, self.daemon.port) as c:
            sending = c.sock.dup()
            self.addCleanup(sending.close)
            sending.settimeout(6 * support.IO_TIMEOUT)
            sender = threading.Thread(target=sending.sendall, args=(requests,), daemon=True)
            sender.start()
            got, closed = c.readUntilClose(timeout=6 * support.IO_TIMEOUT)
            sender.join(timeout=support.IO_TIMEOUT)
        self.assertTrue(closed, "the connection stayed open")
        assertReplyEqual(self, got, want)

    def testPeerGoneBeforeTheReply(self):
        # A client that resets its connection while its reply is on the way ends that connection only.
        for _ in range(30):
            s = socket.socket(IPV4, socket.SOCK_STREAM)
            s.settimeout(support.IO_TIMEOUT)
            s.connect(("127.0.0.1", self.daemon.port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.sendall(head([H], target=b"/" + LONG) + head([H]) * 20)
            s.close()
        self.assertIsNone(self.daemon.proc.poll(), "the daemon ended")
        with Conn(IPV6, self.daemon.port) as c:
            c.send(FOLLOW_UP)
            got, _ = c.readUntilClose()
            assertReplyEqual(self, got, FOLLOW_UP_REPLY)


class OneCoreTest(unittest.TestCase):
    """A daemon that may use one core runs one thread, which accepts and serves: connections that
    come and go are served while an open one waits between its requests, over both families."""

    def testOneThreadAcceptsAndServes(self):
        core = min(os.sched_getaffinity(0))
        daemon = Daemon.start(self.addCleanup, preexec=lambda: os.sched_setaffinity(0, {core}))
        if not daemon.wrapped:
            # A memory checker's own threads would be counted along with the daemon's.
            self.assertEqual(len(os.listdir(f"/proc/{daemon.proc.pid}/task")), 1)
        with Conn(IPV4, daemon.port) as kept:
            kept.send(head([H], target=b"/first"))
            assertReplyEqual(self, kept.readReply(), redirect(b"https://portal:8800/first"))
            for n in range(200):
                family = IPV6 if n % 2 else IPV4
                request = head([b"Host: other", b"Connection: close"], target=b"/%d" % n)
                got = support.exchange(family, daemon.port, request)
                assertReplyEqual(self, got, redirect(b"https://other:8800/%d" % n, connection=b"close"))
            kept.send(FOLLOW_UP)
            got, closed = kept.readUntilClose()
            assertReplyEqual(self, got, FOLLOW_UP_REPLY)
            self.assertTrue(closed)
        self.assertEqual(daemon.stderrLines(), [daemon.startupLine.encode("latin-1")])


class LocalAddressTest(unittest.TestCase):
    """Addresses other than loopback, in a network namespace of the test's own: a refused host is
    replaced by the address the connection came in on, and a link-local address, whose text
    carries a zone that no URL may hold, leaves no usable host: the 400."""

    REFUSED = head([b"Host: bad_host", b"Connection: close"], target=b"/login?x=1")
    UNAVAILABLE = (
        b"HTTP/1.1 400 Bad Request\r\n"
        b"Content-Type: text/plain; charset=utf-8\r\n"
        b"X-Content-Type-Options: nosniff\r\n"
        b"Date: <date>\r\n"
        b"Content-Length: 26\r\n"
    )

    def inPrivateNetwork(self, body):
        """Runs body on a thread of its own moved into a new network namespace: the daemon that it
        starts and the sockets that it opens live there, the rest of the suite stays where it is."""
        if os.geteuid() != 0:
            self.skipTest("a network namespace needs root")
        if shutil.which("ip") is None:
            self.skipTest("ip (iproute2) is not installed")
        failure = []

        def run():
            try:
                if ctypes.CDLL(None, use_errno=True).unshare(0x40000000) != 0:  # CLONE_NEWNET
                    raise OSError(ctypes.get_errno(), "unshare")
                for command in (
                    ["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", "192.0.2.10/32", "dev", "lo"],
                    ["ip", "-6", "addr", "add", "2001:db8::5/128", "dev", "lo", "nodad"],
                    ["ip", "-6", "addr", "add", "fe80::1/64", "dev", "lo", "nodad"],
                ):
                    subprocess.run(command, check=True, capture_output=True)
                body()
            except BaseException as error:  # reported on the test's own thread
                failure.append(error)

        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
        if failure:
            raise failure[0]

    def testFallbackNamesTheAddressTheConnectionCameInOn(self):
        def body():
            daemon = Daemon.start(self.addCleanup)
            for family, address, host in (
                (IPV4, "192.0.2.10", b"192.0.2.10"),
                # An IPv4 client of the dual-stack socket, seen as ::ffff:192.0.2.10.
                (IPV6, "::ffff:192.0.2.10", b"192.0.2.10"),
                (IPV6, "2001:db8::5", b"[2001:db8::5]"),
            ):
                with Conn(family, daemon.port, address=address) as c:
                    c.send(self.REFUSED)
                    got, closed = c.readUntilClose()
                    assertReplyEqual(
                        self, got, redirect(b"https://" + host + b":8800/login?x=1", connection=b"close"), address
                    )
                    self.assertTrue(closed)
            self.assertEqual(daemon.stderrLines(), [daemon.startupLine.encode("latin-1")])

        self.inPrivateNetwork(body)

    def testLinkLocalAddressLeavesNoHost(self):
        def body():
            daemon = Daemon.start(self.addCleanup)
            scope = socket.if_nametoindex("lo")
            with Conn(IPV6, daemon.port, address="fe80::1", scope=scope) as c:
                # Every method gets the body but HEAD; the connection stays open after each. An
                # empty Host is present, and refused.
                c.send(head([b"Host: bad_host"]) + head([b"Host: "], method=b"HEAD"))
                assertReplyEqual(self, c.readReply(), self.UNAVAILABLE + b"\r\nredirect host unavailable\n")
                assertReplyEqual(self, c.readReply(b"HEAD"), self.UNAVAILABLE + b"\r\n")
                # A host that passes needs no fallback, on the same connection.
                c.send(head([H, b"Connection: close"], target=b"/x"))
                got, closed = c.readUntilClose()
                assertReplyEqual(self, got, redirect(b"https://portal:8800/x", connection=b"close"))
                self.assertTrue(closed)
            self.assertEqual(daemon.stderrLines(), [daemon.startupLine.encode("latin-1")])

        self.inPrivateNetwork(body)


class SocketOptionsTest(unittest.TestCase):
    """The daemon's own sockets, as the kernel holds them: copies of its descriptors are taken
    with pidfd_getfd and asked for their options."""

    SYS_PIDFD_GETFD = 438

    def daemonSockets(self, pid):
        """(the listening socket, {peer address: accepted socket}), as copies in this process."""
        libc = ctypes.CDLL(None, use_errno=True)
        pidfd = os.pidfd_open(pid)
        self.addCleanup(os.close, pidfd)
        listening, accepted = None, {}
        for name in os.listdir(f"/proc/{pid}/fd"):
            try:
                if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                    continue
            except OSError:
                continue
            fd = libc.syscall(self.SYS_PIDFD_GETFD, pidfd, int(name), 0)
            if fd < 0:
                self.skipTest(f"pidfd_getfd: {os.strerror(ctypes.get_errno())}")
            sock = socket.socket(fileno=fd)
            self.addCleanup(sock.close)
            if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
                listening = (int(name), sock)
            else:
                accepted[sock.getpeername()[:2]] = sock
        return listening, accepted

    def testListeningAndAcceptedSockets(self):
        daemon = Daemon.start(self.addCleanup)
        with Conn(IPV4, daemon.port) as v4, Conn(IPV6, daemon.port) as v6:
            for c in (v4, v6):
                c.send(head([H]))
                self.assertTrue(c.readReply().startswith(b"HTTP/1.1 302 Found\r\n"))
            (number, listening), accepted = self.daemonSockets(daemon.pid)
            # One dual-stack socket with address reuse, non-blocking and closed on exec.
            self.assertEqual(listening.family, IPV6)
            self.assertEqual(listening.getsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY), 0)
            self.assertEqual(listening.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR), 1)
            self.assertEqual(listening.getsockname()[:2], ("::", daemon.port))
            with open(f"/proc/{daemon.pid}/fdinfo/{number}") as info:
                flags = int(re.search(r"^flags:\s+([0-7]+)$", info.read(), re.M).group(1), 8)
            self.assertTrue(flags & os.O_NONBLOCK, oct(flags))
            self.assertTrue(flags & os.O_CLOEXEC, oct(flags))
            # The backlog is the kernel's own setting, as ss shows it for a listening socket.
            if shutil.which("ss"):
                with open("/proc/sys/net/core/somaxconn") as f:
                    fields = f.readline().split()
                digits = re.match(r"\d*", fields[0] if fields else "").group()
                backlog = int(digits) if digits and 0 < int(digits) < 16777215 else 128
                shown = subprocess.run(["ss", "-ltnH", f"sport = :{daemon.port}"], capture_output=True, text=True)
                self.assertEqual(shown.stdout.split()[2], str(backlog), shown.stdout)
            # An IPv4 client of the dual-stack socket has an IPv4-mapped address there.
            for family, c, peer in ((IPV4, v4, "::ffff:127.0.0.1"), (IPV6, v6, "::1")):
                with self.subTest(support.FAMILY_NAME[family]):
                    mine = c.sock.getsockname()
                    sock = accepted[(peer, mine[1])]
                    self.assertEqual(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY), 1)
                    self.assertEqual(sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE), 1)
                    self.assertEqual(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE), 15)
                    self.assertEqual(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL), 15)
                    self.assertEqual(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT), 9)


def curlReceivedLines(stderr):
    """The reply's status and header lines as curl -v shows them, without the final empty line."""
    lines = []
    for line in stderr.split(b"\n"):
        if line.startswith(b"< "):
            lines.append(line[2:].rstrip(b"\r"))
    while lines and not lines[-1]:
        lines.pop()
    return lines


def replyHeadLines(reply):
    return reply.split(b"\r\n\r\n", 1)[0].split(b"\r\n")


@unittest.skipIf(shutil.which("curl") is None, "curl is not installed")
class CurlTest(unittest.TestCase):
    """The daemon as a user's curl sees it."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon.start(cls.addClassCleanup)

    def curl(self, *args):
        argv = ["curl", "-q", "-sv", "--noproxy", "*", "--max-time", str(support.IO_TIMEOUT)] + list(args)
        run = subprocess.run(argv, capture_output=True, timeout=2 * support.IO_TIMEOUT, env=support.childEnvironment())
        self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def assertCurlSaw(self, run, reply, body):
        # The Date value is checked and masked like any other; curl shows lines without their CR LF.
        shown = b"\r\n".join(curlReceivedLines(run.stderr)) + b"\r\n\r\n"
        assertReplyEqual(self, shown, b"\r\n".join(replyHeadLines(reply)) + b"\r\n\r\n")
        self.assertEqual(run.stdout, body)

    def testPortalLogin(self):
        run = self.curl("-H", "Host: Portal:8799", f"http://127.0.0.1:{self.daemon.port}/login?x=1")
        self.assertCurlSaw(run, LOGIN_REPLY, b'<a href="https://portal:8800/login?x=1">Found</a>.\n\n')

    def testIPv6LiteralHost(self):
        # curl names the host as [::1]:port, which passes the host check as it is.
        run = self.curl("-g", f"http://[::1]:{self.daemon.port}/x?a=1")
        reply = redirect(b"https://[::1]:8800/x?a=1")
        self.assertCurlSaw(run, reply, parseReply(reply)[2])

    def testHead(self):
        run = self.curl("-I", "-H", "Host: portal", f"http://127.0.0.1:{self.daemon.port}/login")
        reply = redirect(b"https://portal:8800/login", method=b"HEAD")
        self.assertCurlSaw(run, reply, run.stdout)
        self.assertNotIn(b"Content-Length", run.stdout)


if __name__ == "__main__":
    unittest.main()
