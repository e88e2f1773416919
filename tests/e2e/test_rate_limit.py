"""The response rate limit end to end: a flood that forges many sources of one network (the
sources are addresses of 127.0.1.0/24 on loopback, each query from another one) gets its rate of
answers a second and every other limited answer as an empty truncated answer; another network
keeps its own rate; TCP clients and clients on the exempt list are never limited. Every flood is
bounded in queries and time."""
import socket
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode

from dnstest import DnsServer, free_port, free_tcp_port, metric, scrape_metrics, settings

RATE = 20


def limited_server(port, metrics_port, **extra):
    cfg = settings(port, MyIPDomains="myip.test", RateLimit=RATE, RateLimitSlip=2,
                   RateLimitExempt="127.0.3.0/24", MetricsAddress="127.0.0.1:%d" % metrics_port, **extra)
    return DnsServer(cfg).start(wait_port=port, probe=False)


def flood(port, hosts, count, seconds, name="a.myip.test"):
    """Sends count queries for name, spread over seconds, each from the next address of hosts;
    returns (full answers, truncated answers, seconds taken). Replies are read as they come."""
    socks = []
    for host in hosts:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, 0))
        s.setblocking(False)
        socks.append(s)
    wire = dns.message.make_query(name, "A").to_wire()
    full = truncated = 0

    def drain():
        nonlocal full, truncated
        for s in socks:
            while True:
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    break
                reply = dns.message.from_wire(data, ignore_trailing=True)
                if reply.flags & dns.flags.TC:
                    assert not reply.answer, "a slipped answer carries no records"
                    assert len(data) <= len(wire), "a slipped answer is no bigger than the query"
                    truncated += 1
                else:
                    assert reply.answer
                    full += 1

    start = time.time()
    for i in range(count):
        socks[i % len(socks)].sendto(wire, ("127.0.0.1", port))
        target = start + seconds * (i + 1) / count
        while time.time() < target:
            drain()
            time.sleep(0.001)
    taken = time.time() - start
    deadline = time.time() + 0.5
    while time.time() < deadline:
        drain()
        time.sleep(0.01)
    for s in socks:
        s.close()
    return full, truncated, taken


def test_a_forged_flood_gets_its_rate_and_slips_while_others_are_answered():
    port, metrics_port = free_port(), free_tcp_port()
    srv = limited_server(port, metrics_port)
    try:
        spoofed = ["127.0.1.%d" % n for n in range(1, 51)]
        full, truncated, taken = flood(port, spoofed, 600, 1.5)
        # One second held at the start, then RATE a second (the tolerance covers the clock edges).
        assert RATE <= full <= RATE * (1 + taken) + 5, (full, taken)
        limited = 600 - full
        assert abs(truncated - limited / 2) <= 2, (truncated, limited)
        # Another network keeps its own rate meanwhile.
        other_full, _, _ = flood(port, ["127.0.2.1"], RATE, 0.2)
        assert other_full == RATE
        # The exempt network and TCP are never limited.
        exempt_full, exempt_tc, _ = flood(port, ["127.0.3.1"], 200, 0.5)
        assert (exempt_full, exempt_tc) == (200, 0)
        q = dns.message.make_query("a.myip.test", "A")
        for _ in range(RATE * 2):
            reply = dns.query.tcp(q, "127.0.0.1", port=port, source="127.0.1.7", timeout=2)
            assert reply.rcode() == dns.rcode.NOERROR and reply.answer
        samples = scrape_metrics(metrics_port)
        assert metric(samples, "dnsserver_rate_limited_answers_total") >= limited
        assert metric(samples, "dnsserver_rate_limit_slipped_answers_total") >= truncated
    finally:
        srv.stop()


def test_rate_zero_switches_the_limit_off():
    port, metrics_port = free_port(), free_tcp_port()
    cfg = settings(port, MyIPDomains="myip.test", RateLimit=0, RateLimitExempt="192.0.2.255",
                   MetricsAddress="127.0.0.1:%d" % metrics_port)
    srv = DnsServer(cfg).start(wait_port=port, probe=False)
    try:
        full, truncated, _ = flood(port, ["127.0.1.1"], 300, 0.5)
        assert (full, truncated) == (300, 0)
        assert metric(scrape_metrics(metrics_port), "dnsserver_rate_limited_answers_total") == 0
    finally:
        srv.stop()
