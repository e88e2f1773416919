"""The cache of forwarded answers and the sharing of questions in flight, end to end: the real
binary in front of a scripted upstream that counts every question it receives (name, type and CD
bit), read back with dnspython."""
import socket
import threading
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from dnstest import DnsServer, UdpPeer, free_port, metric, query, scrape_metrics, settings, wait_until

SOA = "ns.example.org. admin.example.org. 1 3600 600 86400 60"


class CountingUpstream(UdpPeer):
    """Answers www.* (A, AAAA, HTTPS: TTL 300), short.* (A, TTL 1), nx.* (NXDOMAIN, SOA TTL 900,
    minimum 60), nodata.* (NODATA, SOA TTL 30), bogus.* (SERVFAIL unless CD is set), noSoa.*
    (NXDOMAIN without SOA), n<i>.* (A, TTL 600); slow.* after `delay` seconds. With `silent` it
    answers nothing. counts[(name, type, cd)] is what it received."""

    def __init__(self, delay=0.5):
        super().__init__(respond=self.answer)
        self.delay = delay
        self.silent = False
        self.counts = {}
        self.lock = threading.Lock()

    def count(self, name, rdtype=dns.rdatatype.A, cd=False):
        with self.lock:
            return self.counts.get((name, rdtype, cd), 0)

    def total(self):
        with self.lock:
            return sum(self.counts.values())

    def answer(self, data):
        q = dns.message.from_wire(data)
        qname = q.question[0].name
        name = qname.to_text().lower().rstrip(".")
        rdtype = q.question[0].rdtype
        cd = bool(q.flags & dns.flags.CD)
        with self.lock:
            self.counts[(name, rdtype, cd)] = self.counts.get((name, rdtype, cd), 0) + 1
        if self.silent:
            return None
        r = dns.message.make_response(q)
        r.flags |= q.flags & dns.flags.CD  # as real servers do
        label = name.split(".")[0]
        zone = dns.name.from_text("example.org")
        if label == "nx":
            r.set_rcode(dns.rcode.NXDOMAIN)
            r.authority.append(dns.rrset.from_text(zone, 900, "IN", "SOA", SOA))
        elif label == "nodata":
            r.authority.append(dns.rrset.from_text(zone, 30, "IN", "SOA", SOA))
        elif label == "nosoa":
            r.set_rcode(dns.rcode.NXDOMAIN)
        elif label == "bogus" and not cd:
            r.set_rcode(dns.rcode.SERVFAIL)
        elif rdtype == dns.rdatatype.HTTPS:
            r.answer.append(dns.rrset.from_text(qname, 300, "IN", "HTTPS", "1 . alpn=h2"))
        elif rdtype == dns.rdatatype.AAAA:
            r.answer.append(dns.rrset.from_text(qname, 300, "IN", "AAAA", "2001:db8::1"))
        else:
            ttl = 1 if label == "short" else 600 if label.startswith("n") else 300
            r.answer.append(dns.rrset.from_text(qname, ttl, "IN", "A", "192.0.2.1"))
        if label == "slow":
            time.sleep(self.delay)
        return r.to_wire()


def server_settings(port, upstream, **extra):
    base = dict(DNSHost="127.0.0.1", DNSPort=upstream.port, AllowExternalDomains="yes", DNSCacheTTL=600)
    base.update(extra)
    return settings(port, **base)


def ask(port, name, rdtype="A", flags=None, want_dnssec=False, timeout=2.0):
    q = dns.message.make_query(name, rdtype, want_dnssec=want_dnssec)
    if flags is not None:
        q.flags = flags
    try:
        return dns.query.udp(q, "127.0.0.1", port=port, timeout=timeout)
    except dns.exception.Timeout:
        return None


@pytest.fixture
def world():
    port = free_port()
    with CountingUpstream() as up:
        with DnsServer(server_settings(port, up)).start(wait_port=port) as srv:
            yield port, up, srv


def test_a_browser_round_asks_each_question_upstream_once(world):
    port, up, _ = world
    questions = [("www.example.org", "A"), ("www.example.org", "AAAA"), ("www.example.org", "HTTPS"),
                 ("nx.example.org", "A")]
    for _ in range(3):
        for name, rdtype in questions:
            r = ask(port, name, rdtype)
            assert r is not None
            assert r.rcode() == (dns.rcode.NXDOMAIN if name.startswith("nx") else dns.rcode.NOERROR)
    for name, rdtype in questions:
        assert up.count(name, dns.rdatatype.from_text(rdtype)) == 1, (name, rdtype)


@pytest.mark.parametrize("name,rdtype,rcode,ttl", [
    ("nx.example.org", "A", dns.rcode.NXDOMAIN, 60),       # min(SOA TTL 900, minimum 60)
    ("nodata.example.org", "AAAA", dns.rcode.NOERROR, 30),  # min(SOA TTL 30, minimum 60)
])
def test_negative_answers_are_kept_for_the_soa_ttl_and_minimum(world, name, rdtype, rcode, ttl):
    port, up, _ = world
    first = ask(port, name, rdtype)
    assert first.rcode() == rcode and not first.answer
    time.sleep(1.1)
    again = ask(port, name, rdtype)
    assert again.rcode() == rcode and again.id != 0
    assert up.count(name, dns.rdatatype.from_text(rdtype)) == 1
    served = again.authority[0].ttl
    assert ttl - 3 <= served < ttl, "the SOA's TTL is served as min(TTL, minimum), counted down"


def test_failures_and_negative_answers_without_soa_are_not_kept(world):
    port, up, _ = world
    for name in ("bogus.example.org", "nosoa.example.org"):
        for _ in range(2):
            assert ask(port, name).rcode() in (dns.rcode.SERVFAIL, dns.rcode.NXDOMAIN)
        assert up.count(name) == 2, name


def test_answers_with_and_without_cd_stay_apart(world):
    """An answer fetched with CD (checking disabled) never serves a client that did not set it."""
    port, up, _ = world
    cd = ask(port, "bogus.example.org", flags=dns.flags.RD | dns.flags.CD)
    assert cd.rcode() == dns.rcode.NOERROR and cd.flags & dns.flags.CD
    plain = ask(port, "bogus.example.org")
    assert plain.rcode() == dns.rcode.SERVFAIL, "the upstream's refusal, not the CD answer"
    again = ask(port, "bogus.example.org", flags=dns.flags.RD | dns.flags.CD)
    assert again.rcode() == dns.rcode.NOERROR
    assert up.count("bogus.example.org", cd=True) == 1 and up.count("bogus.example.org", cd=False) == 1


def test_a_hit_echoes_the_clients_rd_and_clears_aa(world):
    port, up, _ = world
    assert ask(port, "www.example.org").flags & dns.flags.RD
    hit = ask(port, "WWW.Example.ORG", flags=0)
    assert not hit.flags & dns.flags.RD and not hit.flags & dns.flags.AA
    assert hit.question[0].name.to_text() == "WWW.Example.ORG."
    assert up.count("www.example.org") == 1


def test_identical_questions_in_flight_share_one_upstream_query():
    port = free_port()
    with CountingUpstream(delay=1.0) as up:
        with DnsServer(server_settings(port, up)).start(wait_port=port):
            socks = []
            for i in range(200):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.settimeout(5)
                q = dns.message.make_query("Slow.example.org" if i % 2 else "slow.EXAMPLE.org", "A")
                q.id = i
                s.sendto(q.to_wire(), ("127.0.0.1", port))
                socks.append((s, q))
            answers = 0
            for s, q in socks:
                try:
                    r = dns.message.from_wire(s.recvfrom(65535)[0])
                    assert r.id == q.id and r.question[0].name == q.question[0].name
                    assert r.question[0].name.to_text() == q.question[0].name.to_text(), "its own letter case"
                    assert [rr.to_text() for rrset in r.answer for rr in rrset] == ["192.0.2.1"]
                    answers += 1
                finally:
                    s.close()
            assert answers == 200
            assert up.count("slow.example.org") == 1


def test_serve_stale_answers_while_the_upstream_is_down():
    port = free_port()
    with CountingUpstream() as up:
        cfg = server_settings(port, up, DNSTimeout=1, DNSServeStale=3600)
        with DnsServer(cfg).start(wait_port=port):
            assert ask(port, "short.example.org").answer[0].ttl == 1
            up.silent = True
            time.sleep(1.2)
            # The first query after the answer expired goes upstream and gets nothing; once it
            # timed out, its client and a second one that waits on it get the stale answer (TTL 30).
            lead = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            lead.settimeout(4)
            lead.sendto(dns.message.make_query("short.example.org", "A").to_wire(), ("127.0.0.1", port))
            time.sleep(0.1)
            waiter = ask(port, "short.example.org", timeout=4)
            try:
                first = dns.message.from_wire(lead.recvfrom(65535)[0])
            finally:
                lead.close()
            assert waiter is not None and waiter.answer[0].ttl == 30
            assert first.answer[0].ttl == 30
            asked = up.count("short.example.org")
            assert asked == 2, "the waiting client sent no query of its own"
            r = ask(port, "short.example.org")
            assert r.rcode() == dns.rcode.NOERROR and r.answer[0].ttl == 30
            assert up.count("short.example.org") == asked, "within 30 s of the failure upstream is not asked"


def test_without_serve_stale_an_expired_answer_is_not_served():
    port = free_port()
    with CountingUpstream() as up:
        with DnsServer(server_settings(port, up, DNSTimeout=1)).start(wait_port=port):
            assert ask(port, "short.example.org") is not None
            up.silent = True
            time.sleep(1.2)
            # Each query waits DNSTimeout for the upstream and gets SERVFAIL, never the old answer.
            for _ in range(3):
                r = ask(port, "short.example.org", timeout=3)
                assert r is not None and r.rcode() == dns.rcode.SERVFAIL and not r.answer


def test_eviction_at_the_size_bound():
    port, metrics_port = free_port(), free_port(socket.AF_INET)
    with CountingUpstream() as up:
        cfg = server_settings(port, up, DNSCacheSize="64K", MetricsAddress="127.0.0.1:%d" % metrics_port)
        with DnsServer(cfg).start(wait_port=port):
            n = 1500
            for i in range(n):
                assert ask(port, "n%d.example.org" % i) is not None
            samples = scrape_metrics(metrics_port)
            assert metric(samples, "dnsserver_cache_max_bytes") == 65536
            assert 0 < metric(samples, "dnsserver_cache_bytes") <= 65536
            assert metric(samples, "dnsserver_cache_evictions_total") > 0
            entries = metric(samples, "dnsserver_cache_entries")
            assert 200 < entries < n
            # The newest answers are still there; the oldest went (CLOCK keeps no strict order, so
            # of the 100 oldest, most are asked upstream again).
            before = up.total()
            assert ask(port, "n%d.example.org" % (n - 1)) is not None and up.total() == before
            for i in range(100):
                assert ask(port, "n%d.example.org" % i) is not None
            assert up.total() - before > 50
            samples = scrape_metrics(metrics_port)
            assert metric(samples, "dnsserver_cache_hits_total", type="A") >= 1
            assert metric(samples, "dnsserver_cache_misses_total", type="A") >= n


def test_cache_ttl_zero_keeps_nothing_and_shares_nothing_kept():
    port = free_port()
    with CountingUpstream() as up:
        with DnsServer(server_settings(port, up, DNSCacheTTL=0)).start(wait_port=port):
            for _ in range(2):
                assert ask(port, "www.example.org") is not None
            assert up.count("www.example.org") == 2
