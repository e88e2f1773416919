"""DNS over TCP end to end: dig +tcp and kdig (several names pipelined on one connection) against
local zones, MYIP names and forwarded names; many forwarded queries pipelined on a few connections,
more than the upstream connections carry at once, all answered; the size rules of UDP answers (TC,
then the whole answer over TCP); unbound forwarding to the server and falling back to TCP for
answers larger than a datagram; and hostile connections (silent, a byte a second, a zero length
prefix, a long prefix with short data, a reset mid-answer) that must not stop UDP or other TCP
clients from being answered.
One nsd upstream, one server and one unbound for the module, each stopped by its PID."""
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from dnstest import (DnsServer, Nsd, free_port, free_tcp_port, metric, scrape_metrics, stop_process, udp_bound,
                     unbound_forwarder_conf, wait_until)

# 80 A records: 1.3 KB, more than any UDP answer may carry.
MANY = "".join("many     A    10.0.%d.%d\n" % (i // 200, i % 200 + 1) for i in range(80))

LOCAL_TEST = """$TTL 300
@        SOA  ns1 hostmaster 1 1h 15m 1w 60
@        NS   ns1
ns1      A    192.0.2.1
www      A    192.0.2.10
""" + MANY

# A TXT answer of about 2 KB from the upstream: nsd sets TC on it over UDP.
BIG_TXT = " ".join('"%s"' % (chr(ord("a") + i) * 250) for i in range(8))
UP_TEST = """$TTL 300
@        SOA  ns hostmaster 1 3600 900 604800 60
@        NS   ns
ns       A    198.51.100.53
www      A    198.51.100.1
big      TXT  %s
""" % BIG_TXT

IDLE_SECONDS = 2


@pytest.fixture(scope="module")
def world():
    tmp = tempfile.mkdtemp(prefix="tcp-e2e-")
    started = []
    try:
        nsd = Nsd({"up.test": UP_TEST}).start()
        started.append(nsd)
        port = free_port()
        metrics_port = free_tcp_port()
        cfg = "\n".join(["SrvIP 127.0.0.1", "MetricsAddress 127.0.0.1:%d" % metrics_port, "SrvPort %d" % port, "SrvPort2 %d" % port, "DNSDomainsDir zones", "DNSCacheTTL 60",
                         "DNSHost 127.0.0.1", "DNSPort %d" % nsd.port, "AllowExternalDomains yes",
                         "MyIPDomains myip.test", "AccessLogFile access.log", "Log yes",
                         "TCPIdleTimeout %d" % IDLE_SECONDS]) + "\n"
        server = DnsServer(cfg, extra_files={"zones/local.test": LOCAL_TEST})
        server.start(wait_port=port)
        started.append(server)

        d = os.path.join(tmp, "unbound")
        os.makedirs(d)
        uport = free_port()
        with open(os.path.join(d, "unbound.conf"), "w") as f:
            f.write(unbound_forwarder_conf(uport, d, port, 'domain-insecure: "test"'))
        out = open(os.path.join(d, "unbound.out"), "w")
        unbound = subprocess.Popen(["unbound", "-d", "-c", os.path.join(d, "unbound.conf")], cwd=d,
                                   stdout=out, stderr=subprocess.STDOUT)
        assert wait_until(lambda: udp_bound(uport), 15), "unbound did not start"
        yield {"port": port, "unbound": uport, "server": server, "nsd": nsd, "metrics": metrics_port}
        stop_process(unbound, timeout=10)
        out.close()
    finally:
        for p in reversed(started):
            p.stop()
            if hasattr(p, "dir"):
                shutil.rmtree(p.dir, ignore_errors=True)
        shutil.rmtree(tmp, ignore_errors=True)


def run(*cmd):
    return subprocess.run(list(cmd), capture_output=True, text=True, timeout=30).stdout


def framed(msg):
    wire = msg.to_wire()
    return struct.pack("!H", len(wire)) + wire


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_message(sock):
    prefix = read_exactly(sock, 2)
    if prefix is None:
        return None
    body = read_exactly(sock, struct.unpack("!H", prefix)[0])
    return dns.message.from_wire(body) if body is not None else None


def tcp_query(port, name, rdtype="A", timeout=3.0):
    return dns.query.tcp(dns.message.make_query(name, rdtype), "127.0.0.1", port=port, timeout=timeout)


def udp_query(port, name, rdtype="A", timeout=2.0, **kw):
    q = dns.message.make_query(name, rdtype, **kw)
    return dns.query.udp(q, "127.0.0.1", port=port, timeout=timeout)


def a_records(msg):
    return sorted(rd.to_text() for rrset in msg.answer if rrset.rdtype == dns.rdatatype.A for rd in rrset)


@pytest.mark.parametrize("name,rdtype,expected", [
    ("www.local.test", "A", ["192.0.2.10"]),        # zone file
    ("www.myip.test", "A", ["127.0.0.1"]),          # MYIP: the client's address
    ("www.up.test", "A", ["198.51.100.1"]),         # forwarded upstream over TCP
])
def test_dig_over_tcp(world, name, rdtype, expected):
    out = run("dig", "+tcp", "+short", "+tries=1", "+time=3", "@127.0.0.1", "-p", str(world["port"]), name, rdtype)
    assert out.split() == expected


def test_kdig_pipelines_several_names_on_one_connection(world):
    names = ["www.local.test", "www.up.test", "www.myip.test", "ns1.local.test"]
    seen = len(world["server"].log_text())
    out = run("kdig", "+tcp", "+keepopen", "+short", "@127.0.0.1", "-p", str(world["port"]), *names)
    assert out.split() == ["192.0.2.10", "198.51.100.1", "127.0.0.1", "192.0.2.1"]
    # All four came over one connection: one client port in the debug lines of their requests.
    assert wait_until(lambda: world["server"].log_text()[seen:].count("[TCP ") >= 4, 5)
    ports = set(re.findall(r"DNS REQUEST 127\.0\.0\.1:(\d+) \[TCP ", world["server"].log_text()[seen:]))
    assert len(ports) == 1, ports


def test_pipelined_queries_on_one_connection_are_all_answered(world):
    # Three queries in one write, the forwarded one first: the answers may come in any order.
    queries = [dns.message.make_query(n, "A") for n in ("www.up.test", "www.local.test", "many.local.test")]
    with socket.create_connection(("127.0.0.1", world["port"]), timeout=5) as s:
        s.sendall(b"".join(framed(q) for q in queries))
        answers = {}
        for _ in queries:
            m = read_message(s)
            assert m is not None
            answers[m.id] = m
    assert a_records(answers[queries[0].id]) == ["198.51.100.1"]
    assert a_records(answers[queries[1].id]) == ["192.0.2.10"]
    assert len(a_records(answers[queries[2].id])) == 80


def test_many_pipelined_forwarded_queries_on_a_few_connections_are_all_answered(world):
    # Six connections write 150 forwarded queries each at once: more than the server reads from a
    # connection before it answers, and more than its connections to the upstream carry in flight
    # together, so some queries wait for room there. Every one is answered, on its own connection.
    connections, per = 6, 150
    tag = "%d-%d" % (os.getpid(), int(time.time() * 1000) % 1000000)
    clients = []
    try:
        for c in range(connections):
            s = socket.create_connection(("127.0.0.1", world["port"]), timeout=5)
            asked = {}
            for i in range(per):
                q = dns.message.make_query("p%d-%d-%s.up.test" % (c, i, tag), "AAAA")
                q.id = i
                asked[i] = q
            clients.append((s, asked))
            s.sendall(b"".join(framed(q) for q in asked.values()))
        deadline = time.time() + 20
        for s, asked in clients:
            seen = {}
            while len(seen) < per:
                s.settimeout(max(0.1, deadline - time.time()))
                m = read_message(s)
                assert m is not None, "connection closed after %d answers" % len(seen)
                seen[m.id] = m
            for i, m in seen.items():
                assert m.rcode() == dns.rcode.NXDOMAIN
                assert m.question[0].name == asked[i].question[0].name
    finally:
        for s, _ in clients:
            s.close()


@pytest.mark.parametrize("kw,limit", [
    ({}, 512),                                     # no EDNS: 512 bytes
    ({"use_edns": 0, "payload": 4096}, 1232),      # EDNS: the advertised size, at most 1,232
    ({"use_edns": 0, "payload": 800}, 800),
])
def test_large_local_answer_is_truncated_over_udp_and_whole_over_tcp(world, kw, limit):
    r = udp_query(world["port"], "many.local.test", **kw)
    assert r.flags & dns.flags.TC
    assert len(r.to_wire()) <= limit
    r = tcp_query(world["port"], "many.local.test")
    assert not r.flags & dns.flags.TC
    assert len(a_records(r)) == 80


def test_upstream_answer_with_tc_is_relayed_with_tc_then_whole_over_tcp(world):
    r = udp_query(world["port"], "big.up.test", "TXT")
    assert r.flags & dns.flags.TC
    r = tcp_query(world["port"], "big.up.test", "TXT")
    assert not r.flags & dns.flags.TC
    strings = [s for rrset in r.answer for rd in rrset for s in rd.strings]
    assert len(strings) == 8 and all(len(s) == 250 for s in strings)


@pytest.mark.parametrize("name,rdtype,check", [
    ("big.up.test", "TXT", lambda r: sum(len(s) for rrset in r.answer for rd in rrset for s in rd.strings) == 2000),
    ("many.local.test", "A", lambda r: len(a_records(r)) == 80),
])
def test_resolver_falls_back_to_tcp_for_large_answers(world, name, rdtype, check):
    r = None
    for _ in range(3):
        try:
            r = dns.query.tcp(dns.message.make_query(name, rdtype), "127.0.0.1", port=world["unbound"], timeout=5)
            break
        except (dns.exception.Timeout, OSError):
            time.sleep(0.5)
    assert r is not None and r.rcode() == 0
    assert check(r)


def test_hostile_connections_do_not_stop_other_clients(world):
    port = world["port"]
    hostile = []
    stop = threading.Event()

    def connect():
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        hostile.append(s)
        return s

    silent = connect()
    zero = connect()
    zero.sendall(b"\x00\x00")
    long_prefix = connect()
    long_prefix.sendall(b"\xff\xff" + b"x" * 10)
    trickle = connect()

    def trickle_bytes():
        wire = framed(dns.message.make_query("www.local.test", "A"))
        for b in wire:
            if stop.wait(1.0):
                return
            try:
                trickle.sendall(bytes([b]))
            except OSError:
                return

    t = threading.Thread(target=trickle_bytes)
    t.start()
    # A client that asks for a large answer and resets at once, several times.
    for _ in range(5):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(framed(dns.message.make_query("many.local.test", "A")) * 4)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    try:
        # Everyone else is answered meanwhile, over UDP and TCP.
        for _ in range(5):
            assert a_records(udp_query(port, "www.local.test")) == ["192.0.2.10"]
            assert a_records(tcp_query(port, "www.local.test")) == ["192.0.2.10"]
            assert a_records(tcp_query(port, "www.up.test")) == ["198.51.100.1"]
        # The zero prefix ends its connection; the silent and the short-data ones are closed after
        # the idle timeout.
        zero.settimeout(IDLE_SECONDS + 3)
        assert zero.recv(1) == b""
        for s in (silent, long_prefix):
            s.settimeout(IDLE_SECONDS + 3)
            try:
                assert s.recv(1) == b""
            except ConnectionResetError:
                pass
    finally:
        stop.set()
        t.join(10)
        for s in hostile:
            s.close()
    assert world["server"].proc.poll() is None


@pytest.mark.parametrize("settings,endpoints", [
    # A wildcard with IPv6 on: both families on the service port.
    (["SrvIPv6 yes", "SrvPort {p}"], [("127.0.0.1", "{p}"), ("::1", "{p}")]),
    # A second port: TCP on both ports, as UDP.
    (["SrvIP 127.0.0.1", "SrvPort {p}", "SrvPort2 {p2}"], [("127.0.0.1", "{p}"), ("127.0.0.1", "{p2}")]),
])
def test_tcp_listens_where_udp_does(settings, endpoints):
    p, p2 = free_port(), free_port()
    cfg = "\n".join(s.format(p=p, p2=p2) for s in settings + ["DNSDomainsDir zones"]) + "\n"
    with DnsServer(cfg, extra_files={"zones/local.test": LOCAL_TEST}) as server:
        server.start(wait_port=p)
        try:
            for host, port in endpoints:
                port = int(port.format(p=p, p2=p2))
                q = dns.message.make_query("www.local.test", "A")
                r = dns.query.tcp(q, host, port=port, timeout=3)
                assert a_records(r) == ["192.0.2.10"], (host, port)
                r = dns.query.udp(q, host, port=port, timeout=3)
                assert a_records(r) == ["192.0.2.10"], (host, port)
        finally:
            server.stop()
            shutil.rmtree(server.dir, ignore_errors=True)


def test_tcp_queries_are_counted_as_tcp(world):
    before = scrape_metrics(world["metrics"])
    assert a_records(tcp_query(world["port"], "www.local.test")) == ["192.0.2.10"]
    assert a_records(tcp_query(world["port"], "www.myip.test")) == ["127.0.0.1"]
    assert tcp_query(world["port"], "fresh%d.up.test" % os.getpid()).rcode() == 3
    after = scrape_metrics(world["metrics"])
    delta = lambda name, **labels: metric(after, name, **labels) - metric(before, name, **labels)
    assert delta("dnsserver_queries_total", transport="tcp", outcome="myip") == 1
    assert delta("dnsserver_queries_total", transport="tcp", outcome="forwarded") == 1
    assert delta("dnsserver_upstream_queries_total", transport="tcp") == 1
    assert delta("dnsserver_upstream_answers_total", transport="tcp") == 1
    assert delta("dnsserver_queries_total", transport="udp", outcome="myip") == 0
