#!/usr/bin/python3
"""Figures of the safety features, from one run on 127.0.0.1 with bounded loads (not a test):

  1. reflection: a flood of one big local answer's question from one non-exempt source address
     (a forged victim stands behind it) at RATE queries a second for SECS seconds; bytes answered
     per byte asked, with the rate limit off (RateLimit 0) and at its default (100), and nsd beside
     it with its own rate limit (rrl-ratelimit 100) where nsd is installed;
  2. flood: 8,000 queries a second of names the upstream never answers (a silent socket), from
     one client network, for SECS + 10 seconds, while a prober asks (from the 9th second on) a local name (MYIP) 200 times a
     second from another network: the prober's p50/p99 latency and its lost answers, with
     ForwardNetworkShare 10 (the default) and 100 (no share);
  3. access log: dnsperf against local answers (MYIP) for SECS seconds with the access log off and
     on (queries a second).

  bench/safety_bench.py BUILD_DIR [SECS] [BEFORE_BINARY]
With BEFORE_BINARY (a dnsserver built from an earlier commit) the flood and the access log are
measured with it too, in the same run. Prints Markdown tables. Every process it starts is stopped
by its PID."""
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import dns.message
import dns.rrset

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
SECS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
BIN = os.path.join(BUILD, "src", "dnsserver")
BEFORE = sys.argv[3] if len(sys.argv) > 3 else None


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Server:
    def __init__(self, lines, files=None, binary=None):
        self.binary = binary or BIN
        self.dir = tempfile.mkdtemp(prefix="safety-bench-")
        self.port = free_port()
        cfg = ["SrvIP 127.0.0.1", "SrvPort %d" % self.port, "SrvPort2 %d" % self.port] + lines
        with open(os.path.join(self.dir, "dnscfg.ini"), "w") as f:
            f.write("\n".join(cfg) + "\n")
        for name, text in (files or {}).items():
            path = os.path.join(self.dir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

    def __enter__(self):
        self.out = open(os.path.join(self.dir, "out.txt"), "w")
        self.proc = subprocess.Popen([os.path.abspath(self.binary), "-logfile", "server.log", "-cfgfile", "dnscfg.ini"],
                                     cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT)
        probe = dns.message.make_query("a.myip.test", "A").to_wire()
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(0.2)
        for _ in range(50):
            try:
                s.sendto(probe, ("127.0.0.1", self.port))
                s.recv(4096)
                break
            except OSError:
                time.sleep(0.1)
        s.close()
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


BIG_ZONE = "$TTL 300\n@ IN SOA ns admin 1 1 1 1 1\n" + "".join(
    "big IN TXT \"%s\"\n" % (("record %02d " % i) + "x" * 90) for i in range(10))


def paced_flood(port, source, wire, rate, secs):
    """Sends wire from source at rate a second for secs; returns (sent bytes, received bytes,
    answers, truncated answers)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.setblocking(False)
    sent = received = answers = truncated = 0
    start = time.time()
    total = int(rate * secs)
    for i in range(total):
        target = start + i / rate
        while True:
            try:
                data = s.recv(65535)
                received += len(data)
                answers += 1
                if data[2] & 0x02:
                    truncated += 1
            except BlockingIOError:
                if time.time() >= target:
                    break
                time.sleep(0.0002)
        s.sendto(wire, ("127.0.0.1", port))
        sent += len(wire)
    end = time.time() + 0.5
    while time.time() < end:
        try:
            data = s.recv(65535)
            received += len(data)
            answers += 1
            if data[2] & 0x02:
                truncated += 1
        except BlockingIOError:
            time.sleep(0.005)
    s.close()
    return sent, received, answers, truncated


def reflection_rows(rate):
    q = dns.message.make_query("big.zone.test", "TXT", use_edns=0, payload=1232)
    wire = q.to_wire()
    rows = []
    for label, limit in (("dnsserver, RateLimit 0 (off)", "0"), ("dnsserver, RateLimit 100 (default)", "100")):
        with Server(["DNSDomainsDir zones", "DNSCacheTTL 3600", "MyIPDomains myip.test", "RateLimit %s" % limit,
                     "RateLimitExempt 192.0.2.255"],  # 127.0.1.1 is not exempt (loopback is by default)
                    {"zones/zone.test": BIG_ZONE}) as srv:
            sent, received, answers, tc = paced_flood(srv.port, "127.0.1.1", wire, rate, SECS)
        rows.append((label, sent, received, answers, tc))
    if shutil.which("nsd"):
        d = tempfile.mkdtemp(prefix="safety-bench-nsd-")
        port = free_port()
        with open(os.path.join(d, "zone.test"), "w") as f:
            f.write("$ORIGIN zone.test.\n" + BIG_ZONE)
        with open(os.path.join(d, "nsd.conf"), "w") as f:
            f.write("server:\n  ip-address: 127.0.0.1@%d\n  port: %d\n  zonesdir: \"%s\"\n  username: \"\"\n"
                    "  chroot: \"\"\n  pidfile: \"%s/nsd.pid\"\n  database: \"\"\n  xfrdfile: \"%s/xfrd.state\"\n"
                    "  zonelistfile: \"%s/zone.list\"\n  server-count: 1\n  rrl-ratelimit: 100\n"
                    "  rrl-slip: 2\n  rrl-ipv4-prefix-length: 24\n  verbosity: 0\n"
                    "remote-control:\n  control-enable: no\n"
                    "zone:\n  name: zone.test\n  zonefile: zone.test\n" % (port, port, d, d, d, d))
        proc = subprocess.Popen(["nsd", "-d", "-c", os.path.join(d, "nsd.conf")], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(1.5)
        try:
            if proc.poll() is None:
                sent, received, answers, tc = paced_flood(port, "127.0.1.1", wire, rate, SECS)
                rows.append(("nsd 4.6, rrl-ratelimit 100", sent, received, answers, tc))
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
            shutil.rmtree(d, ignore_errors=True)
    return rows


FLOOD_SENDER = r"""
import socket, struct, sys, time
port, rate, secs = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
socks = []
for n in range(1, 33):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.1.%d" % n, 0))
    s.setblocking(False)
    socks.append(s)
start = time.time()
total = int(rate * secs)
for i in range(total):
    name = b"\x01f" + b"\x08" + b"%08d" % i + b"\x05flood\x04test\x00"
    msg = struct.pack(">HHHHHH", i & 0xFFFF, 0x0100, 1, 0, 0, 0) + name + b"\x00\x01\x00\x01"
    try:
        socks[i % 32].sendto(msg, ("127.0.0.1", port))
    except BlockingIOError:
        pass
    if i % 40 == 39:
        for s in socks:
            try:
                while True:
                    s.recv(4096)
            except BlockingIOError:
                pass
        delay = start + (i + 1) / rate - time.time()
        if delay > 0:
            time.sleep(delay)
print("sent %d in %.2f s" % (total, time.time() - start))
"""


def flood_rows():
    rows = []
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))  # an upstream that never answers (and never reads)
    upstream_port = silent.getsockname()[1]
    runs = [("10", None), ("100", None)] + ([("before (no share)", BEFORE)] if BEFORE else [])
    for share, binary in runs:
        lines = ["AllowExternalDomains yes", "DNSHost 127.0.0.1", "DNSPort %d" % upstream_port, "DNSTimeout 10",
                 "MyIPDomains myip.test"] + ([] if binary else ["ForwardNetworkShare %s" % share])
        with Server(lines, binary=binary) as srv:
            # DNSTimeout 10 at 8,000 a second: 80,000 slots wanted, more than the 65,520 there are;
            # the prober starts once the flood ran 9 seconds (the table is full without a share).
            flood = subprocess.Popen([sys.executable, "-c", FLOOD_SENDER, str(srv.port), "8000", str(SECS + 10)],
                                     stdout=subprocess.PIPE, text=True)
            time.sleep(9.0)
            p = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            p.bind(("127.0.2.1", 0))
            p.settimeout(0.5)
            latencies, lost = [], 0
            count = int(200 * SECS)
            start = time.time()
            for i in range(count):
                wire = struct.pack(">HHHHHH", i, 0x0100, 1, 0, 0, 0) + b"\x01a\x04myip\x04test\x00\x00\x01\x00\x01"
                t0 = time.perf_counter()
                p.sendto(wire, ("127.0.0.1", srv.port))
                try:
                    while True:
                        data = p.recv(4096)
                        if data[:2] == wire[:2]:
                            latencies.append(time.perf_counter() - t0)
                            break
                except socket.timeout:
                    lost += 1
                delay = start + (i + 1) / 200 - time.time()
                if delay > 0:
                    time.sleep(delay)
            p.close()
            out = flood.communicate(timeout=60)[0].strip()
        latencies.sort()
        p50 = latencies[len(latencies) // 2] * 1000 if latencies else float("nan")
        p99 = latencies[int(len(latencies) * 0.99)] * 1000 if latencies else float("nan")
        rows.append((share, p50, p99, lost, count, out))
    silent.close()
    return rows


def dnsperf_qps(port, secs):
    qfile = tempfile.mktemp(prefix="safety-bench-q-")
    with open(qfile, "w") as f:
        for i in range(1000):
            f.write("h%d.myip.test A\n" % i)
    try:
        out = subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", qfile, "-l", str(secs),
                              "-q", "100", "-c", "4"], capture_output=True, text=True, timeout=secs + 60).stdout
    finally:
        os.remove(qfile)
    for line in out.splitlines():
        if "Queries per second" in line:
            return float(line.split()[-1])
    return float("nan")


def access_log_rows():
    rows = []
    if not shutil.which("dnsperf"):
        return rows
    kinds = [("off", [], None), ("on", ["AccessLogFile access.log"], None)]
    if BEFORE:
        kinds += [("before, off", [], BEFORE), ("before, on", ["AccessLogFile access.log"], BEFORE)]
    for rnd in range(3):
        for label, lines, binary in kinds:
            with Server(["MyIPDomains myip.test", "PacketThreads 1"] + lines, binary=binary) as srv:
                qps = dnsperf_qps(srv.port, int(SECS))
                size = os.path.getsize(os.path.join(srv.dir, "access.log")) if lines else 0
            rows.append((rnd + 1, label, qps, size))
    return rows


def main():
    print("# safety bench, %s, %d CPUs, load average %s, %.0f s per run\n" %
          (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), os.getloadavg(), SECS))
    print("## Reflection (one source, 5,000 queries a second, big.zone.test TXT with EDNS 1232)\n")
    print("| server | query bytes | answer bytes | bytes out per byte in | answers | of them truncated (slip) |")
    print("|---|---:|---:|---:|---:|---:|")
    for label, sent, received, answers, tc in reflection_rows(5000):
        print("| %s | %d | %d | %.2f | %d | %d |" % (label, sent, received, received / max(sent, 1), answers, tc))
    print("\n## Flood of unanswered names (8,000 a second from one /24) and local answers beside it\n")
    print("| ForwardNetworkShare | local p50 ms | local p99 ms | local lost | local asked | flood |")
    print("|---|---:|---:|---:|---:|---|")
    for share, p50, p99, lost, count, out in flood_rows():
        print("| %s | %.2f | %.2f | %d | %d | %s |" % (share, p50, p99, lost, count, out))
    print("\n## Access log off and on (dnsperf, local MYIP answers, PacketThreads 1)\n")
    print("| round | access log | queries/s | log bytes |")
    print("|---|---|---:|---:|")
    for rnd, label, qps, size in access_log_rows():
        print("| %d | %s | %.0f | %d |" % (rnd, label, qps, size))


if __name__ == "__main__":
    main()
