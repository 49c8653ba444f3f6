#!/usr/bin/env python3
"""Load driver: the daemon on each of its backends and nginx doing the same redirect, measured
side by side in one run.

Installs what it needs from Debian, builds the daemon in Release mode, then alternates between
the servers for every figure, each measurement on a freshly started server, and prints one table
of medians with the ratio of each daemon to nginx. "daemon" runs as it starts by default
(io_uring where the kernel allows it); "epoll" is the same binary with io_uring refused by a
seccomp filter. See bench/README.md for what each figure means.

    python3 bench/run.py            # the full run: 10 s per figure, three rounds
    python3 bench/run.py --smoke    # a second per figure, one round: proves the driver works

Nothing here asserts on a figure; the exit status is non-zero only when the driver itself
cannot do its job (a build fails, a server does not start).
"""

import argparse
import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BENCH = REPO / "bench"

SERVER_CPU = 1  # the pinned server's core
CLIENT_CPU = 0  # wrk's core in the pinned runs
# The two-core figure shares these between wrk and the server, so that it means the same on a
# machine with more cores: the daemon sees two usable cores and runs two loops.
SHARED_CPUS = f"{CLIENT_CPU},{SERVER_CPU}"
TARGET_PORT = 8800
HOST_FIELD = "Portal:8799"
REQUEST_PATH = "/login?x=1"
IDLE_CONNECTIONS = 10_000
# Clients that pipeline requests and never read a reply, and for how long they send.
STALLED_CONNECTIONS = 200
STALLED_SECONDS = 4

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def log(text):
    print(text, file=sys.stderr, flush=True)


class DriverError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Tools and build


def ensure_tools():
    """Installs the Debian packages whose programs are missing, through scripts/deps.sh: it starts
    no service that they bring (nginx's) and leaves none of them enabled."""
    wanted = {"wrk": "wrk", "nginx": "nginx", "curl": "curl", "cmake": "cmake",
              "ninja": "ninja-build", "taskset": "util-linux", "g++": "g++"}
    missing = [pkg for tool, pkg in wanted.items()
               if shutil.which(tool) is None and not Path("/usr/sbin", tool).exists()]
    for header, pkg in (("/usr/include/benchmark/benchmark.h", "libbenchmark-dev"),
                        ("/usr/include/liburing.h", "liburing-dev"),
                        ("/usr/include/gtest/gtest.h", "libgtest-dev")):
        if not Path(header).exists():
            missing.append(pkg)
    if not missing:
        return
    log(f"installing: {' '.join(missing)}")
    if subprocess.run([str(REPO / "scripts" / "deps.sh"), "--build", *missing]).returncode != 0:
        raise DriverError("scripts/deps.sh could not install " + " ".join(missing))


def build(build_dir):
    # The tests are configured for their sandbox helper, which refuses io_uring to the epoll run.
    configure = ["cmake", "-S", str(REPO), "-B", str(build_dir), "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=Release", "-DREDIRECTOR_TESTS=ON", "-DREDIRECTOR_BENCH=ON"]
    for command in (configure,
                    ["cmake", "--build", str(build_dir), "--target", "redirector", "micro_bench",
                     "identity_sandbox", "-j2"]):
        log("$ " + " ".join(command))
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        if result.returncode != 0:
            sys.stderr.write(result.stdout)
            raise DriverError("build failed: " + " ".join(command))
    return (build_dir / "cmd/redirector/redirector", build_dir / "bench/micro_bench",
            build_dir / "test/support/identity_sandbox")


# ---------------------------------------------------------------------------------------------
# /proc


def core_busy_ticks(cpu):
    """Ticks the core spent on anything but idle and iowait, interrupts included."""
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0] == f"cpu{cpu}":
                # user nice system idle iowait irq softirq steal; guest time is inside user.
                values = [int(v) for v in fields[1:9]]
                return sum(values) - values[3] - values[4]
    raise DriverError(f"cpu{cpu} not in /proc/stat")


def process_ticks(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            # The command name may hold spaces and parentheses; fields resume after the last ")".
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def free_port():
    """A port free on both IPv4 and IPv6 right now (the daemon listens dual-stack)."""
    while True:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", 0))
            port = s.getsockname()[1]
        if port != TARGET_PORT:
            return port


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


# ---------------------------------------------------------------------------------------------
# The servers


class Server:
    """One server under test; start() gives a fresh process, stop() ends it."""

    name = ""

    def __init__(self, scratch):
        self.scratch = scratch
        self.port = free_port()
        self.process = None

    def command(self):
        raise NotImplementedError

    def pids(self):
        """The processes whose CPU time and memory count for this server."""
        return [self.process.pid]

    def start(self, pinned):
        command = self.command()
        command = ["taskset", "-c", str(SERVER_CPU) if pinned else SHARED_CPUS] + command
        self.stderr = open(self.scratch / f"{self.name}.stderr", "ab")
        # The driver raised its own descriptor limit to the hard one; the server inherits it.
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=self.stderr, stderr=self.stderr)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise DriverError(f"{self.name} exited with {self.process.returncode}; see "
                                  f"{self.scratch / (self.name + '.stderr')}")
            if self.ready():
                return
            time.sleep(0.02)
        raise DriverError(f"{self.name} did not answer on port {self.port}")

    def ready(self):
        try:
            reply = fetch(self.port, keep_alive=False)
        except OSError:
            return False
        return reply.startswith(b"HTTP/1.1 302")

    def stop(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None
        self.stderr.close()


def uses_io_uring(pid):
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:[io_uring]"
                   for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


class Daemon(Server):
    def __init__(self, scratch, binary, sandbox=None):
        """sandbox: the helper that refuses io_uring to the daemon, which then runs on epoll."""
        self.name = "epoll" if sandbox else "daemon"
        super().__init__(scratch)
        self.binary = binary
        self.sandbox = sandbox

    def command(self):
        # Started as root like in production: it binds, then drops to 65534 itself.
        wrapper = [str(self.sandbox), "--fake", "io_uring_setup=38", "--"] if self.sandbox else []
        return wrapper + [str(self.binary), "-listen-port", str(self.port),
                          "-target-port", str(TARGET_PORT)]

    def ready(self):
        if not super().ready():
            return False
        if uses_io_uring(self.process.pid) == bool(self.sandbox):
            raise DriverError(f"{self.name}: not on the backend it is measured as")
        return True


class Nginx(Server):
    name = "nginx"

    def __init__(self, scratch, config):
        super().__init__(scratch)
        self.prefix = scratch / "nginx"
        self.prefix.mkdir(exist_ok=True)
        text = Path(config).read_text()
        text, n = re.subn(r"(\blisten\s+(?:\[::\]:)?)\d+", rf"\g<1>{self.port}", text)
        if n != 1:
            raise DriverError(f"{config}: expected one listen directive, found {n}")
        self.config = self.prefix / "nginx.conf"
        self.config.write_text(text)

    def command(self):
        return ["nginx", "-p", f"{self.prefix}/", "-c", str(self.config), "-e", "stderr",
                "-g", "daemon off;"]

    def pids(self):
        # The master and its worker: the worker does the work, the master is counted for memory.
        return [self.process.pid] + children(self.process.pid)

    def ready(self):
        return bool(children(self.process.pid)) and super().ready()


def fetch(port, keep_alive=True):
    """One GET over a new connection; returns the raw reply."""
    request = f"GET {REQUEST_PATH} HTTP/1.1\r\nHost: {HOST_FIELD}\r\n"
    if not keep_alive:
        request += "Connection: close\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall((request + "\r\n").encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
            if keep_alive and reply_complete(data):
                return data


def reply_complete(data):
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    match = re.search(rb"\r\ncontent-length:\s*(\d+)", data[:end], re.IGNORECASE)
    length = int(match.group(1)) if match else 0
    return len(data) >= end + 4 + length


# ---------------------------------------------------------------------------------------------
# Measurements


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def parse_wrk(text):
    def number(pattern):
        match = re.search(pattern, text)
        return match.groups() if match else None

    out = {"requests": 0, "rps": None, "p50": None, "p99": None, "errors": 0}
    if m := number(r"(\d+) requests in"):
        out["requests"] = int(m[0])
    if m := number(r"Requests/sec:\s+([\d.]+)"):
        out["rps"] = float(m[0])
    for p in ("50", "99"):
        if m := number(rf"\n\s+{p}%\s+([\d.]+)(us|ms|s|m)\b"):
            out["p" + p] = float(m[0]) * UNITS[m[1]]
    if m := number(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)"):
        out["errors"] += sum(int(v) for v in m)
    if m := number(r"Non-2xx or 3xx responses: (\d+)"):
        out["errors"] += int(m[0])
    return out


def run_wrk(server, connections, seconds, pinned, close=False, threads=1):
    command = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{max(1, round(seconds))}s", "--latency",
               "--timeout", "5s", "-H", f"Host: {HOST_FIELD}"]
    if close:
        command += ["-H", "Connection: close"]
    command.append(f"http://127.0.0.1:{server.port}{REQUEST_PATH}")
    command = ["taskset", "-c", str(CLIENT_CPU) if pinned else SHARED_CPUS] + command
    pids = server.pids()
    core0, proc0 = core_busy_ticks(SERVER_CPU), process_ticks(pids)
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    core1, proc1 = core_busy_ticks(SERVER_CPU), process_ticks(pids)
    if result.returncode != 0:
        raise DriverError("wrk failed:\n" + result.stdout)
    out = parse_wrk(result.stdout)
    n = out["requests"]
    to_us = 1e6 / CLOCK_TICKS
    out["core_us"] = (core1 - core0) * to_us / n if n else None
    out["proc_us"] = (proc1 - proc0) * to_us / n if n else None
    return out


def hold_idle_connections(port, count, timeout=120):
    """Opens count connections that each do one request and then stay idle; returns them.
    Connects a few hundred at a time so that the listen backlog never overflows."""
    request = f"GET {REQUEST_PATH} HTTP/1.1\r\nHost: {HOST_FIELD}\r\n\r\n".encode()
    selector = selectors.DefaultSelector()
    done, opened, in_flight = [], 0, 0
    deadline = time.monotonic() + timeout
    try:
        while len(done) < count:
            while in_flight < 256 and opened < count:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                selector.register(s, selectors.EVENT_WRITE, [b""])
                opened += 1
                in_flight += 1
            if time.monotonic() > deadline:
                raise DriverError(f"only {len(done)} of {count} idle connections in {timeout} s")
            for key, events in selector.select(1):
                s, state = key.fileobj, key.data
                if events & selectors.EVENT_WRITE:
                    error = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if error:
                        raise DriverError(f"connect: {os.strerror(error)}")
                    s.send(request)  # a few dozen bytes always fit an empty send buffer
                    selector.modify(s, selectors.EVENT_READ, state)
                    continue
                chunk = s.recv(65536)
                if not chunk:
                    raise DriverError("the server closed an idle connection before its reply")
                state[0] += chunk
                if reply_complete(state[0]):
                    selector.unregister(s)
                    done.append(s)
                    in_flight -= 1
    except BaseException:
        for s in done:
            s.close()
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        raise
    finally:
        selector.close()
    return done


def measure_memory(server, count):
    # A few requests first, so that buffers made on first use (per thread, per worker) are part
    # of the rest figure and not charged to the connections.
    for _ in range(8):
        fetch(server.port)
    time.sleep(0.2)
    pids = server.pids()
    rest = rss_kib(pids)
    held = hold_idle_connections(server.port, count)
    try:
        time.sleep(0.5)
        loaded = rss_kib(pids)
    finally:
        for s in held:
            s.close()
    return {"rest_kib": rest, "per_conn": (loaded - rest) * 1024 / count}


def measure_stalled(server, count, seconds):
    """Memory per client that pipelines small requests for `seconds` and never reads a reply:
    each sends whenever its socket takes more, until the server stops reading it (its socket
    buffers full), so what the server holds of its own per such client is what grows."""
    for _ in range(8):
        fetch(server.port)
    time.sleep(0.2)
    pids = server.pids()
    rest = rss_kib(pids)
    request = f"GET {REQUEST_PATH} HTTP/1.1\r\nHost: {HOST_FIELD}\r\n\r\n".encode()
    burst = request * (65536 // len(request))
    sockets = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", server.port))
            s.setblocking(False)
            sockets.append(s)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            sent_any = False
            for s in sockets:
                try:
                    sent_any = s.send(burst) > 0 or sent_any
                except BlockingIOError:
                    pass
            if not sent_any:
                time.sleep(0.05)
        time.sleep(0.5)
        loaded = rss_kib(pids)
    finally:
        for s in sockets:
            s.close()
    return {"per_conn": (loaded - rest) * 1024 / count}


# ---------------------------------------------------------------------------------------------
# The run


# (key, label, lower is better) for each row of the table, by figure.
KEEP_ALIVE_ROWS = [("rps", "requests/s"), ("p50", "p50 latency ms"), ("p99", "p99 latency ms"),
                   ("core_us", "server core us/request"),
                   ("proc_us", "server process us/request")]
ROWS = {
    "c100": KEEP_ALIVE_ROWS,
    "c1000": KEEP_ALIVE_ROWS,
    "close": [("rps", "connections/s"), ("p50", "p50 latency ms"), ("p99", "p99 latency ms"),
              ("core_us", "server core us/connection"),
              ("proc_us", "server process us/connection")],
    "memory": [("per_conn", "bytes per idle connection"), ("rest_kib", "RSS at rest KiB")],
    "stalled": [("per_conn", "bytes per stalled reader")],
    "two-core": [("rps", "requests/s"), ("p50", "p50 latency ms"), ("p99", "p99 latency ms"),
                 ("proc_us", "server process us/request")],
}

TITLES = {
    "c100": "keep-alive -c100 (pinned)",
    "c1000": "keep-alive -c1000 (pinned)",
    "close": "Connection: close -c100 (pinned)",
    "memory": f"memory, {IDLE_CONNECTIONS} idle keep-alive connections",
    "stalled": f"memory, {STALLED_CONNECTIONS} clients that pipeline for {STALLED_SECONDS} s and never read",
    "two-core": "two cores, shared -t2 -c1000 (noisy)",
}


def measure(figure, server, seconds, warmup, idle_count):
    pinned = figure != "two-core"
    server.start(pinned)
    try:
        if figure == "memory":
            return measure_memory(server, idle_count)
        if figure == "stalled":
            return measure_stalled(server, STALLED_CONNECTIONS, 1 if seconds < 2 else STALLED_SECONDS)
        connections = {"c100": 100, "c1000": 1000, "close": 100, "two-core": 1000}[figure]
        threads = 2 if figure == "two-core" else 1
        close = figure == "close"
        if warmup:
            run_wrk(server, connections, warmup, pinned, close, threads)
        result = run_wrk(server, connections, seconds, pinned, close, threads)
        if not pinned:
            # Both cores carry wrk as well as the server: only the process's own time counts.
            del result["core_us"]
        return result
    finally:
        server.stop()


def show_replies(servers):
    log("")
    replies = {}
    for server in servers:
        server.start(pinned=True)
        try:
            url = f"http://127.0.0.1:{server.port}{REQUEST_PATH}"
            result = subprocess.run(
                ["curl", "-sS", "-i", "--http1.1", "-H", f"Host: {HOST_FIELD}", url,
                 "-w", r"\n[%{size_header} header bytes, %{size_download} body bytes]"],
                stdout=subprocess.PIPE, text=True, check=True)
            threads = thread_count(server.process.pid)
        finally:
            server.stop()
        text = result.stdout.replace("\r\n", "\n")
        print(f"--- {server.name} reply (threads when pinned: {threads}) ---\n{text}\n")
        replies[server.name] = text.split("\n\n", 1)[1].rsplit("\n[", 1)[0]
    bodies = list(replies.values())
    if len(set(bodies)) != 1:
        print("note: the reply bodies differ; the CPU figures compare unlike work\n")
    else:
        print("the reply bodies are identical; the heads differ only in the fields and "
              "status text each server adds\n")


def fmt(value):
    if value is None:
        return "n/a"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def print_table(results, servers, rounds):
    names = [s.name for s in servers]
    peer = names[-1]
    ratios = [f"{n}/{peer}" for n in names[:-1]]
    print(f"medians of {rounds} round(s); each ratio is that daemon's figure / {peer}'s")
    header = (f"{'figure':<44}" + "".join(f"{n:>12}" for n in names) +
              "".join(f"{r:>14}" for r in ratios))
    print(header)
    print("-" * len(header))
    for figure, rows in ROWS.items():
        if figure not in results:
            continue
        print(TITLES[figure])
        for key, label in rows:
            values = []
            for name in names:
                samples = [r[key] for r in results[figure][name] if r.get(key) is not None]
                values.append(statistics.median(samples) if samples else None)
            cells = "".join(f"{fmt(v):>12}" for v in values)
            for v in values[:-1]:
                ratio = v / values[-1] if v is not None and values[-1] else None
                cells += f"{(f'{ratio:.2f}' if ratio is not None else 'n/a'):>14}"
            print(f"  {label:<42}{cells}")
    errors = [(f, n, sum(r.get("errors", 0) for r in results[f][n])) for f in results
              for n in names]
    errors = [e for e in errors if e[2]]
    if errors:
        print("wrk errors (socket errors and non-3xx replies, all rounds): " +
              ", ".join(f"{f} {n}: {c}" for f, n, c in errors))


def run_micro(binary, min_time):
    command = ["taskset", "-c", str(SERVER_CPU), str(binary),
               f"--benchmark_min_time={min_time}", "--benchmark_format=json"]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    if result.returncode != 0:
        raise DriverError("micro_bench failed")
    report = json.loads(result.stdout)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    print(f"microbenchmarks (pinned to CPU {SERVER_CPU}), CPU ns per call")
    for b in report["benchmarks"]:
        print(f"  {b['name'].removeprefix('BM_'):<42}{b['cpu_time'] * scale[b['time_unit']]:>12.1f}")
    print()


def environment():
    def first(command):
        try:
            r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
            return r.stdout.strip().splitlines()[0]
        except (OSError, IndexError):
            return "?"
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    commit = first(["git", "-C", str(REPO), "describe", "--always", "--dirty"])
    print(f"commit {commit}; {os.uname().release}; {model} x{os.cpu_count()}")
    print(f"{first(['nginx', '-v'])}; {first(['wrk', '--version'])}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true",
                        help="a second per figure and one round, to prove the driver works")
    parser.add_argument("--rounds", type=int, help="rounds per server (default 3, smoke 1)")
    parser.add_argument("--seconds", type=float, help="seconds per figure (default 10)")
    parser.add_argument("--build-dir", type=Path, default=REPO / "build-bench")
    parser.add_argument("--nginx-conf", type=Path, default=BENCH / "nginx.conf")
    parser.add_argument("--figures", default="c100,c1000,close,memory,stalled,two-core",
                        help="comma-separated subset of: " + ", ".join(TITLES))
    parser.add_argument("--skip-install", action="store_true")
    args = parser.parse_args()

    rounds = args.rounds or (1 if args.smoke else 3)
    seconds = args.seconds or (1 if args.smoke else 10)
    warmup = 0 if args.smoke else 1
    idle_count = IDLE_CONNECTIONS
    figures = [f for f in args.figures.split(",") if f]
    for f in figures:
        if f not in TITLES:
            parser.error(f"unknown figure {f}")
    if os.cpu_count() < 2:
        raise DriverError("the pinned runs need two CPUs")

    if not args.skip_install:
        ensure_tools()
    daemon_binary, micro_binary, sandbox = build(args.build_dir)
    hard = raise_descriptor_limit()
    if hard < idle_count + 100:
        raise DriverError(f"descriptor hard limit {hard} is below {idle_count} connections")

    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="redirector-bench-") as scratch_name:
        scratch = Path(scratch_name)
        servers = [Daemon(scratch, daemon_binary), Daemon(scratch, daemon_binary, sandbox),
                   Nginx(scratch, args.nginx_conf)]
        try:
            environment()
            show_replies(servers)
            run_micro(micro_binary, 0.01 if args.smoke else 0.5)
            results = {f: {s.name: [] for s in servers} for f in figures}
            for r in range(rounds):
                for figure in figures:
                    # Alternate who goes first, so that a drift in background load does not
                    # always favour the same server.
                    order = servers if (r + figures.index(figure)) % 2 == 0 else servers[::-1]
                    for server in order:
                        result = measure(figure, server, seconds, warmup, idle_count)
                        results[figure][server.name].append(result)
                        shown = ", ".join(f"{k} {fmt(v)}" for k, v in result.items()
                                          if k not in ("requests", "errors"))
                        log(f"round {r + 1}/{rounds} {figure:<8} {server.name:<6} {shown}")
        finally:
            for server in servers:
                server.stop()
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print()
    print_table(results, servers, rounds)
    print(f"\n{time.monotonic() - started:.0f} s; load average at the end {load}")


if __name__ == "__main__":
    try:
        main()
    except DriverError as error:
        log(f"run.py: {error}")
        sys.exit(1)
